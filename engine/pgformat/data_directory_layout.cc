/*
 * Maps paths inside a PostgreSQL data directory to what they belong to: a relation map path to its
 * tablespace and database, and a user's selected paths to the base and global directories around
 * them. The two listing functions share one flow: each selected text is normalised without
 * touching the disk, its shape suggests candidate directories, and add_existing_directory keeps
 * those that exist and are new. Results therefore stay in order of first discovery.
 */
#include "pgformat/data_directory_layout.h"

#include <system_error>

#include "pgformat/pg_path_text.h"
#include "pgformat/relation_file_name.h"

namespace zediz::internal {
namespace {

constexpr std::string_view kGlobalRelmap = "global/pg_filenode.map";
constexpr std::string_view kBasePrefix = "base/";
constexpr std::string_view kRelmapSuffix = "/pg_filenode.map";

// The normal form of a selected text as a path; false when the text is empty or unusable.
bool normal_selected_path(const std::string& text, std::filesystem::path& path) {
    if (text.empty() || !pg_path_from_utf8(text, path)) {
        return false;
    }
    path = path.lexically_normal();
    return true;
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_regular_file_no_throw(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool is_directory_no_throw(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

// The outputs are written only on success; a rejected path leaves the caller's values untouched.
bool relmap_scope_from_path(std::string_view relative_path, std::uint32_t& tablespace_oid,
                            std::uint32_t& database_oid) {
    if (relative_path == kGlobalRelmap) {
        tablespace_oid = kGlobalTablespaceOid;
        database_oid = 0;
        return true;
    }
    // The strict length test guarantees a non-empty middle and keeps the subtraction below from
    // wrapping. "base/pg_filenode.map" (20 characters) passes both affix tests by sharing one
    // slash, but 20 <= 5 + 16 rejects it.
    if (relative_path.size() <= kBasePrefix.size() + kRelmapSuffix.size() ||
        !relative_path.starts_with(kBasePrefix) || !relative_path.ends_with(kRelmapSuffix)) {
        return false;
    }
    const std::string_view middle = relative_path.substr(
        kBasePrefix.size(), relative_path.size() - kBasePrefix.size() - kRelmapSuffix.size());
    std::uint32_t database = 0;
    if (!parse_oid_decimal(middle, database)) {
        return false;
    }
    tablespace_oid = kDefaultTablespaceOid;
    database_oid = database;
    return true;
}

void add_existing_directory(DirectoryList& list, const std::filesystem::path& path) {
    if (!is_directory_no_throw(path)) {
        return;
    }
    std::string text = pg_path_to_utf8(path.lexically_normal());
    // Duplicates are judged by normalised text, so two links to one directory stay separate
    // entries.
    if (text.empty() || !list.seen.insert(text).second) {
        return;
    }
    list.paths.push_back(std::move(text));
}

std::vector<std::string> list_base_directories(const std::vector<std::string>& selected) {
    DirectoryList list;
    for (const std::string& text : selected) {
        std::filesystem::path p;
        if (!normal_selected_path(text, p)) {
            continue;
        }
        std::uint32_t database = 0;
        RelationFileName name;
        if (parse_relation_file_path(text, database, name)) {
            // Two levels up from the file: /data/base/5/1259 gives /data/base.
            add_existing_directory(list, p.parent_path().parent_path());
        }
        if (p.filename() == "base") {
            add_existing_directory(list, p);
            continue;
        }
        std::uint32_t oid = 0;
        // A selected database directory, such as /data/base/5, leads to its parent.
        if (p.parent_path().filename() == "base" &&
            parse_oid_decimal(pg_path_to_utf8(p.filename()), oid)) {
            add_existing_directory(list, p.parent_path());
        }
        // Covers a selection that is the data directory itself.
        add_existing_directory(list, p / "base");
        if (!is_directory_no_throw(p) && is_regular_file_no_throw(p)) {
            add_existing_directory(list, p.parent_path() / "base");
        }
    }
    return list.paths;
}

std::vector<std::string> list_global_directories(const std::vector<std::string>& selected) {
    DirectoryList list;
    for (const std::string& text : selected) {
        std::filesystem::path p;
        if (!normal_selected_path(text, p)) {
            continue;
        }
        if (p.filename() == "global") {
            add_existing_directory(list, p);
            continue;
        }
        add_existing_directory(list, p / "global");
        std::uint32_t database = 0;
        RelationFileName name;
        if (parse_relation_file_path(text, database, name)) {
            add_existing_directory(list, p.parent_path().parent_path().parent_path() / "global");
        }
        if (!is_directory_no_throw(p) && is_regular_file_no_throw(p)) {
            // Two levels up here, since the file is taken to lie inside a subdirectory:
            // /data/global/pg_control gives /data/global.
            add_existing_directory(list, p.parent_path().parent_path() / "global");
        }
    }
    return list.paths;
}

}  // namespace zediz::internal
