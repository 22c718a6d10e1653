/*
 * Gives tests a self-removing folder, a shell runner and small file helpers. run_command starts
 * external tools, and shell_quote turns a path into one word of the command line, as sha256sum_of
 * does. Output and exit status come back together, so a caller can check the status before it uses
 * the text.
 */
#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace zediz::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnholt_test_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // pattern then holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    // The error_code overloads report failures without throwing, because an exception must not
    // leave a destructor.
    std::error_code ec;
    // Copies are made read-only by the engine; the owner can still remove them from a
    // writable folder, but restore write bits on folders first so removal cannot stall.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the symlink test a link to a folder elsewhere
        // would have its target's permissions changed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit. A program the shell cannot find still
    // exits normally, with 127 rather than -1.
    result.exit_code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path fixture_root() { return VARNHOLT_FIXTURE_ROOT; }
std::filesystem::path source_root() { return VARNHOLT_SOURCE_ROOT; }

std::string sha256sum_of(const std::filesystem::path& path) {
    CommandResult r = run_command("sha256sum " + shell_quote(path.string()));
    if (r.exit_code != 0 || r.output.size() < 64) {
        return {};
    }
    return r.output.substr(0, 64);
}

}  // namespace zediz::testing
