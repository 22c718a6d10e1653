#pragma once
// Reads the live rows of a fixture table straight from its heap file, with the engine's datum
// decoder, the way the row recovery does: the oracle's line pointers give the tuples, the
// null bitmap the NULLs, and each column is aligned by its attalign (a varlena whose first
// byte is not zero is a short one and is not aligned). Test-only; the engine's own row
// recovery is a separate component.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zediz::testing {

struct FixtureColumn {
    std::string name;
    std::uint32_t type_oid = 0;
    std::int32_t attlen = 0;
    std::int32_t atttypmod = -1;
    char attalign = 'c';
    std::string format_type;  // the server's format_type() of the column
};

struct DecodedRow {
    std::string ctid;  // "(block,item)"
    std::vector<std::optional<std::string>> values;
    bool decoded = false;       // every column decoded
    bool toast_failed = false;  // the recovery context was marked failed
    std::string toast_message;
};

// Columns of every table of the cluster's columns.tsv oracle (relname, attnum, attname,
// atttypid, attlen, atttypmod, attalign, format_type).
std::vector<FixtureColumn> fixture_columns(const std::filesystem::path& columns_tsv,
                                           const std::string& relname);

// Every normal line pointer of the relation's main fork, decoded. database is the name in
// databases.tsv.
std::vector<DecodedRow> decode_fixture_table(const std::string& cluster, const std::string& database,
                                             const std::string& relname,
                                             const std::vector<FixtureColumn>& columns);

}  // namespace zediz::testing
