#pragma once
// The round trip that judges recovered rows and the scripts written from them: each table's
// script is loaded by psql into a fresh database on a live server, then the server's own COPY
// text and format_type of the loaded table are handed back for comparison with the source's.
// Test-only; later row producers reuse it unchanged.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/recovered_row.h"
#include "support/pg16_server.h"

namespace zediz::testing {

// Creates database (UTF8, TEMPLATE template0) on the server; false with psql's output in
// *output on failure.
bool create_fresh_database(const Pg16Server& server, const std::string& database,
                           std::string* output = nullptr);

// Loads a script the way a user would: psql with client encoding LATIN1 (which a script that
// does not name its own encoding would be read in), stopping at the first error, all in one
// transaction. The call's exit code and output.
CommandResult load_sql_script(const Pg16Server& server, const std::string& database,
                              const std::filesystem::path& script);

struct RoundTripTable {
    internal::TableDescriptor descriptor;
    std::vector<internal::RecoveredRow> rows;
};

struct RoundTripOutcome {
    bool written = false;                   // write_table_sql_dump succeeded
    std::string write_error;                // its token otherwise
    std::uint64_t rows_left_out = 0;        // rows it left out for invalid text
    bool loaded = false;                    // psql loaded the script
    std::string load_output;                // psql's output when it did not
    std::vector<std::string> copy_lines;    // COPY text of the loaded table, sorted
    std::vector<std::string> format_types;  // format_type of each loaded column, in order
};

// Writes, loads and reads back every table into database (created fresh), in order.
std::vector<RoundTripOutcome> sql_round_trip(const Pg16Server& server, const std::string& database,
                                             const std::vector<RoundTripTable>& tables);

}  // namespace zediz::testing
