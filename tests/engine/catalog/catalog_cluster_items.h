#pragma once
// The catalog tuples of a fixture cluster as stored: every normal item of every block of a
// relation's main fork, read from the stopped cluster's bytes at the line pointers that
// pageinspect reported (oracle heap_items.tsv), and the server's rows keyed by ctid.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/pg16_fixtures.h"

namespace zediz::testing {

struct StoredItem {
    std::string path;  // relative to the data folder
    std::uint64_t block = 0;
    std::uint32_t lp = 0;
    std::string bytes;
    std::string ctid() const {
        return "(" + std::to_string(block) + "," + std::to_string(lp) + ")";
    }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }
};

inline std::filesystem::path oracle_dir(const std::string& cluster) {
    return pg16_cluster(cluster) / "oracle";
}

// Database oids of the cluster's databases.tsv.
inline std::vector<std::uint32_t> cluster_databases(const std::string& cluster) {
    std::vector<std::uint32_t> out;
    for (const TsvRow& row : read_tsv(oracle_dir(cluster) / "databases.tsv")) {
        out.push_back(static_cast<std::uint32_t>(std::stoul(*row.at(0))));
    }
    return out;
}

// Relation oid -> file path of one database (relations.tsv).
inline std::map<std::uint32_t, std::string> relation_paths(const std::string& cluster,
                                                           std::uint32_t database) {
    std::map<std::uint32_t, std::string> out;
    for (const TsvRow& row :
         read_tsv(oracle_dir(cluster) / std::to_string(database) / "relations.tsv")) {
        out[static_cast<std::uint32_t>(std::stoul(*row.at(0)))] = *row.at(6);
    }
    return out;
}

// Every normal item of the heaps of one database, keyed by file path.
inline std::map<std::string, std::vector<StoredItem>> stored_items(const std::string& cluster,
                                                                   std::uint32_t database) {
    std::map<std::string, std::vector<StoredItem>> out;
    std::map<std::string, std::string> files;
    for (const TsvRow& r :
         read_tsv(oracle_dir(cluster) / std::to_string(database) / "heap_items.tsv")) {
        if (std::stoul(*r.at(4)) != 1) continue;
        const std::string& path = *r.at(0);
        auto it = files.find(path);
        if (it == files.end()) {
            std::ifstream in(pg16_data(cluster) / path, std::ios::binary);
            it = files.emplace(path, std::string(std::istreambuf_iterator<char>(in), {})).first;
        }
        StoredItem item;
        item.path = path;
        item.block = std::stoull(*r.at(1));
        item.lp = static_cast<std::uint32_t>(std::stoul(*r.at(2)));
        const std::uint64_t off = item.block * 8192 + std::stoull(*r.at(3));
        const std::uint64_t len = std::stoull(*r.at(5));
        if (off + len <= it->second.size()) item.bytes = it->second.substr(off, len);
        out[path].push_back(std::move(item));
    }
    return out;
}

// ctid -> the other fields of a catalog_*.tsv oracle row.
inline std::map<std::string, std::vector<std::string>> rows_by_ctid(
    const std::filesystem::path& file) {
    std::map<std::string, std::vector<std::string>> out;
    for (const TsvRow& row : read_tsv(file)) {
        std::vector<std::string> fields;
        for (std::size_t i = 1; i < row.size(); ++i) fields.push_back(row[i].value_or(""));
        out[*row.at(0)] = std::move(fields);
    }
    return out;
}

}  // namespace zediz::testing
