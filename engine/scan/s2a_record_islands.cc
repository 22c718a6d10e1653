/*
 * Turns decoded WAL records into linked evidence rows and then looks up relation pages by their
 * LSN. Each new record joins or opens an island, is traced to artifacts through the provenance
 * map, and has its block references indexed by end position. The builder carries ids, taken
 * records and that index across windows, so provenance must be filled before records are added,
 * and records added before the pages that should match them.
 */
#include "scan/s2a_record_islands.h"

#include <utility>

#include "pgformat/page_header.h"

namespace zediz::internal {

bool build_wal_record_islands(WalIslandBuilder& builder, const std::vector<WalRecord>& records) {
    begin_wal_window(builder);
    return add_wal_window_records(builder, records);
}

// Resets the island alone; ids, taken records and the index carry on, so numbering stays
// continuous across windows.
void begin_wal_window(WalIslandBuilder& builder) { builder.current_island = 0; }

bool add_wal_window_records(WalIslandBuilder& builder, const std::vector<WalRecord>& records) {
    S2aEvidenceBundle& bundle = *builder.bundle;
    int64_t& current = builder.current_island;
    for (const WalRecord& r : records) {
        // A record seen before is skipped before it can touch the current island. If a window
        // starts with such repeats, its first new record still opens an island of its own.
        if (!builder.taken
                 .insert({r.system_identifier, r.timeline, r.start_position, r.next_position})
                 .second) {
            continue;
        }
        if (current == 0 || r.prev_link_unverified) {
            WalIslandEvidence island;
            island.local_id = builder.next_island++;
            island.system_id = r.system_identifier;
            island.timeline = r.timeline;
            island.start = r.start_position;
            island.end = r.next_position;
            bundle.islands.push_back(island);
            current = island.local_id;
        }
        // Islands are appended in id order from 1, so an id is its position plus one.
        if (current < 1 || static_cast<size_t>(current) > bundle.islands.size() ||
            bundle.islands[static_cast<size_t>(current) - 1].local_id != current) {
            return false;
        }
        // This reference stays valid for the rest of the iteration because islands are appended
        // only above it.
        WalIslandEvidence& island = bundle.islands[static_cast<size_t>(current) - 1];
        island.end = r.next_position;
        island.record_count += 1;

        WalRecordEvidence e;
        e.local_id = builder.next_record++;
        e.island_id = current;
        e.system_id = r.system_identifier;
        e.timeline = r.timeline;
        e.start = r.start_position;
        e.end = r.next_position;
        e.prev = r.xl_prev;
        e.total_length = r.xl_tot_len;
        e.transaction_id = r.xl_xid;
        e.resource_manager = r.xl_rmid;
        e.info = r.xl_info;
        e.stored_crc = r.xl_crc;
        e.crossed_page = r.crossed_page;
        // An empty or reversed range would make the page arithmetic below meaningless. False is
        // final for the run: the record's key is already taken and its island extended, so a
        // second attempt would skip it as a duplicate.
        if (r.next_position <= r.start_position) return false;
        // The end is exclusive, hence the minus one: a record from 8152 to 8192 needs page 0
        // alone. One from 16296 to 24600 needs pages 8192, 16384 and 24576.
        const uint64_t last = (r.next_position - 1) & ~uint64_t{8191};
        for (uint64_t page = r.start_position & ~uint64_t{8191}; page <= last; page += 8192) {
            // The key includes system and timeline, so a page at the same address from another
            // cluster cannot vouch for this record.
            const auto found = builder.provenance.find({r.system_identifier, r.timeline, page});
            if (found == builder.provenance.end()) return false;
            e.artifact_ids.insert(e.artifact_ids.end(), found->second.begin(), found->second.end());
        }
        bundle.records.push_back(std::move(e));
        const int64_t record_id = bundle.records.back().local_id;
        for (const WalBlockRef& b : r.block_refs) {
            WalBlockRefEvidence ref;
            ref.local_id = builder.next_block_ref++;
            ref.record_id = record_id;
            ref.system_id = r.system_identifier;
            ref.timeline = r.timeline;
            ref.end = r.next_position;
            ref.block_id = b.block_id;
            ref.tablespace_oid = b.tablespace;
            ref.database_oid = b.database;
            ref.relation_number = b.relfilenumber;
            ref.fork = b.fork;
            ref.block_number = b.block_number;
            ref.has_image = b.has_image;
            ref.apply_image = b.apply_image;
            ref.has_data = b.has_data;
            ref.will_init = b.will_init;
            ref.same_relation = b.same_rel;
            ref.image_length = b.image_length;
            ref.hole_offset = b.image_hole_offset;
            ref.hole_length = b.image_hole_length;
            ref.image_info = b.image_info;
            // The key is the bare end position, because a page LSN carries no system or timeline;
            // records of different clusters can therefore share one entry.
            builder.refs_by_end[r.next_position].push_back(ref.local_id);
            bundle.block_refs.push_back(ref);
        }
    }
    return true;
}

void match_relation_page(WalIslandBuilder& builder, const VerifiedScanArtifact& artifact,
                         S2aEvidenceResult& result) {
    S2aEvidenceBundle& bundle = *builder.bundle;
    const uint64_t lsn = page_lsn(artifact.bytes.data(), artifact.bytes.size());
    const auto found = builder.refs_by_end.find(lsn);
    static const std::vector<int64_t> kNone;
    // LSN zero is treated as no match whatever the index holds. Otherwise the list is borrowed
    // from the index, not copied.
    const std::vector<int64_t>& refs =
        lsn == 0 || found == builder.refs_by_end.end() ? kNone : found->second;
    // Distinct system and timeline pairs among the matches; two timelines of one system count as
    // two.
    std::set<std::pair<uint64_t, uint32_t>> clusters;
    for (int64_t id : refs) {
        bundle.relation_links.push_back({artifact.record.candidate_id, id, lsn});
        // Block references are appended in id order from 1.
        const WalBlockRefEvidence& ref = bundle.block_refs[static_cast<size_t>(id) - 1];
        clusters.insert({ref.system_id, ref.timeline});
    }
    RescueEvidence e;
    e.candidate_id = artifact.record.candidate_id;
    e.page_lsn = lsn;
    // Counts block references, not records: one record with three references ending at this LSN
    // gives 3.
    e.candidate_count = static_cast<int32_t>(refs.size());
    if (lsn == 0) {
        e.reason_token = "page_lsn_zero";
        result.unmatched_relation_candidates += 1;
    } else if (refs.empty()) {
        e.reason_token = "endrecptr_not_found";
        result.unmatched_relation_candidates += 1;
    } else if (refs.size() == 1) {
        e.reason_token = "endrecptr_single_ref_pending";
        result.matched_relation_candidates += 1;
    } else {
        // Two references from one system and timeline give "endrecptr_multiple_refs"; if they
        // differ in either, the token is "endrecptr_multiple_clusters".
        e.reason_token =
            clusters.size() >= 2 ? "endrecptr_multiple_clusters" : "endrecptr_multiple_refs";
        // An ambiguous page counts as matched too, so matched plus unmatched grows by one per call
        // and the multiple count is a subset of matched.
        result.matched_relation_candidates += 1;
        result.multiple_ref_candidates += 1;
    }
    bundle.rescue_evidence.push_back(std::move(e));
}

}  // namespace zediz::internal
