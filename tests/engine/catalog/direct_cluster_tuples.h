#pragma once
// Every heap tuple of chosen relations of a cluster ingested by the data-directory road, read
// through the leases of its proven pages, and the server's oracle rows of such a cluster.
// Header-only: shared by the plain and the concurrency test programs of this folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "manifest/filenode_page_record.h"
#include "manifest/verified_file.h"
#include "support/pg16_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::testing {

using TupleKey = std::tuple<std::string, std::uint32_t, std::uint16_t>;  // relation, block, lp

struct DirectTuple {
    const internal::FilenodePageRecord* page;
    std::uint32_t relation_pages;
    std::uint16_t line_pointer;
    const std::uint8_t* bytes;
    std::uint32_t length;
};

// Relations by (database oid, relfilenode) -> name; shared catalogs are under database 0.
using RelationNames = std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>;

// Relations of database `db` in the oracle's relations.tsv: the user tables (schema public,
// kind r) when `names` is empty, else the named ones (a global/ path is shared: database 0).
inline RelationNames oracle_relations(const std::filesystem::path& oracle, std::uint32_t db,
                                      const std::set<std::string>& names = {}) {
    RelationNames out;
    for (const auto& row : read_tsv(oracle / std::to_string(db) / "relations.tsv")) {
        const std::string& name = *row.at(2);
        const bool wanted =
            names.empty() ? (*row.at(1) == "public" && *row.at(3) == "r") : names.count(name) != 0;
        if (!wanted) continue;
        const std::string path = *row.at(6);
        const std::uint32_t database = path.rfind("global/", 0) == 0 ? 0 : db;
        const auto filenode =
            static_cast<std::uint32_t>(std::stoul(std::filesystem::path(path).filename().string()));
        out[{database, filenode}] = name;
    }
    return out;
}

// Calls `visit` for every normal line pointer of every main-fork page of `relations`; the
// relation page count is the highest listed block + 1.
inline void for_each_direct_tuple(
    internal::WorkStore& store, const RelationNames& relations,
    const std::function<void(const std::string&, const DirectTuple&)>& visit) {
    bool listed = false;
    const auto pages = store.list_verified_filenode_pages(listed);
    ASSERT_TRUE(listed);
    auto name_of = [&](const internal::FilenodePageRecord& page) -> const std::string* {
        if (page.fork != 0) return nullptr;
        const auto found = relations.find({page.database_oid, page.relation_number});
        return found == relations.end() ? nullptr : &found->second;
    };
    std::map<std::string, std::uint32_t> relation_pages;
    for (const auto& page : pages)
        if (const std::string* name = name_of(page))
            relation_pages[*name] = std::max<std::uint32_t>(
                relation_pages[*name], static_cast<std::uint32_t>(page.absolute_block_number + 1));
    for (const auto& page : pages) {
        const std::string* name = name_of(page);
        if (name == nullptr) continue;
        ASSERT_TRUE(page.lease) << *name;
        std::vector<std::uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(page.lease->read_at(page.materialized_offset, 8192, bytes, &error)) << error;
        const auto lower = static_cast<std::uint16_t>(bytes[12] | (bytes[13] << 8));
        for (std::uint16_t lp = 1; 24u + 4u * lp <= lower; ++lp) {
            const std::size_t at = 24 + 4 * (lp - 1);
            const std::uint32_t item = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                                       (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
            const std::uint32_t off = item & 0x7FFF, flags = (item >> 15) & 3, len = item >> 17;
            if (flags != 1) continue;
            ASSERT_LE(off + len, 8192u) << *name;
            visit(*name, {&page, relation_pages[*name], lp, bytes.data() + off, len});
        }
    }
}

// Rows of an oracle file "relation <tab> (block,lp)".
inline std::set<TupleKey> oracle_ctids(const std::filesystem::path& tsv) {
    std::set<TupleKey> out;
    for (const auto& row : read_tsv(tsv)) {
        const std::string& ctid = *row.at(1);
        const auto comma = ctid.find(',');
        out.insert({*row.at(0), std::stoul(ctid.substr(1, comma - 1)),
                    static_cast<std::uint16_t>(std::stoul(ctid.substr(comma + 1)))});
    }
    return out;
}

}  // namespace zediz::testing
