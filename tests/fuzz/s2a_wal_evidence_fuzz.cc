// libFuzzer target: stage S2a's page validation, decode windows and page-LSN matching in
// memory over arbitrary 8 KiB pages (the input cut into pages, the last one padded). Every
// page gets one evidence entry (accepted + rejected = artifacts), every record is traced to
// accepted pages, and pieces of one page give exactly the evidence of whole windows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "scan/s2a_record_islands.h"
#include "scan/s2a_wal_pages.h"
#include "scan/s2a_wal_windows.h"

using namespace zediz::internal;

namespace {

// Evidence and counters from one decoding pass, kept together so that two passes can be compared.
struct Run {
    S2aEvidenceBundle bundle;
    S2aEvidenceResult result;
};

// Decodes the accepted pages, then matches page LSNs. The validation must come from this same
// artifacts vector, since its pages refer back to it by index. A piece_pages of 0 means whole
// windows, 1 means pieces of one page.
Run run(const std::vector<VerifiedScanArtifact>& artifacts, const WalPageValidation& validation,
        size_t piece_pages) {
    Run out;
    WalIslandBuilder builder;
    builder.bundle = &out.bundle;
    for (const AcceptedWalPage& page : validation.accepted) {
        // Filled before decoding so that records can be traced to their artifacts. Pages sharing
        // system identifier, timeline and address share one key, and the last one assigned stays.
        builder.provenance[{page.entry.system_identifier, page.entry.timeline,
                            page.entry.page_address}] = page.artifact_ids;
    }
    const AcceptedWalPageReader read = [&](const AcceptedWalPage& page,
                                           std::array<uint8_t, 8192>& bytes, std::string&) {
        bytes = artifacts[page.artifact_index].bytes;
        return true;
    };
    bool cancelled = false;
    std::string error;
    if (!decode_wal_windows(validation.accepted, read, piece_pages, builder, out.result, {},
                            cancelled, error) ||
        cancelled) {
        std::abort();  // every record lies on accepted pages; nothing cancels
    }
    // Runs after decoding because page LSNs are matched against the records already gathered in
    // the builder. Every artifact is offered, including those rejected as WAL pages.
    for (const VerifiedScanArtifact& a : artifacts) match_relation_page(builder, a, out.result);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Rounds up, so 8193 bytes give two artifacts and empty input gives none.
    std::vector<VerifiedScanArtifact> artifacts((size + 8191) / 8192);
    for (size_t i = 0; i < artifacts.size(); ++i) {
        artifacts[i].record.artifact_id = artifacts[i].record.candidate_id =
            static_cast<int64_t>(i + 1);
        // Bytes left for this page: with 10000 bytes of input, page 0 takes 8192 and page 1 takes
        // 1808.
        const size_t n = size - i * 8192 < 8192 ? size - i * 8192 : 8192;
        for (size_t k = 0; k < n; ++k) artifacts[i].bytes[k] = data[i * 8192 + k];
    }
    const WalPageValidation validation = validate_wal_pages(artifacts);
    if (validation.page_evidence.size() != artifacts.size()) std::abort();
    const int32_t accepted = count_accepted_wal_pages(validation.page_evidence);
    int32_t rejected = 0;
    // Adds 1 per rejected page. An entry in any state other than accepted or rejected leaves the
    // sum below the artifact count and aborts.
    for (const WalPageEvidence& e : validation.page_evidence)
        rejected += e.validation_state == "rejected";
    if (accepted + rejected != static_cast<int32_t>(artifacts.size())) std::abort();

    // Both passes share one validation, so a difference between them can only come from the piece
    // size.
    const Run whole = run(artifacts, validation, 0);
    const Run pieces = run(artifacts, validation, 1);
    const auto counters = [](const S2aEvidenceResult& r) {
        return std::make_tuple(r.isolated_wal_chains, r.wal_crc_failures,
                               r.wal_continuation_failures, r.wal_decode_failures,
                               r.wal_previous_chain_failures, r.matched_relation_candidates,
                               r.unmatched_relation_candidates, r.multiple_ref_candidates);
    };
    // Equal record counts are also what lets the loop below index both bundles with one i.
    if (counters(whole.result) != counters(pieces.result) ||
        whole.bundle.records.size() != pieces.bundle.records.size() ||
        whole.bundle.islands.size() != pieces.bundle.islands.size() ||
        whole.bundle.block_refs.size() != pieces.bundle.block_refs.size() ||
        whole.bundle.relation_links.size() != pieces.bundle.relation_links.size()) {
        std::abort();
    }
    for (size_t i = 0; i < whole.bundle.records.size(); ++i) {
        const WalRecordEvidence& a = whole.bundle.records[i];
        const WalRecordEvidence& b = pieces.bundle.records[i];
        // Records are compared by position, so their order must agree too. Each also needs at
        // least one source artifact and an end beyond its start.
        if (a.start != b.start || a.end != b.end || a.island_id != b.island_id ||
            a.artifact_ids != b.artifact_ids || a.artifact_ids.empty() || a.end <= a.start) {
            std::abort();
        }
    }
    return 0;
}
