/*
 * Locates the fixture clusters below the fixture root and turns their files into values: metadata
 * pairs, rows of optional strings, 64-bit LSNs and raw bytes. The file readers build on plain
 * paths, so the other helpers join a name from pg16_cluster with the file they want. An unreadable
 * file is recorded as a gtest failure that doesn't abort, and the reader still returns an empty
 * value, so the caller runs on and must cope with emptiness.
 */
#include "support/pg16_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace zediz::testing {

std::filesystem::path pg16_cluster(std::string_view name) {
    return fixture_root() / "pg16" / std::string(name);
}

std::filesystem::path pg16_data(std::string_view name) { return pg16_cluster(name) / "data"; }

std::vector<std::string> pg16_cluster_names() {
    // From the scripts, not the build tree: test discovery runs before the clusters exist.
    std::vector<std::string> names;
    // With the error_code overload a missing scripts folder gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(source_root() / "tests" / "fixtures" / "pg16", ec)) {
        if (entry.path().extension() == ".sql") {
            names.push_back(entry.path().stem().string());
        }
    }
    // Directory iteration has no defined order, and sorting keeps the list the same from run to
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> pg16_meta(std::string_view name) {
    std::map<std::string, std::string> meta;
    std::ifstream in(pg16_cluster(name) / "meta.env");
    EXPECT_TRUE(in.good()) << "no meta.env for cluster " << name;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=' only, so "a=b=c" stores "b=c" under "a"; lines without '=' are
        // skipped and a repeated key keeps its last value.
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            meta[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return meta;
}

namespace {

std::string unescape_copy_field(std::string_view field) {
    if (field.find('\\') == std::string_view::npos) return std::string(field);
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash that ends the field has nothing to escape and is kept as it is.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char c = field[++i];
        switch (c) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        // Any other escaped character stands for itself, which is how a doubled backslash becomes
        // a single one.
        default: out += c; break;
        }
    }
    return out;
}

}  // namespace

std::vector<TsvRow> read_tsv(const std::filesystem::path& path) {
    std::vector<TsvRow> rows;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot read oracle file " << path;
        return rows;
    }
    std::string line;
    while (std::getline(in, line)) {
        TsvRow row;
        std::size_t start = 0;
        while (true) {
            // COPY writes a tab inside a value as backslash-t, so a raw tab can only be a
            // separator and splitting may come before unescaping.
            const auto tab = line.find('\t', start);
            const std::string_view field =
                std::string_view(line).substr(start, tab == std::string::npos ? std::string::npos
                                                                              : tab - start);
            // NULL has to be recognised on the raw field: after unescaping, the NULL mark would
            // read "N", and a real value of backslash and N would look like the mark.
            if (field == "\\N") {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(unescape_copy_field(field));
            }
            // The field is stored before this test, so a line ending in a tab yields a last empty
            // field and a blank line yields a row with one empty field.
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Both halves are hexadecimal and the first is the upper 32 bits: "1/10" gives 0x100000010. Text
// that isn't hexadecimal makes stoull throw.
std::uint64_t parse_lsn(std::string_view text) {
    const auto slash = text.find('/');
    const std::uint64_t high = std::stoull(std::string(text.substr(0, slash)), nullptr, 16);
    const std::uint64_t low = std::stoull(std::string(text.substr(slash + 1)), nullptr, 16);
    return (high << 32) | low;
}

std::string read_binary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    if (!in) return {};
    // The stream was opened at its end, so the position is the file size; the seek back to 0 must
    // come before the read.
    const auto size = static_cast<std::size_t>(in.tellg());
    std::string bytes(size, '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(static_cast<std::size_t>(in.gcount()), size) << path;
    return bytes;
}

}  // namespace zediz::testing
