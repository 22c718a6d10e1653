/*
 * Groups a candidate's complete WAL links by the block they name and turns the result into rows.
 * The number of distinct keys decides the state of the page source, its observation and the kind
 * of its assignments. The id counters are shared between calls, so one counter object must serve a
 * whole collection.
 */
#include "scan/s2b_page_sources.h"

#include <map>
#include <vector>

#include "scan/s2b_fingerprints.h"

namespace zediz::internal {

void add_s2b_page_source(const std::string& scan_generation, const S2bCandidate& candidate,
                         int64_t content_id, S2bRescueCollections& collections,
                         S2bRescueResult& result, S2bPageSourceCounters& counters) {
    S2bPageSourceRow source;
    source.id = counters.next_page_source_id++;
    source.candidate_id = candidate.candidate_id;
    source.artifact_id = candidate.artifact_id;
    source.source_id = candidate.source_id;
    source.virtual_sector = candidate.virtual_sector;
    source.content_id = content_id;
    source.artifact_sha256 = candidate.artifact_sha256;
    source.lineage_fingerprint = compute_page_source_id(
        scan_generation, candidate.candidate_id, candidate.artifact_id, candidate.source_id,
        candidate.virtual_sector, content_id, candidate.artifact_sha256);

    // The ordered map makes assignment ids follow key order, whatever the order of the links. It
    // holds pointers into the candidate's links, which are used only during this call.
    std::map<S2bBlockKey, std::vector<const S2bCandidateLink*>> keys;
    for (const S2bCandidateLink& link : candidate.links) {
        // An incomplete link neither creates a key nor supports one.
        if (!link.complete) continue;
        const S2bBlockKey key{
            {link.system_id, link.timeline, link.spc, link.db, link.rel, link.fork},
            link.block_number};
        keys[key].push_back(&link);
    }
    // Counts keys, not links: three complete links, two of them for the same block, give 2 and so
    // "multiple".
    const size_t k = keys.size();
    source.assignment_state = k == 0 ? "none" : k == 1 ? "single" : "multiple";
    // Without a key, an LSN of zero is told apart from a real LSN that no complete link accounts
    // for.
    source.reason_token = k == 0
                              ? (candidate.page_lsn == 0 ? "page_lsn_zero" : "endrecptr_not_found")
                          : k == 1 ? "one_complete_assignment"
                                   : "multiple_complete_assignments";
    // The row is copied here, so its state and reason have to be set before this point.
    collections.page_sources.push_back(source);

    if (k == 0) {
        collections.observations.push_back(
            {"page_source", source.id, "unattributed", 1, source.reason_token});
        if (candidate.page_lsn == 0) result.zero_lsn_sources += 1;
    } else if (k >= 2) {
        collections.observations.push_back({"page_source", source.id, "multiple_assignments",
                                            static_cast<int64_t>(k), "all complete keys retained"});
    }
    for (const auto& [key, links] : keys) {
        S2bAssignmentRow assignment;
        assignment.id = counters.next_assignment_id++;
        assignment.page_source_id = source.id;
        // All alternatives carry the same LSN, that of the page; they differ in the block they
        // claim.
        assignment.record_end = candidate.page_lsn;
        assignment.system_id = key.relation.system_id;
        assignment.timeline = key.relation.timeline;
        assignment.spc = key.relation.spc;
        assignment.db = key.relation.db;
        assignment.rel = key.relation.rel;
        assignment.fork = key.relation.fork;
        assignment.absolute_block = key.absolute_block;
        assignment.assignment_kind = k == 1 ? "sole" : "alternative";
        collections.assignments.push_back(assignment);
        // Links that share a key become several references of one assignment, so each supporting
        // record stays traceable.
        for (const S2bCandidateLink* link : links) {
            collections.assignment_refs.push_back({assignment.id, link->block_ref_id});
        }
    }
}

}  // namespace zediz::internal
