// Base-fragment ingest. Per strict base/ root, in order:
//  1. read the root identity; name the generation and the source identity;
//  2. walk the root, sort the candidates into relation groups, check each group's segments
//     (failing groups are quarantined, not dropped);
//  3. find the database relation maps that locate pg_class and pg_attribute, and a global/
//     catalog for database names (its pg_control says whether pages carry checksums);
//  4. create the generation folder and begin the generation row;
//  5. record the walk observations; copy the quarantined files below "_quarantine";
//  6. copy and record the relation maps and the global catalog;
//  7. copy every accepted relation file, then write its manifest row, one page row per block
//     (a page failing its data checksum, when checksums are on, is stored "corrupt") and its
//     observation, counting the valid heap pages of the copy;
//  8. re-read every identity and re-validate every copy, then seal.
// A cancel is honoured before each root and each copy, and after each page count (a count
// that a cancel cut short must never pass for a complete one).

#include "manifest/base_fragment_ingest.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <system_error>

#include "foundation/cancel.h"
#include "foundation/logger.h"
#include "manifest/base_fragment_ingest_log.h"
#include "manifest/copy_io.h"
#include "manifest/filenode_page_record.h"
#include "manifest/ingest_common.h"
#include "manifest/ingest_facts.h"
#include "manifest/relation_manifest.h"
#include "pgformat/relation_file_name.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace fs = std::filesystem;

namespace {

// Takes the identity at the moment of the call and leaves it in `identity`; the callers hand it to
// the copy as the expected source and compare against it again before the seal. A folder, a file
// with a second hard link, or a size other than the one the walk saw is refused.
bool stable_single_file(const fs::path& path, std::int64_t expected_size,
                        NativeFileIdentity& identity) {
    // The test for a negative size must come before the cast: -1 would turn into
    // 18446744073709551615 and be compared as a real size.
    return native_identity_of_path(path, identity) && !identity.is_directory &&
           identity.link_count == 1 && expected_size >= 0 &&
           identity.size == static_cast<std::uint64_t>(expected_size);
}

// Compares pair by pair in map order, so the same entries in another order count as different. It
// ties the map parsed from the copied bytes to the entries found earlier, because the locator rows
// are written from those earlier entries.
bool same_entries(const std::vector<RelmapEntry>& a, const std::vector<RelmapEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].catalog_oid != b[i].catalog_oid || a[i].filenode != b[i].filenode) return false;
    }
    return true;
}

// The source is checked by identity alone, the copy by identity and digest. The source comes
// first, so a changed source ends the check before the copy is looked at.
bool source_and_copy_unchanged(const fs::path& source, const NativeFileIdentity& source_identity,
                               const fs::path& copy, const NativeFileIdentity& copy_identity,
                               const std::string& digest) {
    NativeFileIdentity now;
    return native_identity_of_path(source, now) && now == source_identity &&
           revalidate_immutable_copy(copy, copy_identity, digest);
}

// True when nothing was at `folder` and it (with any missing parents) was created.
bool create_new_folder(const fs::path& folder) {
    // The status query does not follow links, so a dangling link also counts as something being
    // there. Any other query error, such as denied access, is a refusal too and not taken as a
    // free name.
    std::error_code ec = entry_status_error(folder);
    if (ec != std::errc::no_such_file_or_directory) return false;
    ec.clear();
    // `create_directories` returns false without an error when the folder already exists. Testing
    // both results therefore also refuses a folder that appeared between the status query and this
    // call.
    const bool created = fs::create_directories(folder, ec);
    return created && !ec;
}

// The input and result of one root's ingest. The first four members are references, so the run
// must not outlive the caller's variables. `index` goes into the generation name, and
// `valid_pages` is set only after a successful seal.
struct RootRun {
    WorkStore& store;
    const std::vector<std::string>& paths;
    const ProgressCallback& progress;
    const CancelCallback& cancel;
    fs::path root;
    std::size_t index = 0;
    std::int32_t valid_pages = 0;
};

// The manifest row, page rows and observation of every copied relation file, counting the
// valid heap pages into `root_pages`. The failure text, empty on success.
std::string write_fragment_page_rows(WorkStore& store,
                                     const std::vector<MaterializedFragmentFile>& materialized,
                                     const std::string& source_identity,
                                     const std::string& generation, bool verify_checksums,
                                     const ProgressCallback& progress, const CancelCallback& cancel,
                                     std::int32_t& root_pages) {
    // Progress is weighted by file size, with at least 1 per file. Without that minimum a root of
    // empty files would have a total of 0 and the percentages below would divide by zero; files of
    // 0 and 8192 bytes give a total of 8193.
    double weight_total = 0;
    for (const MaterializedFragmentFile& file : materialized) {
        weight_total += static_cast<double>(std::max<std::int64_t>(1, file.candidate.file_size));
    }
    double weight_done = 0;
    for (const MaterializedFragmentFile& file : materialized) {
        const RelationFileManifestEntry& entry = file.candidate.entry;
        if (!store.insert_relation_manifest_entry(entry)) {
            return "base fragment manifest insert failed";
        }
        // A file of zero pages gets no page rows, but still its manifest row and its observation.
        for (std::int64_t i = 0; i < entry.expected_pages; ++i) {
            FilenodePageRecord page;
            page.identity_kind = "physical";
            page.authority_kind = "none";
            page.content_state = "unattributed";
            page.source_identity = source_identity;
            page.source_generation = generation;
            page.materialization_generation = generation;
            page.locator_known = true;
            page.system_identifier = 0;
            page.timeline = 0;
            page.tablespace_oid = entry.tablespace_oid;
            page.database_oid = entry.database_oid;
            page.relation_number = entry.relation_number;
            page.fork = entry.fork;
            page.block_known = true;
            // The block number counts through the whole relation, while the offset further down
            // counts within this one segment file. For segment 2 and i = 5 the block is 2 * 131072
            // + 5 = 262149 and the offset 5 * 8192 = 40960. The cast widens the segment number
            // before the multiplication.
            page.absolute_block_number =
                static_cast<std::int64_t>(entry.segment_no) * kFragmentSegmentPages + i;
            // This names the immutable copy, as the caller has already replaced the candidate's
            // path, so the offset is one into the copy and not into the user's file.
            page.img_path = file.candidate.source_path;
            page.materialized_offset = i * kFragmentPageBytes;
            page.score = 100;
            page.verify_page_checksum = verify_checksums;
            if (!store.insert_filenode_pages(page)) {
                return "base fragment exact page lineage insert failed";
            }
        }
        const double weight = static_cast<double>(std::max<std::int64_t>(1, entry.file_size));
        // The last two arguments are the percentage done before this file and the share this file
        // takes. With files of 8192 and 24576 bytes the first gets 0 and 25, the second 25 and 75.
        const std::int32_t valid = count_valid_heap_pages(
            file.candidate.source_path, entry.file_size, progress, cancel,
            weight_done * 100.0 / weight_total, weight * 100.0 / weight_total);
        // Tested before the result of the count, so that a cancelled run is reported as cancelled
        // whatever number came back.
        if (cancelled(cancel)) {
            return "base fragment generation cancelled";
        }
        if (valid < 0) {
            return "base fragment page count failed";
        }
        root_pages += valid;
        weight_done += weight;
        // Every copied relation file gets an observation, main forks included: fork 0 is recorded
        // as waiting for a catalog reference, any other fork as not main.
        FragmentIngestObservation observation;
        observation.database_oid = entry.database_oid;
        observation.relation_number = entry.relation_number;
        observation.fork = entry.fork;
        observation.relative_path = entry.relative_path;
        observation.file_size = entry.file_size;
        observation.content_sha256 = file.content_sha256;
        observation.category = entry.fork == 0 ? "unreferenced_relation" : "non_main_fork";
        observation.reason = entry.fork == 0 ? "catalog_reference_pending" : "fork_is_not_main";
        observation.valid_page_count = valid;
        observation.total_pages = entry.expected_pages;
        if (!store.record_ingest_observation(source_identity, generation, observation)) {
            return "base fragment non-main observation insert failed";
        }
    }

    return {};
}

// Copies, records and seals one root. Returns 0 on success, -1 on failure.
std::int32_t ingest_fragment_root(RootRun& run) {
    WorkStore& store = run.store;
    const CancelCallback& cancel = run.cancel;
    // Empty text is no folder: joined with the generation name it would copy the fragment
    // into the process's current folder.
    const std::string task_folder = store.task_folder();
    if (task_folder.empty()) {
        ingest_log(IngestLogLevel::error, "base fragment task folder unavailable");
        return -1;
    }
    // Taken before the walk and compared again before the seal, so that a root replaced while it
    // was being read cannot end up in a sealed generation.
    NativeFileIdentity root_identity;
    if (!native_identity_of_path(run.root, root_identity) || !root_identity.is_directory) {
        ingest_log(IngestLogLevel::error, "base fragment root identity unavailable");
        return -1;
    }
    const std::string root_text = fragment_normal_text(run.root);
    // The index keeps the names of two roots of one run apart even if both read the same clock
    // value.
    const std::string generation =
        manifest_generation_name("ZeDIZ.fragment.", now_100ns(), run.index);
    // Built from the path and the file identity of the root without a time, unlike the generation
    // name, so it describes the source and not this particular run.
    const std::string source_identity =
        manifest_source_identity("fragment", root_text, root_identity.identity_text);
    const fs::path generation_folder = fs::path(task_folder) / generation;
    const fs::path quarantine_folder = generation_folder / "_quarantine";

    std::vector<RelationFileCandidate> candidates;
    std::vector<FragmentIngestObservation> walk_observations;
    // The root is given as both lists: once as a base/ folder whose database folders are walked,
    // once as a selected folder. The walk classifies a file only once, so the overlap yields no
    // duplicates. The observations are held in memory because no generation row exists yet to
    // attach them to.
    walk_fragment_roots({root_text}, {root_text}, generation, candidates, &walk_observations);
    if (candidates.empty()) {
        ingest_log(IngestLogLevel::error, "base fragment contains no strict relation files");
        mark_ingest_found_nothing();
        return -1;
    }

    std::vector<RelationFileCandidate> accepted;
    std::vector<std::pair<RelationFileCandidate, std::string>> quarantined;
    // The candidates are grouped as a whole because one bad segment set disqualifies all its
    // files: with segments 0 and 2 present and 1 missing, both files are set aside. The groups
    // belong to this loop, so their members can be moved out.
    for (std::vector<RelationFileCandidate>& group : group_fragment_candidates(candidates)) {
        const ManifestSegmentCheck check = validate_fragment_segments(group);
        if (check.ok) {
            for (RelationFileCandidate& c : group) accepted.push_back(std::move(c));
            continue;
        }
        // The text and the reference to the first entry must be used before the group's members
        // are moved away below. Each quarantined file carries the text of its whole group.
        const std::string topology = relation_topology_text(group, check.reason);
        const RelationFileManifestEntry& e = group.front().entry;
        ingest_log(IngestLogLevel::warning,
                   "base fragment relation topology quarantined db=" +
                       std::to_string(e.database_oid) + " rel=" +
                       std::to_string(e.relation_number) + " fork=" + std::to_string(e.fork) +
                       " reason=" + topology);
        for (RelationFileCandidate& c : group) quarantined.emplace_back(std::move(c), topology);
    }
    // At least one complete relation is required. A root with nothing but rejected groups ends
    // here, before a folder or a generation row is created, so its files are not copied to the
    // quarantine either.
    if (accepted.empty()) {
        ingest_log(IngestLogLevel::error, "base fragment contains no complete relation topology");
        return -1;
    }

    std::vector<FragmentRelmapSource> relmaps;
    std::string relmap_failure;
    // Works on the accepted files only, so a relation map must locate its catalogs among complete
    // relations. An empty failure text means that the run ends without a log line of its own.
    if (collect_fragment_relmaps(run.root, accepted, relmaps, relmap_failure) != 0) {
        if (!relmap_failure.empty()) ingest_log(IngestLogLevel::error, relmap_failure);
        return -1;
    }
    // Gets the full selection as well as the root, since the global/ folder may have been selected
    // separately. Finding none is no failure; the stage that copies it is then skipped.
    const GlobalCatalogSource global = find_global_catalog(run.root, run.paths);

    // An existing folder is refused and not reused, so that the copies go into a tree that holds
    // nothing from elsewhere.
    if (!create_new_folder(generation_folder)) {
        ingest_log(IngestLogLevel::error, "base fragment generation root creation failed");
        return -1;
    }
    // From here on the store knows the generation. The literals 8192 and 131072 must stay equal to
    // `kFragmentPageBytes` and `kFragmentSegmentPages`, with which the page rows are computed.
    if (!store.insert_manifest_generation(generation, source_identity, "", "", "", 8192, 131072,
                                          0, 0, 0, 0, 0, 0, 0, "base_fragment")) {
        ingest_log(IngestLogLevel::error, "base fragment generation begin failed");
        return -1;
    }
    // The guard has no destructor and does nothing by itself. Every failure return below has to go
    // through `fail_fragment_generation`, otherwise the generation would stay begun without being
    // marked failed.
    FragmentFailureGuard guard{&store, generation, source_identity, true};
    // Recorded before any page row, so the catalog rebuild never reads a checksum failure of
    // this generation as a page of another kind.
    const bool verify_checksums = global.data_checksum_version == 1;
    // The fact is written only when checksums are on. Without a readable pg_control the version is
    // 0, so the pages are stored without checksum verification.
    if (verify_checksums &&
        !store.set_task_metadata(page_checksums_verified_key(generation), "1")) {
        return fail_fragment_generation(guard, "base fragment checksum fact write failed");
    }

    for (const FragmentIngestObservation& observation : walk_observations) {
        if (!store.record_ingest_observation(source_identity, generation, observation)) {
            return fail_fragment_generation(guard, "base fragment ingest observation insert failed");
        }
        ingest_log(IngestLogLevel::warning,
                   "fragment ingest observation category=" + observation.category + " reason=" +
                       observation.reason + " path=" +
                       truncate_with_ellipsis(observation.relative_path, kLogPathLimit) +
                       " valid_pages=" + std::to_string(observation.valid_page_count));
    }

    std::vector<MaterializedFragmentFile> quarantine_copies;
    for (auto& [candidate, topology] : quarantined) {
        if (cancelled(cancel)) {
            return fail_fragment_generation(guard, "base fragment generation cancelled");
        }
        NativeFileIdentity identity;
        // A file whose size or identity no longer fits fails the whole generation, even though it
        // is only a quarantined one. The identity read here is then the one the copy has to match.
        if (!stable_single_file(candidate.source_path, candidate.file_size, identity)) {
            return fail_fragment_generation(guard,
                                            "base fragment quarantined source file is unstable");
        }
        const fs::path copy_path = quarantine_folder / candidate.entry.relative_path;
        std::string digest;
        NativeFileIdentity copy_identity;
        if (!make_immutable_copy(candidate.source_path, copy_path, identity, digest, copy_identity,
                                 nullptr, false)) {
            return fail_fragment_generation(guard,
                                            "base fragment quarantined immutable copy failed");
        }
        // The original path is kept before the candidate is pointed at its copy; the check before
        // the seal needs both.
        const std::string source_path = candidate.source_path;
        candidate.source_path = copy_path.string();
        // The empty callbacks mean that this count reports no progress and cannot be cancelled
        // midway. A result of -1 does not end the run here, unlike for accepted files, and the
        // count is not added to the pages of the root.
        const std::int32_t valid =
            count_valid_heap_pages(candidate.source_path, candidate.file_size, {}, {}, 0, 0);
        const FragmentIngestObservation observation =
            topology_gap_observation(candidate, digest, topology, valid);
        if (!store.record_ingest_observation(source_identity, generation, observation)) {
            return fail_fragment_generation(guard, "base fragment topology observation insert failed");
        }
        // The order of the values matters: source path before digest and source identity before
        // copy identity. Each pair shares a type, so a swap would compile and only show up when
        // the copies are checked again.
        quarantine_copies.push_back({candidate, source_path, identity, copy_identity, digest});
    }

    // Prepared after the generation has begun, so a refusal marks it failed. The relation maps and
    // the global catalog share these statements.
    FragmentProofStatements statements;
    if (!statements.prepare(store)) {
        return fail_fragment_generation(guard, "base fragment relmap proof prepare failed");
    }
    // This one text covers the failures of both the relation map and the global catalog stage,
    // cancels included, so the log does not tell which step ended the run.
    const std::string relmap_copy_failed = "base fragment relmap immutable copy failed";
    std::vector<FragmentRelmapCopy> relmap_copies;
    for (const FragmentRelmapSource& source : relmaps) {
        if (cancelled(cancel)) return fail_fragment_generation(guard, relmap_copy_failed);
        std::string digest;
        NativeFileIdentity copy_identity;
        std::vector<std::uint8_t> bytes;
        std::vector<RelmapEntry> copied;
        // The order of this chain is needed: the copy fills the bytes, the digest and the copy
        // identity, the bytes are parsed and compared with the entries found earlier, and only
        // then are rows written. The first failing step stops the rest, so no row describes a map
        // that differs from its copy.
        if (!make_immutable_copy(source.source_path, generation_folder / source.relative_path,
                                 source.source_identity, digest, copy_identity, &bytes, false) ||
            !parse_pg16_relmap(bytes, copied, nullptr) || !same_entries(copied, source.entries) ||
            !insert_auxiliary_row(statements.auxiliary, source_identity, generation,
                                  source.relative_path, source.source_identity, copy_identity,
                                  digest) ||
            !insert_relmap_rows(statements, source_identity, generation, kDefaultTablespaceOid,
                                source.database_oid, source.relative_path, source.entries,
                                source.stored_crc)) {
            return fail_fragment_generation(guard, relmap_copy_failed);
        }
        relmap_copies.push_back({source, copy_identity, digest});
    }

    std::vector<GlobalCatalogCopy> global_copies;
    if (global.found) {
        if (cancelled(cancel)) return fail_fragment_generation(guard, relmap_copy_failed);
        std::vector<std::uint8_t> bytes;
        std::vector<RelmapEntry> copied;
        // The map is copied first, with its bytes returned for the same parse and comparison as
        // above. Its rows carry the global tablespace and database 0, since shared catalogs belong
        // to no single database.
        if (!copy_global_catalog_file(generation_folder, statements.auxiliary, source_identity,
                                      generation, global_copies, global.relmap_path,
                                      "global/pg_filenode.map", global.relmap_identity, &bytes) ||
            !parse_pg16_relmap(bytes, copied, nullptr) ||
            !same_entries(copied, global.relmap_entries) ||
            !insert_relmap_rows(statements, source_identity, generation, kGlobalTablespaceOid, 0,
                                "global/pg_filenode.map", global.relmap_entries,
                                global.relmap_stored_crc)) {
            return fail_fragment_generation(guard, relmap_copy_failed);
        }
        // These files are copied and recorded without being parsed, hence the null buffer.
        for (const GlobalCatalogFile& file : global.files) {
            if (cancelled(cancel) ||
                !copy_global_catalog_file(generation_folder, statements.auxiliary,
                                          source_identity, generation, global_copies,
                                          file.source_path, file.relative_path, file.identity,
                                          nullptr)) {
                return fail_fragment_generation(guard, relmap_copy_failed);
            }
        }
    }

    std::vector<MaterializedFragmentFile> materialized;
    for (RelationFileCandidate& candidate : accepted) {
        if (cancelled(cancel)) {
            return fail_fragment_generation(guard, "base fragment generation cancelled");
        }
        NativeFileIdentity identity;
        RelationFileManifestEntry& entry = candidate.entry;
        // Page rows can only describe whole pages, so a size such as 12288, one and a half pages,
        // is refused. A size of 0 passes.
        if (!stable_single_file(candidate.source_path, entry.file_size, identity) ||
            entry.file_size % kFragmentPageBytes != 0) {
            return fail_fragment_generation(guard,
                                            "base fragment source file is unstable or truncated");
        }
        const fs::path copy_path = generation_folder / entry.relative_path;
        std::string digest;
        NativeFileIdentity copy_identity;
        // No bytes are asked for, and the final false leaves out the flush of the single file; the
        // one flush further down makes up for it and must come before the seal.
        if (!make_immutable_copy(candidate.source_path, copy_path, identity, digest, copy_identity,
                                 nullptr, false)) {
            return fail_fragment_generation(guard, "base fragment immutable copy failed");
        }
        const std::string source_path = candidate.source_path;
        // From here on the candidate names the copy. The page rows and the page count both read
        // this path, so they never touch the source.
        candidate.source_path = fragment_normal_text(copy_path);
        // Turns the provisional row of the walk into its final form, which is possible only now
        // because the digest and the copy's identity exist after the copy. `inode_identity` is
        // that of the copy, while `source_identity` stands for the whole root.
        entry.proof_kind = "direct_file";
        entry.source_identity = source_identity;
        entry.inode_identity = copy_identity.identity_text;
        entry.extent_complete = false;
        entry.checksum_ok = true;
        entry.mapping_complete = true;
        entry.source_snapshot_stable = true;
        entry.full_read_complete = true;
        entry.content_sha256 = digest;
        entry.materialization_generation = generation;
        entry.materialization_status = "materialized_complete";
        // The candidate is copied after its entry is complete; a change made to it later would not
        // reach the list from which the rows are written.
        materialized.push_back({candidate, source_path, identity, copy_identity, digest});
    }

    // One transaction for all of them (one commit instead of one per page row); a failure
    // rolls them back before the generation is marked failed.
    std::int32_t root_pages = 0;
    {
        sqlite3* db = store.connection();
        // BEGIN IMMEDIATE takes the write lock at once, so a database locked by another writer
        // fails here and not in the middle of the rows.
        if (db == nullptr ||
            sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail_fragment_generation(guard, "base fragment manifest insert failed");
        }
        // The function reports every failure as text and does not end the transaction itself, so
        // that commit and rollback stay in one place.
        const std::string failure =
            write_fragment_page_rows(store, materialized, source_identity, generation,
                                     verify_checksums, run.progress, cancel, root_pages);
        // COMMIT runs only when the text is empty. A COMMIT that fails can leave the transaction
        // open, so the rollback is needed in that case too.
        if (!failure.empty() ||
            sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            return fail_fragment_generation(
                guard, failure.empty() ? "base fragment manifest insert failed" : failure);
        }
    }

    // The copies were written without a flush each: one flush of their file system.
    if (!copy_io_flush_file_system(generation_folder)) {
        return fail_fragment_generation(guard, "base fragment generation flush failed");
    }
    NativeFileIdentity root_again;
    if (!native_identity_of_path(run.root, root_again) || root_again != root_identity ||
        !root_again.is_directory) {
        return fail_fragment_generation(guard, "base fragment root identity changed");
    }
    // The checks come after the page counts and as close to the seal as possible, so that a change
    // during the long copy and count stages is noticed. `source_path` is the user's file, the
    // candidate's path the copy.
    for (const MaterializedFragmentFile& file : materialized) {
        if (!source_and_copy_unchanged(file.source_path, file.source_identity,
                                       file.candidate.source_path, file.copy_identity,
                                       file.content_sha256)) {
            return fail_fragment_generation(guard, "base fragment source or copy changed before seal");
        }
    }
    for (const MaterializedFragmentFile& file : quarantine_copies) {
        if (!source_and_copy_unchanged(file.source_path, file.source_identity,
                                       file.candidate.source_path, file.copy_identity,
                                       file.content_sha256)) {
            return fail_fragment_generation(
                guard, "base fragment quarantined source or copy changed before seal");
        }
    }
    // The path of the copy is not stored but joined again from the same two parts as when it was
    // written, so both places must change together.
    for (const FragmentRelmapCopy& copy : relmap_copies) {
        if (!source_and_copy_unchanged(copy.source.source_path, copy.source.source_identity,
                                       generation_folder / copy.source.relative_path,
                                       copy.copy_identity, copy.content_sha256)) {
            return fail_fragment_generation(guard,
                                            "base fragment relmap source or copy changed before seal");
        }
    }
    // The global folder lies beside the root or was selected separately, so the identity check of
    // the root does not cover it and it needs its own.
    if (global.found) {
        NativeFileIdentity dir_again;
        if (!native_identity_of_path(global.global_dir, dir_again) ||
            dir_again != global.global_dir_identity || !dir_again.is_directory) {
            return fail_fragment_generation(guard,
                                            "base fragment global catalog root changed before seal");
        }
        for (const GlobalCatalogCopy& copy : global_copies) {
            if (!source_and_copy_unchanged(copy.source_path, copy.source_identity,
                                           generation_folder / copy.relative_path,
                                           copy.copy_identity, copy.content_sha256)) {
                return fail_fragment_generation(
                    guard, "base fragment global catalog source or copy changed before seal");
            }
        }
    }
    if (!store.seal_manifest_generation(generation, source_identity)) {
        return fail_fragment_generation(guard, "base fragment generation seal proof failed");
    }
    // The generation is sealed and must no longer be marked failed.
    guard.inserted = false;
    run.valid_pages = root_pages;
    return 0;
}

}  // namespace

// Returns -1 so that callers can mark, log and return in one statement. The flag is left set, so a
// guard is meant to fail only once, directly before the return.
std::int32_t fail_fragment_generation(FragmentFailureGuard& guard, const std::string& text) {
    if (guard.inserted && guard.store != nullptr) {
        guard.store->fail_manifest_generation(guard.generation, guard.source_identity);
    }
    ingest_log(IngestLogLevel::error, text);
    return -1;
}

// The page total drops a partial last page: 20480 bytes give 2 pages. Quarantined files are not
// required to be whole pages, unlike accepted ones. The path recorded is the relative one of the
// source layout, without the quarantine folder.
FragmentIngestObservation topology_gap_observation(const RelationFileCandidate& candidate,
                                                   const std::string& copy_digest,
                                                   const std::string& topology,
                                                   std::int32_t valid_pages) {
    FragmentIngestObservation observation;
    observation.database_oid = candidate.entry.database_oid;
    observation.relation_number = candidate.entry.relation_number;
    observation.fork = candidate.entry.fork;
    observation.relative_path = candidate.entry.relative_path;
    observation.file_size = candidate.file_size;
    observation.content_sha256 = copy_digest;
    observation.category = "relation_topology_gap";
    observation.reason = topology;
    if (valid_pages < 0) {
        observation.reason += ";valid_pages=not_counted";
    } else {
        observation.valid_page_count = valid_pages;
    }
    observation.total_pages = candidate.file_size / kFragmentPageBytes;
    return observation;
}

std::int32_t load_base_fragments_into_db(WorkStore& store, const std::vector<std::string>& paths,
                                         ProgressCallback progress, CancelCallback cancel) {
    // The check after a page count relies on a cancel seen during the count still being reported
    // afterwards, hence the latched wrapper. All roots share it.
    const CancelCallback sticky = latch_cancel(std::move(cancel));
    const std::vector<fs::path> roots = find_fragment_roots(paths);
    if (roots.empty()) {
        ingest_log(IngestLogLevel::error, "no strict base fragment root found");
        mark_ingest_found_nothing();
        return -1;
    }
    std::int64_t total = 0;
    // Each root is ingested and sealed on its own, and the first failure ends the loop, so later
    // roots are not tried. The progress percentages start again at 0 for each root.
    for (std::size_t n = 0; n < roots.size(); ++n) {
        if (cancelled(sticky)) return -1;
        RootRun run{store, paths, progress, sticky, roots[n], n, 0};
        if (ingest_fragment_root(run) != 0) return -1;
        total += run.valid_pages;
    }
    // The sum is kept in 64 bits and capped at 2147483647, because a wrapped value could turn
    // negative and be read as a failure.
    const std::int32_t result = static_cast<std::int32_t>(
        std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
    ingest_log(IngestLogLevel::info,
               "load_base_fragments_into_db complete pages=" + std::to_string(result));
    return result;
}

}  // namespace zediz::internal
