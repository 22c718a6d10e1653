/*
 * Turns file names and paths into relation numbers by stripping parts from the right: segment,
 * then fork, then the remaining relfilenode. The path functions build on the name parser, and the
 * block function adds the offset arithmetic on top. Results are gathered in locals and copied out
 * once the last check has passed, which is how a refusal leaves the caller's outputs alone.
 */
#include "pgformat/relation_file_name.h"

#include "pgformat/pg_path_text.h"

namespace zediz::internal {

bool parse_oid_decimal(std::string_view text, std::uint32_t& oid) {
    // Requiring a first digit of 1-9 refuses zero and leading zeros, so each number has a single
    // accepted spelling.
    if (text.empty() || text[0] < '1' || text[0] > '9') {
        return false;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) {
            return false;  // stops before any overflow, however many digits follow
        }
    }
    oid = static_cast<std::uint32_t>(value);
    return true;
}

bool parse_relation_file_name(std::string_view name, RelationFileName& parsed) {
    if (name.empty()) {
        return false;
    }
    RelationFileName result;
    const auto dot = name.find('.');
    if (dot != std::string_view::npos) {
        const std::string_view suffix = name.substr(dot + 1);
        // The segment goes through the same parser as an oid, so "16384.0" is refused: segment 0
        // is written only by leaving the suffix out.
        if (suffix.find('.') != std::string_view::npos ||
            !parse_oid_decimal(suffix, result.segment)) {
            return false;
        }
        name = name.substr(0, dot);
    }
    struct ForkSuffix {
        std::string_view text;
        ForkNumber fork;
    };
    static constexpr ForkSuffix kSuffixes[] = {
        {"_fsm", ForkNumber::fsm}, {"_vm", ForkNumber::vm}, {"_init", ForkNumber::init}};
    for (const auto& suffix : kSuffixes) {
        // The strict size comparison keeps at least one character for the relfilenode.
        // "16384_fsm.2" has lost ".2" by now and becomes relfilenode 16384, fork fsm, segment 2.
        // Only one suffix is removed, so "16384_vm_fsm" still holds an underscore and is refused
        // below.
        if (suffix.text.size() < name.size() && name.ends_with(suffix.text)) {
            name.remove_suffix(suffix.text.size());
            result.fork = suffix.fork;
            break;
        }
    }
    if (name.find('_') != std::string_view::npos ||
        !parse_oid_decimal(name, result.relfilenode)) {
        return false;
    }
    parsed = result;
    return true;
}

bool parse_relation_file_path(std::string_view utf8_path, std::uint32_t& database_oid,
                              RelationFileName& parsed) {
    std::filesystem::path path;
    if (!pg_path_from_utf8(utf8_path, path)) {
        return false;
    }
    // Resolves "." and ".." as text before the elements are compared: "base/5/../6/16384" is read
    // as database 6. A trailing slash leaves an empty file name, which the name parser refuses.
    path = path.lexically_normal();
    const std::filesystem::path parent = path.parent_path();
    if (pg_path_to_utf8(parent.parent_path().filename()) != "base") {
        return false;
    }
    std::uint32_t database = 0;
    RelationFileName name;
    if (!parse_oid_decimal(pg_path_to_utf8(parent.filename()), database) ||
        !parse_relation_file_name(pg_path_to_utf8(path.filename()), name)) {
        return false;
    }
    database_oid = database;
    parsed = name;
    return true;
}

bool relation_ids_from_path(std::string_view utf8_path, std::uint32_t& database_oid,
                            std::uint32_t& relfilenode) {
    std::uint32_t database = 0;
    RelationFileName name;
    if (!parse_relation_file_path(utf8_path, database, name)) {
        return false;
    }
    database_oid = database;
    relfilenode = name.relfilenode;
    return true;
}

bool relation_block_at_offset(std::string_view utf8_path, std::int64_t offset,
                              std::uint32_t& database_oid, std::uint32_t& relfilenode,
                              std::uint32_t& block_number) {
    if (offset < 0 || offset % kBlockSize != 0 || offset / kBlockSize >= kRelationSegmentBlocks) {
        return false;
    }
    std::uint32_t database = 0;
    RelationFileName name;
    if (!parse_relation_file_path(utf8_path, database, name) || name.fork != ForkNumber::main) {
        return false;
    }
    // The product is taken in 64 bits so that a large segment number cannot wrap to a low block.
    // Segment 32767 with the last page of the file gives 4294967295, which is refused as the
    // invalid block number; the page before it is the highest one accepted.
    const std::uint64_t block = static_cast<std::uint64_t>(name.segment) * kRelationSegmentBlocks +
                                static_cast<std::uint64_t>(offset / kBlockSize);
    if (block >= kInvalidBlockNumber) {
        return false;
    }
    database_oid = database;
    relfilenode = name.relfilenode;
    block_number = static_cast<std::uint32_t>(block);
    return true;
}

// No name accepted here can also pass parse_relation_file_name, which needs a leading digit. False
// does not prove a relation file, though: an unknown name fails both tests.
bool is_non_relation_file_name(std::string_view name) {
    if (name == "PG_VERSION" || name == "pg_filenode.map" || name == "pg_internal.init" ||
        name == "pg_control") {
        return true;
    }
    // The engine's own temporary files and PostgreSQL's (files and their folder pgsql_tmp).
    if (name.starts_with("zediz_tmp") || name.starts_with("pgsql_tmp")) {
        return true;
    }
    // Temporary relations: t<backend number>_<relfilenode>[...].
    return name.size() >= 3 && name[0] == 't' && name[1] >= '0' && name[1] <= '9';
}

}  // namespace zediz::internal
