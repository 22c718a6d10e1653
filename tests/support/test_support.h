#pragma once
// Helpers shared by the engine tests: real temporary folders, shell commands whose output is
// the oracle (sha256sum, stat, sqlite3), and the locations of generated fixtures.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zediz::testing {

// A fresh folder under the system temp folder, removed with everything below it when the
// object goes away. Its path is canonical (no symlinks), so containment tests start clean.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int exit_code = -1;  // -1 when the command could not be run or was killed
    std::string output;  // standard output only
};

// Runs `command` through /bin/sh and collects its standard output.
CommandResult run_command(const std::string& command);

// Quotes text for /bin/sh so it is passed as one literal word.
std::string shell_quote(std::string_view text);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Root of the generated fixtures in the build tree (PostgreSQL clusters, disk images).
std::filesystem::path fixture_root();
// Root of the source checkout (for committed hand-built fixtures).
std::filesystem::path source_root();

// sha256sum's digest of a file, lower-case hex; empty on failure.
std::string sha256sum_of(const std::filesystem::path& path);

}  // namespace zediz::testing
