// Roots, walk and classification of base/ fragments.
//
// Every status here is taken without following links (symlink_status): a link is never a
// root, never walked into and never classified, so the ingest reads only real files below
// the folders the user chose.

#include "manifest/base_fragment_discovery.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "foundation/sha256.h"
#include "manifest/native_file_identity.h"
#include "pgformat/heap_page.h"
#include "pgformat/relation_file_name.h"
#include "sources/path_reads.h"

namespace zediz::internal {

namespace fs = std::filesystem;

// Works on the text alone and never touches the disk, so links stay unresolved and the path need
// not exist. This text is the key for duplicates, so one spelling per path matters:
// "/pg/x/../base/" becomes "/pg/base".
std::string fragment_normal_text(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // After a trailing separator the normal form has an empty last part, which would make
    // filename() empty; stepping to the parent drops the separator. A bare root such as "/" is
    // left as it is.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal.string();
}

std::error_code entry_status_error(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing entry can be reported as type not_found without an error, so it is turned into an
    // error code here and callers have one value to test. A dangling link still exists as an entry
    // and gives no error.
    if (!ec && status.type() == fs::file_type::not_found) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return ec;
}

std::string fragment_leaf_name(const fs::path& path) {
    // Normalising first makes "/pg/base/" answer "base" instead of an empty name.
    fs::path normal = fs::path(fragment_normal_text(path));
    return normal.filename().string();
}

namespace {

// A link to a folder answers false, because its own type is symlink; so does a path whose status
// cannot be read.
bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && fs::is_directory(status);
}

// Only whether the name parses as an OID counts here; the value is dropped.
bool passes_oid(const std::string& name) {
    std::uint32_t oid = 0;
    return parse_oid_decimal(name, oid);
}

// Status of a directory entry met during the walk: a vanished entry answers false, any other
// error is raised so the ingest does not continue on a half-read folder.
bool entry_status(const fs::directory_entry& entry, fs::file_status& status) {
    std::error_code ec;
    status = entry.symlink_status(ec);
    // If a vanished entry comes back as type not_found without an error, this still answers true;
    // the callers' test for a regular file or a folder then rejects it.
    if (!ec) return true;
    if (ec == std::errc::no_such_file_or_directory) return false;
    throw fs::filesystem_error("fragment walk status failed", entry.path(), ec);
}

// Looks at one level only and does not descend into subfolders.
void classify_regular_entries(FragmentWalkState& state, const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened is skipped without a report, whereas an error in the middle
    // of the listing is raised.
    if (ec) return;
    for (; it != fs::directory_iterator(); ++it) {  // advancing raises on error
        fs::file_status status;
        if (entry_status(*it, status) && fs::is_regular_file(status)) {
            classify_fragment_file(state, it->path());
        }
    }
}

// Needs file_size and total_pages to be set already, since both steer the reading. It adds the
// count of valid heap pages and the digest of the whole file.
void fill_observation_content(const fs::path& path, FragmentIngestObservation& observation) {
    const std::int64_t size = observation.file_size;
    // Beyond the cap, or below one page, the file is not opened, and the count and digest keep the
    // values they came with.
    if (size > kFragmentObservationReadCap || size < kFragmentPageBytes) return;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::vector<char> page(static_cast<std::size_t>(kFragmentPageBytes));
        for (std::int64_t i = 0; i < observation.total_pages; ++i) {
            // A short read, for example because the file shrank since it was measured, ends the
            // count but keeps the pages found so far.
            if (!in.read(page.data(), kFragmentPageBytes) || in.gcount() != kFragmentPageBytes) {
                break;
            }
            if (is_valid_heap_page(reinterpret_cast<const std::uint8_t*>(page.data()),
                                   page.size())) {
                ++observation.valid_page_count;
            }
        }
    }
    std::string digest;
    std::uint64_t hashed = 0;
    // The digest is kept only if exactly the measured number of bytes was hashed; otherwise digest
    // and file_size would describe different states of the file.
    if (sha256_of_path(path, digest, hashed) && hashed == static_cast<std::uint64_t>(size)) {
        observation.content_sha256 = digest;
    }
}

}  // namespace

// Adds the folder if its resolved path is a directory named "base" whose native identity can be
// read, and otherwise leaves the list unchanged without a message.
void add_fragment_root(FragmentRootList& list, const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec || canonical.empty()) return;
    const fs::file_status status = fs::symlink_status(canonical, ec);
    if (ec || !fs::is_directory(status)) return;
    // The name is tested after links are resolved, so a link called "base" counts only if its
    // target is itself called "base".
    if (canonical.filename().string() != "base") return;
    NativeFileIdentity identity;
    if (!native_identity_of_path(canonical, identity) || identity.identity_text.empty() ||
        !identity.is_directory) {
        return;
    }
    // insert reports true only for a text not seen before, so several inputs leading to one folder
    // add one root, and the roots stay in the order of discovery.
    if (list.seen.insert(fragment_normal_text(canonical)).second) {
        list.roots.push_back(canonical);
    }
}

// Maps each chosen path to the base/ folder it belongs to. With a cluster at /pg, the inputs /pg,
// /pg/base, /pg/base/5 and the relation file /pg/base/5/16384 all lead to the one root /pg/base.
// Inputs that do not exist or fit none of these forms are passed over.
std::vector<fs::path> find_fragment_roots(const std::vector<std::string>& paths) {
    FragmentRootList list;
    for (const std::string& text : paths) {
        // System calls end a path at the first NUL, so such a text would name a different file
        // than the string says.
        if (text.empty() || text.find('\0') != std::string::npos) continue;
        std::error_code ec;
        const fs::path canonical = fs::canonical(fs::path(text), ec);
        if (ec || canonical.empty()) continue;
        const fs::file_status status = fs::symlink_status(canonical, ec);
        if (ec || fs::is_symlink(status)) continue;
        if (fs::is_regular_file(status)) {
            std::uint32_t database_oid = 0;
            RelationFileName parsed;
            if (parse_relation_file_path(canonical.string(), database_oid, parsed)) {
                // Two steps up: from the file to its database folder, then to base/.
                add_fragment_root(list, canonical.parent_path().parent_path());
            }
            continue;
        }
        if (!fs::is_directory(status)) continue;
        const std::string name = canonical.filename().string();
        if (name == "base") {
            add_fragment_root(list, canonical);
        } else if (canonical.parent_path().filename().string() == "base" && passes_oid(name)) {
            add_fragment_root(list, canonical.parent_path());
        } else {
            const fs::path child = canonical / "base";
            // This status follows a link; add_fragment_root then resolves the path and applies its
            // own tests to the real folder.
            const fs::file_status child_status = fs::status(child, ec);
            if (!ec && fs::is_directory(child_status)) add_fragment_root(list, child);
        }
    }
    return list.roots;
}

// Entries of list_b are opened as base/ folders: only subfolders named by an OID are entered, and
// only one level deep. Entries of list_a may be a relation file, a base/ folder or a database
// folder, and folders are walked to full depth. Results are appended to the caller's vectors; a
// null observations pointer turns off the record of unrecognised files.
void walk_fragment_roots(const std::vector<std::string>& list_a,
                         const std::vector<std::string>& list_b, const std::string& generation,
                         std::vector<RelationFileCandidate>& candidates,
                         std::vector<FragmentIngestObservation>* observations) {
    // One state serves both loops, so a file reached through both lists is classified once. It is
    // local, so a second call would append the same files again.
    FragmentWalkState state;
    state.generation = generation;
    state.candidates = &candidates;
    state.observations = observations;

    for (const std::string& text : list_b) {
        if (text.find('\0') != std::string::npos) continue;
        const fs::path folder(text);
        // An empty text ends here too, since an empty path has no folder status.
        if (!is_real_folder(folder)) continue;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); ++it) {
            fs::file_status status;
            if (!entry_status(*it, status) || !fs::is_directory(status)) continue;
            if (!passes_oid(it->path().filename().string())) continue;
            classify_regular_entries(state, it->path());
        }
    }

    for (const std::string& text : list_a) {
        if (text.empty() || text.find('\0') != std::string::npos) continue;
        const fs::path normal(fragment_normal_text(fs::path(text)));
        std::uint32_t database_oid = 0;
        std::uint32_t relfilenode = 0;
        // The parsed ids are not used; a match only tells that the path has the form of a relation
        // file. Whether it exists and is a regular file is checked in classify_fragment_file.
        if (relation_ids_from_path(normal.string(), database_oid, relfilenode)) {
            classify_fragment_file(state, normal);
            continue;
        }
        if (!is_real_folder(normal)) continue;
        const std::string name = normal.filename().string();
        const bool base_folder = name == "base";
        const bool database_folder =
            normal.parent_path().filename().string() == "base" && passes_oid(name);
        // Any other folder is ignored, even if a base/ lies below it; this walk does not search
        // for one.
        if (!base_folder && !database_folder) continue;
        std::error_code ec;
        // Subfolders without read permission are skipped, and links to folders are not followed by
        // default. Unlike the list_b loop, this walk also enters base/global, whose files end up
        // as observations.
        fs::recursive_directory_iterator it(
            normal, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (; it != fs::recursive_directory_iterator(); ++it) {
            fs::file_status status;
            if (entry_status(*it, status) && fs::is_regular_file(status)) {
                classify_fragment_file(state, it->path());
            }
        }
    }
}

// Each new file gives one candidate if its path names a relation file, one observation if it is
// another file directly inside base/<oid> or base/global, or nothing.
void classify_fragment_file(FragmentWalkState& state, const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return;
    const std::string text = fragment_normal_text(path);
    // The path is marked before the outcome is known, so a file that gives nothing is not examined
    // again either.
    if (!state.classified.insert(text).second) return;

    RelationFileManifestEntry entry;
    if (classify_direct_relation_file(path, state.generation, entry)) {
        if (state.candidates != nullptr) {
            RelationFileCandidate candidate;
            candidate.source_path = text;
            candidate.file_size = entry.file_size;
            candidate.entry = std::move(entry);
            state.candidates->push_back(std::move(candidate));
        }
        return;
    }
    // Without a receiver the costly part, reading and hashing the file, is left out.
    if (state.observations == nullptr) return;
    const fs::path normal(text);
    const std::string name = normal.filename().string();
    const std::string parent = normal.parent_path().filename().string();
    const bool base_level = normal.parent_path().parent_path().filename().string() == "base";
    // A "global" folder inside base/ is no database folder and no cluster's global/: none of
    // its files (relation map included) is taken, and each is recorded as an ignored name so
    // it does not vanish from the ingest's account.
    const bool global_in_base = base_level && parent == "global";
    // Outside base/global a relation map is known by its name and is left out of the observations.
    if (!global_in_base && name == "pg_filenode.map") return;
    if (!base_level || (!global_in_base && !passes_oid(parent))) return;

    FragmentIngestObservation observation;
    std::uint32_t database_oid = 0;
    if (!global_in_base) parse_oid_decimal(parent, database_oid);
    observation.database_oid = database_oid;
    // The name gave no relation, so number 0 and fork -1 stand for "none".
    observation.relation_number = 0;
    observation.fork = -1;
    observation.relative_path = "base/" + parent + "/" + name;
    observation.file_size = path_byte_size(text);
    if (observation.file_size < 0) return;
    // Whole pages only: a file of two and a half pages counts as two. The rest still goes into the
    // digest.
    observation.total_pages = observation.file_size / kFragmentPageBytes;
    fill_observation_content(normal, observation);
    // Valid pages under a name that is no relation file are data nobody can assign yet, so they
    // get their own category. Files in base/global stay ignored names whatever they hold.
    observation.category = observation.valid_page_count > 0 && !global_in_base
                               ? "valid_page_unattributed"
                               : "ignored_name";
    // Above the cap the pages were not checked, and the longer reason keeps such a file apart from
    // one that was read and had no valid page.
    observation.reason = observation.file_size <= kFragmentObservationReadCap
                             ? "non_canonical_relation_filename"
                             : "non_canonical_relation_filename_validation_capped";
    state.observations->push_back(std::move(observation));
}

// Decides by the last three parts of the path. /pg/base/5/16384.1 gives data directory /pg,
// database 5, relation 16384, segment 1 and the relative path "base/5/16384.1". The entry is
// written only on success, so a false answer leaves the caller's value untouched.
bool classify_direct_relation_file(const fs::path& path, const std::string& generation,
                                   RelationFileManifestEntry& entry) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const fs::path normal(fragment_normal_text(path));
    const std::string text = normal.string();
    const std::string name = normal.filename().string();
    const std::string parent = normal.parent_path().filename().string();
    const std::string grandparent = normal.parent_path().parent_path().filename().string();

    fs::path data_directory;
    std::uint32_t tablespace_oid = 0;
    std::uint32_t database_oid = 0;
    RelationFileName parsed;
    std::string relative_path;
    if (grandparent == "base" && parse_relation_file_path(text, database_oid, parsed)) {
        data_directory = normal.parent_path().parent_path().parent_path();
        tablespace_oid = kDefaultTablespaceOid;
        relative_path = "base/" + parent + "/" + name;
    } else if (parent == "global" && grandparent != "base" &&
               parse_relation_file_name(name, parsed)) {
        // A "global" folder inside base/ is not a cluster's global/: its files are not
        // global relation files.
        data_directory = normal.parent_path().parent_path();
        tablespace_oid = kGlobalTablespaceOid;
        // Relations in global/ are shared by all databases of a cluster, so they carry database
        // OID 0.
        database_oid = 0;
        relative_path = "global/" + name;
    } else {
        return false;
    }
    const std::int64_t size = path_byte_size(text);
    if (size < 0) return false;

    RelationFileManifestEntry filled;
    filled.proof_kind = "direct_file";
    filled.source_generation = generation;
    filled.materialization_generation = generation;
    // Built from the data directory, so files of one cluster share it, and
    // validate_fragment_segments refuses a group that mixes two directories.
    filled.source_identity = "direct:" + fragment_normal_text(data_directory);
    filled.tablespace_oid = tablespace_oid;
    filled.database_oid = database_oid;
    filled.relation_number = parsed.relfilenode;
    filled.fork = static_cast<std::int32_t>(parsed.fork);
    filled.segment_no = parsed.segment;
    filled.relative_path = relative_path;
    filled.file_size = size;
    // -1 marks a size that is not a whole number of pages; validate_fragment_segments later
    // rejects such a segment, while the file itself remains a candidate.
    filled.expected_pages = size % kFragmentPageBytes == 0 ? size / kFragmentPageBytes : -1;
    filled.materialization_status = "source_complete";
    entry = std::move(filled);
    return true;
}

// Numbers are compared as numbers, so segment 10 comes after segment 2, which a comparison of file
// names would reverse. The path decides last and gives copies of the same segment a fixed order.
bool fragment_candidate_less(const RelationFileCandidate& a, const RelationFileCandidate& b) {
    const RelationFileManifestEntry& x = a.entry;
    const RelationFileManifestEntry& y = b.entry;
    if (x.database_oid != y.database_oid) return x.database_oid < y.database_oid;
    if (x.relation_number != y.relation_number) return x.relation_number < y.relation_number;
    if (x.fork != y.fork) return x.fork < y.fork;
    if (x.segment_no != y.segment_no) return x.segment_no < y.segment_no;
    return a.source_path < b.source_path;  // std::string compares bytes, a prefix first
}

std::vector<std::vector<RelationFileCandidate>> group_fragment_candidates(
    std::vector<RelationFileCandidate> candidates) {
    // Grouping compares each candidate only with the newest group, so it relies on this order.
    std::stable_sort(candidates.begin(), candidates.end(), fragment_candidate_less);
    std::vector<std::vector<RelationFileCandidate>> groups;
    for (RelationFileCandidate& candidate : candidates) {
        const RelationFileManifestEntry& e = candidate.entry;
        bool same = false;
        if (!groups.empty()) {
            const RelationFileManifestEntry& r = groups.back().front().entry;
            same = e.source_identity == r.source_identity && e.tablespace_oid == r.tablespace_oid &&
                   e.database_oid == r.database_oid && e.relation_number == r.relation_number &&
                   e.fork == r.fork;
        }
        if (!same) groups.emplace_back();
        // The candidate is moved out here, so e, which refers into it, must not be read after this
        // line.
        groups.back().push_back(std::move(candidate));
    }
    return groups;
}

// Accepts a group only if its segments run 0, 1, 2 and so on without a gap, every one but the last
// is full, and all come from the same source and generation. The first failure in segment order
// supplies the reason; total_pages is set only on success.
ManifestSegmentCheck validate_fragment_segments(const std::vector<RelationFileCandidate>& group) {
    ManifestSegmentCheck check;
    if (group.empty()) {
        check.reason = "relation source files are missing";
        return check;
    }
    // Sorting pointers leaves the caller's group in its own order and copies no entries.
    std::vector<const RelationFileCandidate*> ordered;
    for (const RelationFileCandidate& candidate : group) ordered.push_back(&candidate);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const RelationFileCandidate* a, const RelationFileCandidate* b) {
                         if (a->entry.segment_no != b->entry.segment_no) {
                             return a->entry.segment_no < b->entry.segment_no;
                         }
                         return a->source_path < b->source_path;
                     });
    const RelationFileManifestEntry& reference = ordered.front()->entry;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const RelationFileManifestEntry& e = ordered[i]->entry;
        if (e.source_generation != reference.source_generation ||
            e.source_identity != reference.source_identity ||
            e.materialization_generation != reference.materialization_generation ||
            e.tablespace_oid != reference.tablespace_oid ||
            e.database_oid != reference.database_oid ||
            e.relation_number != reference.relation_number || e.fork != reference.fork) {
            check.reason = "source locator or generation is inconsistent";
            return check;
        }
        // After sorting, the number must equal the position. Segments 0,2 fail at position 1, as
        // do 0,0, and a group starting with segment 1 fails at position 0.
        if (e.segment_no != i) {
            check.reason = "source segments are missing, duplicated, or non-contiguous";
            return check;
        }
        // The size stored in the candidate and the page count stored in the entry must agree. An
        // empty file with 0 pages passes, but the next test allows it only as the last segment.
        const std::int64_t size = ordered[i]->file_size;
        if (size < 0 || size % kFragmentPageBytes != 0 ||
            e.expected_pages != size / kFragmentPageBytes ||
            e.expected_pages > kFragmentSegmentPages) {
            check.reason = "source segment size or page count is invalid";
            return check;
        }
        if (i + 1 < ordered.size() && e.expected_pages != kFragmentSegmentPages) {
            check.reason = "a non-final source segment is not a full PostgreSQL segment";
            return check;
        }
        // Widened to 64 bits before multiplying, because the product can exceed 32 bits for a high
        // segment number.
        const std::int64_t first_block = static_cast<std::int64_t>(e.segment_no) *
                                         kFragmentSegmentPages;
        // Block 4294967295 is InvalidBlockNumber, so the last usable block is 4294967294. With
        // PostgreSQL's usual 131072 pages per segment, segment 32767 starts at block 4294836224
        // and may hold 131071 pages, one fewer than a full segment.
        if (e.segment_no > 32767 || 4294967295LL - first_block < e.expected_pages) {
            check.reason = "source segment reaches PostgreSQL InvalidBlockNumber";
            return check;
        }
        total += e.expected_pages;
    }
    check.ok = true;
    check.total_pages = total;
    return check;
}

// Puts the segment layout behind the reason as one line of text. Segments 0 and 2 of 8192 and
// 16384 bytes give "reason;segments=0:8192,2:16384;missing_segments=1", provided the list limit is
// above 2. An empty group gives an empty segment list and "none".
std::string relation_topology_text(const std::vector<RelationFileCandidate>& group,
                                   std::string_view reason) {
    std::vector<std::pair<std::uint32_t, std::int64_t>> pairs;
    for (const RelationFileCandidate& candidate : group) {
        pairs.emplace_back(candidate.entry.segment_no, candidate.file_size);
    }
    // Orders by segment number, then by size, so duplicates stand side by side and the last pair
    // holds the highest number.
    std::sort(pairs.begin(), pairs.end());
    std::string text(reason);
    text += ";segments=";
    for (std::size_t i = 0; i < pairs.size() && i < kTopologyListLimit; ++i) {
        if (i > 0) text += ",";
        text += std::to_string(pairs[i].first) + ":" + std::to_string(pairs[i].second);
    }
    if (pairs.size() > kTopologyListLimit) text += ",...";
    text += ";missing_segments=";
    std::string missing;
    if (!pairs.empty()) {
        // The search for gaps stops at the list limit, so one file with a huge segment number
        // cannot cause a huge loop or text. Gaps beyond that point are not listed, and "none"
        // speaks only for the range searched.
        const std::uint32_t last = std::min<std::uint32_t>(
            pairs.back().first, static_cast<std::uint32_t>(kTopologyListLimit - 1));
        for (std::uint32_t segment = 0; segment <= last; ++segment) {
            const bool present = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
                return p.first == segment;
            });
            if (present) continue;
            if (!missing.empty()) missing += ",";
            missing += std::to_string(segment);
        }
    }
    text += missing.empty() ? "none" : missing;
    return text;
}

// True only for a file of exactly the three bytes "16" and a line feed. "16" without the line
// feed, or with a carriage return before it, has another size and is refused before anything is
// read.
bool is_pg16_version_file(const fs::path& path) {
    NativeFileIdentity identity;
    if (!native_identity_of_path(path, identity) || identity.is_directory || identity.size != 3) {
        return false;
    }
    std::vector<std::uint8_t> bytes;
    // The length is tested again because the file may have changed since its identity was taken,
    // and the next line reads three elements.
    if (!read_path_range(path.string(), 0, 3, bytes) || bytes.size() != 3) return false;
    return bytes[0] == '1' && bytes[1] == '6' && bytes[2] == '\n';
}

}  // namespace zediz::internal
