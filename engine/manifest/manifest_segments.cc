// The proof rules of relation manifest rows: one row on its own, and the segments of one
// relation together (contiguous from 0, page counts consistent with the file sizes, nothing
// after the end of the relation, never reaching InvalidBlockNumber).

#include <algorithm>

#include "foundation/paths.h"
#include "manifest/relation_manifest.h"

namespace zediz::internal {

// The two proof kinds need opposite values of extent_complete: an image_filesystem row must have
// it set, a direct_file row must have it clear. Checksum and mapping are required of both. A row
// whose proof_kind is any other text, including an empty one, is unproven.
bool relation_manifest_entry_is_proven(const RelationFileManifestEntry& e) {
    if (e.proof_kind == "image_filesystem") {
        return e.extent_complete && e.checksum_ok && e.mapping_complete &&
               (e.materialization_status == "source_complete" ||
                e.materialization_status == "materialized_complete");
    }
    if (e.proof_kind == "direct_file") {
        // A direct file has no extents to prove it, so a stable source, a full read, a digest of
        // 64 characters and the identity of the copy stand in for them. The copy must also exist:
        // "source_complete" is enough only for the image kind.
        return !e.extent_complete && e.checksum_ok && e.mapping_complete &&
               e.source_snapshot_stable && e.full_read_complete && e.content_sha256.size() == 64 &&
               !e.inode_identity.empty() && e.materialization_status == "materialized_complete";
    }
    return false;
}

// The rows are taken by value because they are sorted here. Checking stops at the first failure,
// and total_pages then holds the sum of the segments before the failing one, so it is meaningful
// only when ok is true.
ManifestSegmentCheck check_manifest_segments(std::vector<RelationFileManifestEntry> entries) {
    ManifestSegmentCheck check;
    if (entries.empty()) {
        check.reason = "relation manifest is missing";
        return check;
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RelationFileManifestEntry& a, const RelationFileManifestEntry& b) {
                         return a.segment_no < b.segment_no;
                     });
    const RelationFileManifestEntry& first = entries.front();
    bool past_end = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RelationFileManifestEntry& e = entries[i];
        if (e.source_generation != first.source_generation ||
            e.source_identity != first.source_identity ||
            e.materialization_generation != first.materialization_generation ||
            e.tablespace_oid != first.tablespace_oid || e.database_oid != first.database_oid ||
            e.relation_number != first.relation_number || e.fork != first.fork) {
            check.reason = "manifest locator or source generation is inconsistent";
            return check;
        }
        // After sorting, position and segment number must agree. Segments 0, 1, 1 fail at index 2
        // (a duplicate) and segments 0, 2 fail at index 1 (a gap).
        if (e.segment_no != i) {
            check.reason = "manifest segments are missing, duplicated, or non-contiguous";
            return check;
        }
        // Only whole pages count: 16384 bytes must be recorded as 2 pages, and 16385 bytes are
        // refused.
        if (e.file_size < 0 || e.file_size % kPgBlockSize != 0 ||
            e.expected_pages != e.file_size / kPgBlockSize ||
            e.expected_pages > kPgRelationSegmentBlocks) {
            check.reason = "manifest file size or expected page count is invalid";
            return check;
        }
        const std::int64_t first_block =
            static_cast<std::int64_t>(e.segment_no) * kPgRelationSegmentBlocks;
        // Segment 32767 starts at block 32767 * 131072 = 4294836224, which leaves 131071 blocks
        // before 4294967295. A full segment of 131072 pages is therefore refused there, while
        // 131071 pages pass.
        if (e.segment_no > 32767 || kPgInvalidBlockNumber - first_block < e.expected_pages) {
            check.reason = "manifest reaches PostgreSQL InvalidBlockNumber";
            return check;
        }
        // The first segment with fewer than a full segment's pages ends the relation; only
        // empty segments may follow it.
        if (past_end && e.expected_pages != 0) {
            check.reason = "a non-zero segment appears after the active EOF segment";
            return check;
        }
        // Set after the test above, so the short segment itself is accepted. Pages 131072, 500, 0
        // pass; 131072, 500, 1 fail at the third segment.
        if (e.expected_pages < kPgRelationSegmentBlocks) past_end = true;
        if (!relation_manifest_entry_is_proven(e)) {
            check.reason = "manifest proof or materialization status is incomplete";
            return check;
        }
        check.total_pages += e.expected_pages;
    }
    check.ok = true;
    return check;
}

// Prefix "ZeDIZ.direct.", time 5 and index 2 give "ZeDIZ.direct.5.2". The index keeps sources
// apart that are named with the same time.
std::string manifest_generation_name(std::string_view prefix, std::int64_t unix_time_100ns,
                                     std::size_t source_index) {
    std::string name(prefix);
    name += std::to_string(unix_time_100ns);
    name += '.';
    name += std::to_string(source_index);
    return name;
}

std::string manifest_source_identity(std::string_view kind, const std::string& folder_path,
                                     const std::string& folder_identity_text) {
    std::string identity(kind);
    identity += ':';
    identity += normalize_utf8_path(folder_path);
    identity += '#';
    identity += folder_identity_text;
    return identity;
}

}  // namespace zediz::internal
