#pragma once
// Helpers for work-store tests: the sqlite3 command-line tool as an independent reader and
// writer of task.db files.

#include <string>

namespace zediz::testing {

// Runs `sql` on the database file with Debian's sqlite3 CLI (separator "|"); its standard
// output. The exit code is written to *exit_code when given.
std::string sqlite_cli(const std::string& db_path, const std::string& sql,
                       int* exit_code = nullptr);

// The schema of a task.db file as read by the CLI, rendered in the block form of
// tests/engine/workstore/expected_schema.txt (blocks sorted by their first line).
std::string schema_listing(const std::string& db_path);

// The same form parsed from a hand-written listing file (comments and blank lines dropped).
std::string normalized_listing_file(const std::string& listing_path);

}  // namespace zediz::testing

namespace zediz::testing {

// SHA-256 of the bytes as computed by `printf ... | sha256sum` (every byte passed as an octal
// escape), independent of the engine's own hashing.
std::string sha256sum_of_bytes(const std::string& bytes);

}  // namespace zediz::testing
