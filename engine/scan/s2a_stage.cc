/*
 * Builds the WAL evidence of one scan generation and publishes it to the work store, or returns
 * the stored evidence when its algorithm version and inventory fingerprint still match. A new run
 * feeds the sealed WAL artifacts to the page validator, hands the accepted pages to the window
 * decoder, then matches the relation pages against what was decoded. The bundle and the island
 * builder carry the evidence from step to step, and the result carries the counters. The JSON
 * report is also the stored form of those counters, so its writer and its parser share one key
 * table and must change together.
 */
#include "scan/s2a_stage.h"

#include <atomic>
#include <utility>
#include <vector>

#include "scan/s2a_record_islands.h"
#include "scan/s2a_wal_pages.h"
#include "scan/s2a_wal_windows.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Ties a report key to the result field it is written from and read back into, so the writer and
// the parser of the report cannot drift apart on names.
struct Counter {
    const char* key;
    int32_t S2aEvidenceResult::*member;
};

// The fifteen counters in the order of the result and the report.
constexpr Counter kCounters[] = {
    {"wal_artifacts", &S2aEvidenceResult::wal_artifacts},
    {"wal_pages_accepted", &S2aEvidenceResult::wal_pages_accepted},
    {"wal_pages_rejected", &S2aEvidenceResult::wal_pages_rejected},
    {"wal_record_islands", &S2aEvidenceResult::wal_record_islands},
    {"wal_records", &S2aEvidenceResult::wal_records},
    {"wal_block_refs", &S2aEvidenceResult::wal_block_refs},
    {"relation_candidates", &S2aEvidenceResult::relation_candidates},
    {"matched_relation_candidates", &S2aEvidenceResult::matched_relation_candidates},
    {"unmatched_relation_candidates", &S2aEvidenceResult::unmatched_relation_candidates},
    {"multiple_ref_candidates", &S2aEvidenceResult::multiple_ref_candidates},
    {"isolated_wal_chains", &S2aEvidenceResult::isolated_wal_chains},
    {"wal_crc_failures", &S2aEvidenceResult::wal_crc_failures},
    {"wal_continuation_failures", &S2aEvidenceResult::wal_continuation_failures},
    {"wal_decode_failures", &S2aEvidenceResult::wal_decode_failures},
    {"wal_previous_chain_failures", &S2aEvidenceResult::wal_previous_chain_failures},
};

bool cancel_requested(const CancelCallback& cancel) { return cancel && invoke_cancel(cancel); }
void report(const ProgressCallback& progress, double percentage, const char* text) {
    if (progress) invoke_progress(progress, percentage, text);
}

// `result` comes by value, so the counters reached so far go into the report. ok has to be false
// before the report is built, because wal_evidence_built is derived from it.
S2aEvidenceResult cancelled(S2aEvidenceResult result) {
    result.ok = false;
    result.cancelled = true;
    result.error = "s2a_cancelled";
    result.report_json = build_s2a_report_json(result, "cancelled");
    return result;
}

// A failure carries no report, though counters already set stay in the result. Several callers
// pass an empty fallback; the error is then whatever text the store or the reader left.
S2aEvidenceResult failed(S2aEvidenceResult result, const std::string& error, const char* fallback) {
    result.ok = false;
    result.report_json.clear();
    result.error = error.empty() ? std::string(fallback) : error;
    return result;
}

// Counts saturate, which also keeps them within what json_integer_field accepts: 2147483648
// becomes 2147483647.
int32_t clamp_count(uint64_t value) {
    return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(value);
}

// Loaded once per run, at the call of decode_wal_windows.
std::atomic<size_t> g_piece_pages{kS2aDecodePiecePages};

}  // namespace

// Keys and values are joined without spaces and `state` is inserted as it stands. The validator
// searches for these exact byte sequences, so added whitespace would make it refuse the report.
std::string build_s2a_report_json(const S2aEvidenceResult& result, const std::string& state) {
    std::string out =
        "{\"mode\":\"scan_v2_s2a\",\"state\":\"" + state +
        "\",\"inventory_built\":true,\"wal_evidence_built\":" + (result.ok ? "true" : "false") +
        ",\"attribution_state\":\"candidates_only\",\"wal_artifacts\":" +
        std::to_string(result.wal_artifacts) +
        ",\"wal_candidates\":" + std::to_string(result.wal_artifacts);
    // Starts at 1 because the first counter, wal_artifacts, is already written above, together
    // with wal_candidates, which repeats its value.
    for (size_t i = 1; i < std::size(kCounters); ++i) {
        out += ",\"";
        out += kCounters[i].key;
        out += "\":" + std::to_string(result.*kCounters[i].member);
    }
    out += ",\"catalog_built\":false,\"base_built\":false,\"recovery_run\":false}";
    return out;
}

bool json_integer_field(const std::string& json, const std::string& key, int32_t& value) {
    const size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return false;
    // Skips the two quotes and the colon besides the key: for wal_records, 11 characters long, the
    // value starts 14 after the match. As the quotes are part of the search, a longer key ending
    // in the same text does not match.
    size_t i = at + key.size() + 3;
    if (i >= json.size() || json[i] < '0' || json[i] > '9') return false;
    int64_t v = 0;
    for (; i < json.size() && json[i] >= '0' && json[i] <= '9'; ++i) {
        v = v * 10 + (json[i] - '0');
        // Tested after each digit, so v stays below ten times the limit plus 10 and cannot
        // overflow 64 bits: 2147483648 is refused at its last digit.
        if (v > 2147483647) return false;
    }
    value = static_cast<int32_t>(v);
    return true;
}

bool validate_s2a_report_json(const std::string& report, S2aEvidenceResult& result) {
    if (report.find("\"mode\":\"scan_v2_s2a\"") == std::string::npos ||
        report.find("\"state\":\"complete\"") == std::string::npos ||
        report.find("\"wal_evidence_built\":true") == std::string::npos) {
        return false;
    }
    // Parsed into a separate object, so a counter that is absent or too large halfway through does
    // not leave the caller with a mixture.
    S2aEvidenceResult filled;
    for (const Counter& c : kCounters) {
        if (!json_integer_field(report, c.key, filled.*c.member)) return false;
    }
    filled.ok = true;
    filled.report_json = report;
    result = std::move(filled);
    return true;
}

S2aEvidenceResult run_scan_stage_s2a(WorkStore& store, const std::string& generation,
                                     const ProgressCallback& progress,
                                     const CancelCallback& cancel) {
    S2aEvidenceResult result;
    std::string error;
    if (generation.empty() || store.get_task_metadata("scan_generation") != generation) {
        return failed(result, "", "s2a_inventory_not_complete");
    }
    std::string state, s1_report;
    if (!store.verify_s1_inventory(generation, state, s1_report, &error) || state != "complete") {
        return failed(result, error, "s2a_inventory_not_complete");
    }
    std::string fingerprint;
    // The fingerprint stands for the inventory the evidence is derived from: it decides about
    // reuse here and is stored with the new generation at publishing.
    if (!store.compute_s1_inventory_fingerprint(generation, fingerprint, &error))
        return failed(result, error, "");
    S2aGenerationRow row;
    if (!store.read_s2a_generation(generation, row, &error)) return failed(result, error, "");
    // A row with another version or fingerprint does not stop the run; the evidence is built anew.
    // A matching row must be complete and active, otherwise the run fails instead of rebuilding
    // it.
    if (row.exists && row.algorithm_version == kS2aAlgorithmVersion &&
        row.inventory_fingerprint == fingerprint) {
        if (row.state != "complete" || !row.active)
            return failed(result, "", "s2a_existing_generation_invalid");
        std::string stored;
        // Clears any text left by earlier calls, so a mismatch found below reports the fallback
        // and not a stale message.
        error.clear();
        if (!store.validate_s2a_generation(generation, stored, &error) ||
            stored != row.report_json || !validate_s2a_report_json(stored, result)) {
            return failed(result, error, "s2a_report_invalid");
        }
        report(progress, 100.0, "scan evidence ready");
        return result;
    }

    std::vector<ScanArtifactRecord> wal_list, relation_list;
    if (!store.list_sealed_scan_artifacts(generation, "wal", wal_list, &error) ||
        !store.list_sealed_scan_artifacts(generation, "relation", relation_list, &error)) {
        return failed(result, error, "");
    }
    result.wal_artifacts = clamp_count(wal_list.size());
    result.relation_candidates = clamp_count(relation_list.size());
    report(progress, 0.0, "organizing recovery evidence");

    // Only each WAL page's header and digest stay in memory; its bytes are read back when a
    // group of copies must be compared and when the decoder gets to it.
    WalPageValidator validator;
    // Artifacts are added in list order without skipping one, because the validator later hands
    // back positions that index wal_list.
    for (const ScanArtifactRecord& record : wal_list) {
        if (cancel_requested(cancel)) return cancelled(result);
        VerifiedScanArtifact artifact;
        if (!read_verified_scan_artifact(store, record, artifact, &error))
            return failed(result, error, "");
        validator.add(artifact);
    }
    S2aEvidenceBundle bundle;
    WalIslandBuilder builder;
    // The builder holds only a pointer, so the bundle has to live as long as the builder is used.
    builder.bundle = &bundle;
    {
        // Scoped so that the accepted pages are released before relation matching; what is needed
        // later has by then been moved into the bundle or copied into the builder.
        WalPageValidation validation;
        const WalPageBytesReader read = [&](size_t index, std::array<uint8_t, 8192>& bytes,
                                            std::string& token) {
            VerifiedScanArtifact copy;
            if (!read_verified_scan_artifact(store, wal_list[index], copy, &token)) return false;
            bytes = copy.bytes;
            return true;
        };
        if (!validator.finish(read, validation, error)) return failed(result, error, "");
        bundle.page_evidence = std::move(validation.page_evidence);
        result.wal_pages_accepted = count_accepted_wal_pages(bundle.page_evidence);
        // Whatever is not counted as accepted is rejected, so the two counters add up to the
        // number of evidence rows, one per WAL artifact.
        result.wal_pages_rejected =
            clamp_count(bundle.page_evidence.size()) - result.wal_pages_accepted;
        for (const AcceptedWalPage& page : validation.accepted) {
            // The identity triple is unique among accepted pages, so no entry overwrites another.
            // The map leads from a page to all artifacts holding it and is filled before the
            // decoder gets the builder.
            builder.provenance[{page.entry.system_identifier, page.entry.timeline,
                                page.entry.page_address}] = page.artifact_ids;
        }
        const AcceptedWalPageReader read_back =
            [&](const AcceptedWalPage& page, std::array<uint8_t, 8192>& bytes, std::string& token) {
                VerifiedScanArtifact artifact;
                if (!read_verified_scan_artifact(store, wal_list[page.artifact_index], artifact,
                                                 &token)) {
                    return false;
                }
                bytes = artifact.bytes;
                return true;
            };
        bool was_cancelled = false;
        if (!decode_wal_windows(validation.accepted, read_back, g_piece_pages.load(), builder,
                                result, cancel, was_cancelled, error)) {
            return failed(result, error, "s2a_record_provenance_failed");
        }
        // Cancelling is not a decoder failure: the call returns true with this flag set, so the
        // flag is tested after the failure branch.
        if (was_cancelled) return cancelled(result);
    }
    report(progress, 70.0, "matching recoverable pages");
    for (const ScanArtifactRecord& record : relation_list) {
        if (cancel_requested(cancel)) return cancelled(result);
        VerifiedScanArtifact artifact;
        if (!read_verified_scan_artifact(store, record, artifact, &error))
            return failed(result, error, "");
        // Comes after the whole decoding, since a relation page can only be matched against block
        // references already gathered.
        match_relation_page(builder, artifact, result);
    }
    result.wal_record_islands = clamp_count(bundle.islands.size());
    result.wal_records = clamp_count(bundle.records.size());
    result.wal_block_refs = clamp_count(bundle.block_refs.size());
    // Set before the report is built, which writes wal_evidence_built from it; the validator
    // accepts no report without that being true.
    result.ok = true;
    result.report_json = build_s2a_report_json(result, "complete");

    bool reused = false;
    // Goes in as the new report. When the store answers `reused`, it is read as the report of the
    // generation kept, and the result is refilled from it.
    std::string published = result.report_json;
    if (!store.publish_s2a_generation(generation, kS2aAlgorithmVersion, fingerprint, bundle,
                                      published, &reused, &error)) {
        return failed(result, error, "");
    }
    if (reused) {
        if (!validate_s2a_report_json(published, result))
            return failed(result, "", "s2a_report_invalid");
    }
    std::string stored;
    error.clear();
    // The generation is read back once more, so success is returned only when the store validates
    // it with exactly this report text.
    if (!store.validate_s2a_generation(generation, stored, &error) ||
        stored != result.report_json) {
        return failed(result, error, "s2a_report_invalid");
    }
    report(progress, 100.0, "scan evidence ready");
    return result;
}

#if defined(VARNHOLT_TEST_HOOKS) && VARNHOLT_TEST_HOOKS
void set_s2a_decode_piece_pages(size_t pages) { g_piece_pages.store(pages); }
#endif

}  // namespace zediz::internal
