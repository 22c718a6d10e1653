#pragma once
// Names of PostgreSQL 16 relation files and the block a byte offset of one stands for.
//
// A relation file is named <relfilenode>[_<fork>][.<segment>] inside base/<database oid>/
// (default tablespace 1663) or global/ (tablespace 1664):
//
//   name part     | meaning
//   --------------|-----------------------------------------------------------
//   relfilenode   | decimal 1..4294967295, no sign, no leading zero
//   _fsm/_vm/_init| fork 1/2/3; no suffix is the main fork 0
//   .segment      | decimal 1..4294967295; no suffix is segment 0
//
// A segment holds 131072 blocks of 8192 bytes. Every function here is a pure function of its
// text arguments: it never touches the file system, never raises, and on a false result
// leaves the caller's outputs as they were. Safe to call from any thread.

#include <cstdint>
#include <string_view>

namespace zediz::internal {

inline constexpr std::uint32_t kBlockSize = 8192;
inline constexpr std::uint32_t kRelationSegmentBlocks = 131072;
inline constexpr std::uint32_t kInvalidBlockNumber = 0xFFFFFFFFu;
inline constexpr std::uint32_t kDefaultTablespaceOid = 1663;
inline constexpr std::uint32_t kGlobalTablespaceOid = 1664;

enum class ForkNumber : std::uint32_t { main = 0, fsm = 1, vm = 2, init = 3 };

struct RelationFileName {
    std::uint32_t relfilenode = 0;
    std::uint32_t segment = 0;
    ForkNumber fork = ForkNumber::main;

    friend bool operator==(const RelationFileName&, const RelationFileName&) = default;
};

// Strict decimal object id: 1..4294967295, digits only, first digit 1-9.
bool parse_oid_decimal(std::string_view text, std::uint32_t& oid);

// A bare file name (no directory part) of a relation file.
bool parse_relation_file_name(std::string_view name, RelationFileName& parsed);

// A path whose last three elements are "base", a database oid and a relation file name
// (after lexical normalisation). Paths under global/ are refused by design.
bool parse_relation_file_path(std::string_view utf8_path, std::uint32_t& database_oid,
                              RelationFileName& parsed);

// parse_relation_file_path, keeping only the database and the relfilenode (any fork/segment).
bool relation_ids_from_path(std::string_view utf8_path, std::uint32_t& database_oid,
                            std::uint32_t& relfilenode);

// The absolute block number of the page at `offset` of a main-fork segment file. Refuses a
// negative or unaligned offset, one past the segment's last block, any other fork, and a
// block number that would be InvalidBlockNumber or beyond.
bool relation_block_at_offset(std::string_view utf8_path, std::int64_t offset,
                              std::uint32_t& database_oid, std::uint32_t& relfilenode,
                              std::uint32_t& block_number);

// True for the names in a database directory that are not relation files: PG_VERSION,
// pg_filenode.map, pg_internal.init, pg_control, temporary files of the engine
// ("zediz_tmp...") and of PostgreSQL ("pgsql_tmp..."), and temporary relations
// ("t<digit>..."). Exact, case-sensitive.
bool is_non_relation_file_name(std::string_view name);

}  // namespace zediz::internal
