// The rescue catalog's scope pass and table candidates on hand-built groups of catalog rows:
// role thresholds, cluster bindings and adoption, conflicts, claims, database names and the
// report; and the page reading on hand-built pages holding a real pg_class tuple.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "catalog/s2b_catalog_candidates.h"
#include "catalog_cluster_items.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Builds groups of decoded catalog rows in memory, bends one detail per case and checks which
// tables still bind and which counter records the loss. The group builders feed a settled world, a
// case changes it, and the assembling helper runs the scope pass and hands back candidates,
// counters and the JSON report. The world's accessors go by position, so the order in which its
// groups are pushed matters. The last test takes the other road: a stored tuple gets a new header,
// is wrapped in a page and goes through the page reader.
constexpr std::uint32_t kDb = 5;
// The value needs more than the 53 bits a double holds exactly, so the report test, which expects
// all its digits, would notice a detour through floating point.
constexpr std::uint64_t kSystem = 7000000000000000001ULL;

// A group starts without rows of any catalog. That is enough to stand for a table's data pages,
// since matching uses the system id, database, tablespace and relfilenode; catalog groups get
// their rows added by the callers.
S2bCatalogScopeGroup group(std::int64_t id, std::uint32_t db, std::uint32_t rel,
                           std::uint32_t spc = 1663, std::uint64_t system = kSystem) {
    S2bCatalogScopeGroup g;
    g.relation_set.id = id;
    g.relation_set.system_id = system;
    g.relation_set.timeline = 1;
    g.relation_set.spc = spc;
    g.relation_set.db = db;
    g.relation_set.rel = rel;
    g.relation_set.assigned_block_count = 3;
    return g;
}

CatalogClassRow class_row(std::uint32_t db, std::uint32_t oid, std::string name, char kind = 'r',
                          std::uint32_t relfilenode = 0, std::int32_t natts = 1) {
    CatalogClassRow r;
    r.database_oid = db;
    r.oid = oid;
    r.relname = std::move(name);
    r.relkind = kind;
    // Namespace 2200 is the one that namespace_group names "public". Tests that remove or
    // contradict that row thereby break the tables made here.
    r.relnamespace = 2200;
    r.relfilenode = relfilenode;
    r.relnatts = natts;
    return r;
}

CatalogAttributeRow attribute_row(std::uint32_t db, std::uint32_t relid, std::int32_t attnum,
                                  std::string name, std::uint32_t type = 23) {
    CatalogAttributeRow r(db);
    r.attrelid = relid;
    r.attnum = attnum;
    r.attname = std::move(name);
    r.atttypid = type;
    // Type 25 is text, variable in length and passed by reference; other type ids get the
    // four-byte by-value layout of int4. A case can thus change the type id from 23 to 20 and
    // leave the remaining fields equal.
    r.attlen = type == 25 ? -1 : 4;
    r.attalign = 'i';
    r.attstorage = type == 25 ? 'x' : 'p';
    r.attbyval = type != 25;
    r.metadata_verified = true;
    r.exact_decode = true;
    return r;
}

// pg_class of one database: the four catalog names among `rows` rows.
S2bCatalogScopeGroup class_group(std::int64_t id, std::uint32_t db, std::size_t rows = 16,
                                 int names = 4, std::uint32_t rel = 1259) {
    S2bCatalogScopeGroup g = group(id, db, rel);
    // The order matters to callers that ask for fewer names: 3 keeps pg_class, pg_attribute and
    // pg_namespace, and 2 drops pg_namespace as well.
    const std::pair<std::uint32_t, const char*> catalogs[] = {
        {1259, "pg_class"}, {1249, "pg_attribute"}, {2615, "pg_namespace"}, {1262, "pg_database"}};
    for (int i = 0; i < names; ++i)
        g.class_rows.push_back(class_row(db, catalogs[i].first, catalogs[i].second));
    // Fillers bring the group to exactly the wanted row count without adding a recognised name.
    // Their oids start at 2600, below the user range, so they do not turn up as tables.
    for (std::uint32_t oid = 2600; g.class_rows.size() < rows; ++oid) {
        g.class_rows.push_back(class_row(db, oid, "pg_filler_" + std::to_string(oid)));
    }
    return g;
}

S2bCatalogScopeGroup attribute_group(std::int64_t id, std::uint32_t db, std::size_t rows = 32,
                                     std::uint32_t rel = 1249) {
    S2bCatalogScopeGroup g = group(id, db, rel);
    // These are self rows: pg_attribute describing its own first columns. The number comes from
    // the current size, giving attrelid 1, attname 2, atttypid 3 and attlen 4, and the attribute
    // role depends on both name and relation id.
    for (const char* name : {"attrelid", "attname", "atttypid", "attlen"}) {
        g.attribute_rows.push_back(
            attribute_row(db, 1249, static_cast<std::int32_t>(g.attribute_rows.size() + 1), name));
    }
    // The remaining rows describe relation 1259, so they raise the row count without raising the
    // count of self rows. With 32 rows, 28 are such filler.
    for (std::int32_t n = 1; g.attribute_rows.size() < rows; ++n) {
        g.attribute_rows.push_back(attribute_row(db, 1259, n, "relcol" + std::to_string(n)));
    }
    return g;
}

S2bCatalogScopeGroup namespace_group(std::int64_t id, std::uint32_t db, std::uint32_t rel = 2615) {
    S2bCatalogScopeGroup g = group(id, db, rel);
    // Two known system namespaces are needed for the role, and "public" also supplies the schema
    // name for the user table. Replacing one of them can therefore damage either the role or the
    // table's descriptor.
    g.namespace_rows.push_back({db, 11, "pg_catalog"});
    g.namespace_rows.push_back({db, 2200, "public"});
    return g;
}

// A settled database with one user table "t" (oid 16400, relfilenode 16400, columns a int4
// and b text) and its data relation set.
struct World {
    std::vector<S2bCatalogScopeGroup> groups;
    // The accessors index the vector anew at each call, so they stay usable after a case appends
    // groups. A reference kept across such an append could dangle, because the vector may move its
    // elements.
    S2bCatalogScopeGroup& cls() { return groups[0]; }
    S2bCatalogScopeGroup& att() { return groups[1]; }
    S2bCatalogScopeGroup& nsp() { return groups[2]; }
    S2bCatalogScopeGroup& data() { return groups[3]; }
};

World settled_world(std::uint32_t db = kDb, std::int64_t first_id = 1) {
    World w;
    w.groups.push_back(class_group(first_id, db));
    w.groups.push_back(attribute_group(first_id + 1, db));
    w.groups.push_back(namespace_group(first_id + 2, db));
    w.groups.push_back(group(first_id + 3, db, 16400));
    // The user table's rows go in last, after the filler, so the cases reach them with back(): the
    // class row of "t" and the attribute row of "b". Anything appended later here would silently
    // redirect those changes.
    w.cls().class_rows.push_back(class_row(db, 16400, "t", 'r', 16400, 2));
    w.att().attribute_rows.push_back(attribute_row(db, 16400, 1, "a"));
    w.att().attribute_rows.push_back(attribute_row(db, 16400, 2, "b", 25));
    return w;
}

S2bCatalogCandidates assemble(const std::vector<S2bCatalogScopeGroup>& groups) {
    S2bCatalogCandidates out;
    // The assembling function receives groups already collected, so the number examined is set by
    // its caller. The report test then sees it as relation_sets_examined.
    out.relation_sets_examined = groups.size();
    assemble_s2b_catalog_candidates(groups, "G7", out);
    EXPECT_TRUE(out.ok);
    // The report ends in a space after the closing brace, and this is checked for each assembled
    // input, including the empty one.
    EXPECT_EQ(out.report_json.back(), ' ');
    return out;
}

TEST(S2bCatalogRoles, ThresholdsOnBothSides) {
    // Both limits are probed from below: 16 rows with three names pass, 15 rows with three names
    // fail, and 40 rows cannot make up for having two names.
    EXPECT_TRUE(is_class_catalog_group(class_group(1, kDb, 16, 3)));
    EXPECT_FALSE(is_class_catalog_group(class_group(1, kDb, 15, 3)));
    EXPECT_FALSE(is_class_catalog_group(class_group(1, kDb, 40, 2)));
    S2bCatalogScopeGroup renamed = class_group(1, kDb, 16, 3);
    renamed.class_rows.push_back(class_row(kDb, 1259, "pg_klass"));  // a later row renames
    // The added row gives oid 1259 another name, so two of the three known names remain. The group
    // has 17 rows by now, which shows that the refusal comes from the names and not from the size.
    EXPECT_FALSE(is_class_catalog_group(renamed));

    EXPECT_EQ(count_attribute_self_rows(attribute_group(1, kDb, 32)), 4);
    S2bCatalogScopeGroup three = attribute_group(1, kDb, 32);
    // Index 3 is the attlen self row. Its relation and number still fit, so the drop from 4 to 3
    // shows that the name is compared too.
    three.attribute_rows[3].attname = "attlength";
    EXPECT_EQ(count_attribute_self_rows(three), 3);

    S2bCatalogScopeGroup lone = group(1, kDb, 2615);
    lone.namespace_rows.push_back({kDb, 11, "pg_catalog"});
    EXPECT_FALSE(is_namespace_catalog_group(lone));
    lone.namespace_rows.push_back({kDb, 99, "pg_toast"});
    EXPECT_TRUE(is_namespace_catalog_group(lone));
    // Names are matched with their case: the changed letter leaves pg_toast as the one recognised
    // name, which is again too few.
    lone.namespace_rows[0].nspname = "pg_Catalog";
    EXPECT_FALSE(is_namespace_catalog_group(lone));

    // The attribute role needs 32 rows besides all four self rows.
    for (const auto& [rows, settled] : {std::pair{31u, 0u}, std::pair{32u, 1u}}) {
        World w;
        w.groups = {class_group(1, kDb), attribute_group(2, kDb, rows), namespace_group(3, kDb)};
        const S2bCatalogCandidates out = assemble(w.groups);
        // With 31 attribute rows the class and namespace roles are still present, so the database
        // is reported as ambiguous and not passed over. One more row moves the same database from
        // one counter to the other.
        EXPECT_EQ(out.databases_with_catalog, settled) << rows;
        EXPECT_EQ(out.ambiguous_catalog_databases, 1u - settled) << rows;
    }
}

TEST(S2bCatalogRoles, BindingsConflictsAndAdoption) {
    struct Case {
        const char* name;
        std::function<void(std::vector<S2bCatalogScopeGroup>&)> change;
        std::uint64_t with_catalog, ambiguous, bindings;
        const char* reuses;
    };
    // Databases 5 and 6 settled; database 7 lost its pg_class relation set's role (its copy
    // holds too few rows) but has a group with the cluster's class relfilenode.
    auto base = [] {
        // Four groups per database give fixed positions: 0 to 3 for database 5, 4 to 7 for
        // database 6, 8 to 11 for database 7. The cases below rely on 4 and 8 being the pg_class
        // groups.
        std::vector<S2bCatalogScopeGroup> g = settled_world(5, 1).groups;
        for (auto& x : settled_world(6, 11).groups) g.push_back(x);
        for (auto& x : settled_world(7, 21).groups) g.push_back(x);
        g[8].class_rows.resize(10);  // database 7's pg_class: 10 rows, no candidate
        // The resize cut off the row of "t", which stood last, so it is put back. The group now
        // has 11 rows, under the 16 needed for a role of its own, yet adopting it still yields the
        // third binding.
        g[8].class_rows.push_back(class_row(7, 16400, "t", 'r', 16400, 2));
        return g;
    };
    // The three numbers are databases with a catalog, ambiguous databases and bindings. In the
    // third case group 30 settles database 7 by itself but holds no row for "t", so all three
    // databases have a catalog while two tables bind.
    const Case cases[] = {
        {"adopted", [](auto&) {}, 3, 0, 3, "\"cross_database_catalog_role_reuses\":1,"},
        {"conflicting binding",
         [](auto& g) {
             // Databases 5 and 6 now disagree on the relfilenode of pg_class, 1259 against 9999.
             // Both remain settled by their own rows, but the cluster offers no single value for
             // database 7 to adopt.
             g[4].relation_set.rel = 9999;  // database 6's pg_class sits elsewhere
         },
         2, 1, 2, "\"cross_database_catalog_role_reuses\":0,"},
        {"a class candidate of its own is taken without adoption",
         [](auto& g) { g.push_back(class_group(30, 7, 16, 4, 1259)); }, 3, 0, 2,
         "\"cross_database_catalog_role_reuses\":0,"},
        {"two class candidates where adoption is needed is ambiguous",
         [](auto& g) {
             // Neither 5555 nor 5556 is the relfilenode the cluster agrees on, and nothing prefers
             // one over the other. The database stays ambiguous instead of falling back to
             // adopting its group at 1259.
             g.push_back(class_group(30, 7, 16, 4, 5555));
             g.push_back(class_group(31, 7, 16, 4, 5556));
         },
         2, 1, 2, "\"cross_database_catalog_role_reuses\":0,"},
        {"two groups with the bound relfilenode",
         [](auto& g) {
             // This group shares database and relfilenode 1259 with the short pg_class group and
             // differs in tablespace. Adoption by relfilenode then finds two groups, and taking
             // either would be a guess.
             S2bCatalogScopeGroup other = group(32, 7, 1259, 1700);
             other.class_rows.push_back(class_row(7, 3000, "x"));
             g.push_back(other);
         },
         2, 1, 2, "\"cross_database_catalog_role_reuses\":0,"},
    };
    for (const Case& c : cases) {
        std::vector<S2bCatalogScopeGroup> g = base();
        c.change(g);
        const S2bCatalogCandidates out = assemble(g);
        EXPECT_EQ(out.databases_examined, 3u) << c.name;
        EXPECT_EQ(out.databases_with_catalog, c.with_catalog) << c.name;
        EXPECT_EQ(out.ambiguous_catalog_databases, c.ambiguous) << c.name;
        EXPECT_EQ(out.bindings.size(), c.bindings) << c.name;
        // The searched text ends in a comma, so an expected 1 cannot be satisfied by a count such
        // as 10.
        EXPECT_NE(out.report_json.find(c.reuses), std::string::npos) << c.name << out.report_json;
    }
}

TEST(S2bCatalogTables, ConflictsGapsAndClaims) {
    struct Case {
        const char* name;
        std::function<void(World&)> change;
        std::size_t bindings;
        std::uint64_t class_conflicts, attribute_conflicts, namespace_conflicts, incomplete,
            unmapped;
    };
    // The numbers follow the struct: bindings, then conflicts in class, attribute and namespace
    // rows, then incomplete and unmapped. A conflicting class row is counted in its own column
    // alone, whereas a conflicting column or namespace also makes the descriptor incomplete and
    // raises two counters.
    const Case cases[] = {
        {"plain", [](World&) {}, 1, 0, 0, 0, 0, 0},
        {"class row twice, relnatts differs",
         [](World& w) { w.cls().class_rows.push_back(class_row(kDb, 16400, "t", 'r', 16400, 3)); },
         0, 1, 0, 0, 0, 0},
        {"class row twice, identical",
         [](World& w) { w.cls().class_rows.push_back(w.cls().class_rows.back()); }, 1, 0, 0, 0, 0,
         0},
        {"column twice, only attstattarget differs",
         [](World& w) {
             CatalogAttributeRow r = w.att().attribute_rows.back();
             // The statistics target does not affect how a stored row is decoded, so two versions
             // differing in it count as the same column and the table still binds.
             r.attstattarget = 500;
             w.att().attribute_rows.push_back(r);
         },
         1, 0, 0, 0, 0, 0},
        {"column twice, type differs",
         [](World& w) { w.att().attribute_rows.push_back(attribute_row(kDb, 16400, 2, "b", 20)); },
         0, 0, 1, 0, 1, 0},
        {"namespace twice, name differs",
         [](World& w) {
             w.nsp().namespace_rows.push_back({kDb, 2200, "public2"});
         },
         0, 0, 0, 1, 1, 0},
        {"column 2 of 3 missing",
         [](World& w) {
             // The class row now promises three columns while "b" moves to number 3. Numbers 1 and
             // 3 exist and 2 does not, and a hole like this makes the descriptor incomplete.
             w.cls().class_rows.back().relnatts = 3;
             w.att().attribute_rows.back().attnum = 3;
         },
         0, 0, 0, 0, 1, 0},
        {"column with an unproven missing value",
         [](World& w) {
             // A column with a missing value has older rows that lack it physically, so its
             // default must be known to read them. Unverified metadata on such a column rejects
             // the whole table.
             w.att().attribute_rows.back().atthasmissing = true;
             w.att().attribute_rows.back().metadata_verified = false;
         },
         0, 0, 0, 0, 1, 0},
        {"namespace not rescued",
         [](World& w) {
             // The group keeps its role, since pg_catalog and pg_toast are both recognised. What
             // disappears is the name of schema 2200, so the loss shows up on the table and not on
             // the database.
             w.nsp().namespace_rows.back() = {kDb, 99, "pg_toast"};
         },
         0, 0, 0, 0, 1, 0},
        {"no pages of the table", [](World& w) { w.groups.pop_back(); }, 0, 0, 0, 0, 0, 1},
        {"two tablespaces, reltablespace 0",
         [](World& w) { w.groups.push_back(group(9, kDb, 16400, 1700)); }, 0, 0, 0, 0, 0, 1},
        {"two tablespaces, reltablespace names one",
         [](World& w) {
             w.groups.push_back(group(9, kDb, 16400, 1700));
             // With reltablespace 0 the groups in 1663 and 1700 stay indistinguishable, as the
             // case before shows. Naming 1700 selects group 9 and the binding returns.
             w.cls().class_rows.back().reltablespace = 1700;
         },
         1, 0, 0, 0, 0, 0},
        {"two tables claim one relation set",
         [](World& w) {
             // "t" and "u" both point at relfilenode 16400. Neither gets the pages, because rows
             // of one table would be read with the columns of the other, and the unmapped count
             // rises by one for the pair.
             w.cls().class_rows.push_back(class_row(kDb, 16401, "u", 'r', 16400, 1));
             w.att().attribute_rows.push_back(attribute_row(kDb, 16401, 1, "a"));
         },
         0, 0, 0, 0, 0, 1},
        {"names that look like system tables are user tables",
         [](World& w) {
             // User tables are told from system ones by oid, not by name. The five here start at
             // 16500, and together with "t" they give six bindings.
             const char* names[] = {"pg_stat_backup", "orders_idx", "api_keys", "USERS",
                                    "_staging"};
             for (std::uint32_t i = 0; i < 5; ++i) {
                 w.cls().class_rows.push_back(
                     class_row(kDb, 16500 + i, names[i], 'r', 16500 + i, 1));
                 w.att().attribute_rows.push_back(attribute_row(kDb, 16500 + i, 1, "id"));
                 w.groups.push_back(group(100 + i, kDb, 16500 + i));
             }
         },
         6, 0, 0, 0, 0, 0},
        {"passed over silently: system oid, index, partitioned parent, no columns",
         [](World& w) {
             // Oid 16383 is one below the first user oid, 16384. The other three rows have user
             // oids and fall out by kind or by having no columns.
             w.cls().class_rows.push_back(class_row(kDb, 16383, "low", 'r', 16383, 1));
             w.cls().class_rows.push_back(class_row(kDb, 16410, "t_pkey", 'i', 16410, 1));
             w.cls().class_rows.push_back(class_row(kDb, 16411, "parent", 'p', 0, 1));
             w.cls().class_rows.push_back(class_row(kDb, 16412, "empty", 'r', 16412, 0));
             // Pages are supplied for all four, so a lack of data cannot be why they are missing
             // from the bindings. They have no attribute rows either, yet no incomplete or
             // unmapped count appears, which shows they are left out before those checks.
             for (std::uint32_t rel : {16383u, 16410u, 16411u, 16412u}) {
                 w.groups.push_back(group(rel, kDb, rel));
             }
         },
         1, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The world is rebuilt for each case, so a change cannot leak into the next one.
        World w = settled_world();
        c.change(w);
        const S2bCatalogCandidates out = assemble(w.groups);
        EXPECT_EQ(out.bindings.size(), c.bindings) << c.name;
        EXPECT_EQ(out.conflicting_class_rows, c.class_conflicts) << c.name;
        EXPECT_EQ(out.conflicting_attribute_rows, c.attribute_conflicts) << c.name;
        EXPECT_EQ(out.conflicting_namespace_rows, c.namespace_conflicts) << c.name;
        EXPECT_EQ(out.incomplete_descriptors, c.incomplete) << c.name;
        EXPECT_EQ(out.unmapped_user_relations, c.unmapped) << c.name;
    }
}

TEST(S2bCatalogTables, DescriptorOfACandidate) {
    World w = settled_world();
    w.cls().class_rows.back().reltablespace = 1700;
    w.cls().class_rows.back().reltoastrelid = 16403;
    // The tablespace has to change on the pages as well as in the class row. Otherwise the row
    // would ask for 1700 while the pages sit in 1663, and nothing would bind.
    w.data().relation_set.spc = 1700;
    // Three billion blocks exceed the largest signed 32-bit value. The 64-bit page counts must
    // carry the number whole, while page_count is expected to stop at 2147483647 and not turn
    // negative.
    w.data().relation_set.assigned_block_count = 3000000000ULL;
    w.att().attribute_rows.back().attisdropped = true;
    // A dropped column has lost its type id but still occupies space in stored rows. It therefore
    // stays in the descriptor as type "dropped" with its length, alignment and storage, and
    // expected_natts remains 2.
    w.att().attribute_rows.back().atttypid = 0;
    w.att().attribute_rows.back().attnotnull = true;
    // The row before the last is column "a". Its modifier 7 must arrive on the first column, which
    // shows that attributes are not mixed up between columns.
    w.att().attribute_rows[w.att().attribute_rows.size() - 2].atttypmod = 7;
    const S2bCatalogCandidates out = assemble(w.groups);
    ASSERT_EQ(out.bindings.size(), 1u);
    // The binding's key is the relation set id, not an oid: the settled world starts at 1 and its
    // data group comes fourth.
    EXPECT_EQ(out.bindings[0].first, 4);
    const TableDescriptor& d = out.bindings[0].second;
    const std::string sys = "wal-system-" + std::to_string(kSystem) + "-timeline-1";
    const std::vector<std::pair<std::string, std::string>> texts = {
        {d.table_id, ""},
        {d.schema_name, "public"},
        {d.relation_name, "t"},
        {d.descriptor_degradation_reason, "transaction_visibility_unproven"},
        {d.source_identity, sys},
        {d.source_generation, "G7"},
        {d.materialization_generation, "G7"},
        {d.proof_kind, "scan_s2b_pg16_catalog"},
        {d.byte_order, "little"},
        {d.schema_proof_kind, "scan_s2b_pg16_catalog"},
        {d.visibility_kind, "unproven"},
        {d.recovery_state, "rescue_candidate"},
        {d.recovery_reason, "catalog_tuple_transaction_unproven"},
        {d.descriptor_source, "scan_s2b_pg16_catalog"},
        {d.relation_mapping_source, "scan_s2b_branch_catalog"},
        {d.sql_identity_source, "scan_s2b_catalog"},
    };
    for (const auto& [got, want] : texts) EXPECT_EQ(got, want);
    // Flags are widened to 0 or 1 so that one loop can compare them with the numbers. The loop
    // reports a position, so a failure is looked up by counting entries from 0.
    const std::vector<std::pair<std::int64_t, std::int64_t>> numbers = {
        {d.database_oid, kDb},
        {d.rel_oid, 16400},
        {d.namespace_oid, 2200},
        {d.reltablespace, 1700},
        {d.effective_tablespace_oid, 1700},
        {d.relfilenode, 16400},
        {d.reltoastrelid, 16403},
        {d.expected_natts, 2},
        {d.descriptor_verified, 0},
        {d.descriptor_complete, 1},
        {d.target_lsn, 0},
        {d.direct_proof, 0},
        {d.fragment_proof, 0},
        {d.encoding, -1},
        {d.encoding_proven, 0},
        {d.byte_order_proven, 0},
        {d.schema_metadata_proven, 0},
        {d.expected_pages, 3000000000LL},
        {d.bound_pages, 3000000000LL},
        {d.page_count, 2147483647},
        {d.row_estimate, 0},
        {d.has_catalog_schema, 1},
    };
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i].first, numbers[i].second) << "number " << i;
    }
    ASSERT_EQ(d.columns.size(), 2u);
    EXPECT_EQ(d.columns[0].name, "a");
    EXPECT_EQ(d.columns[0].type, "int4");
    EXPECT_EQ(d.columns[0].atttypmod, 7);
    EXPECT_EQ(d.columns[0].attalign, 'i');
    EXPECT_TRUE(d.columns[0].attbyval);
    EXPECT_EQ(d.columns[1].type, "dropped");
    EXPECT_TRUE(d.columns[1].attisdropped);
    EXPECT_TRUE(d.columns[1].attnotnull);
    EXPECT_EQ(d.columns[1].attstorage, 'x');
    for (const ColumnDescriptor& c : d.columns) {
        EXPECT_EQ(c.descriptor_source, "scan_s2b_pg16_catalog");
        EXPECT_TRUE(c.metadata_verified);
    }
}

TEST(S2bCatalogNames, SharedRowsNameTheDatabasesOfTheirCluster) {
    auto shared = [](std::int64_t id, std::uint64_t system, std::vector<DecodedDatabaseRow> rows) {
        // pg_database is shared by the whole cluster, so its group sits under database 0 and in
        // the global tablespace 1664. The system id is what ties its names to databases.
        S2bCatalogScopeGroup g = group(id, 0, 1262, 1664, system);
        g.database_rows = std::move(rows);
        return g;
    };
    auto user = [](std::int64_t id, std::uint64_t system, std::uint32_t db) {
        // A group without rows suffices to make a database known to the scope pass. In the first
        // case template1 has a name but no such group, so it is absent from the result.
        return group(id, db, 16400, 1663, system);
    };
    struct Case {
        const char* name;
        std::vector<S2bCatalogScopeGroup> groups;
        std::map<std::uint32_t, std::string> names;
    };
    // Names are keyed by database oid alone. Two clusters that call 16384 "sales" and "sales2"
    // therefore cancel out, while equal names survive. Contradictory rows for oid 5 remove that
    // oid and leave 16384 named, but two shared groups in one cluster leave no names from either,
    // even when their rows agree.
    const Case cases[] = {
        {"one cluster",
         {shared(1, 1, {{1, "template1", 6, 1663}, {16384, "sales", 6, 1663}}), user(2, 1, 16384)},
         {{16384, "sales"}}},
        {"two clusters, two names",
         {shared(1, 1, {{16384, "sales", 6, 1663}}), user(2, 1, 16384),
          shared(3, 2, {{16384, "sales2", 6, 1663}}), user(4, 2, 16384)},
         {}},
        {"two clusters, one name",
         {shared(1, 1, {{16384, "sales", 6, 1663}}), user(2, 1, 16384),
          shared(3, 2, {{16384, "sales", 6, 1663}}), user(4, 2, 16384)},
         {{16384, "sales"}}},
        {"an oid twice with another encoding",
         {shared(1, 1, {{5, "postgres", 6, 1663}, {5, "postgres", 8, 1663}, {16384, "s", 6, 1663}}),
          user(2, 1, 5), user(3, 1, 16384)},
         {{16384, "s"}}},
        {"an oid twice, identical",
         {shared(1, 1, {{5, "postgres", 6, 1663}, {5, "postgres", 6, 1663}}), user(2, 1, 5)},
         {{5, "postgres"}}},
        {"two shared groups",
         {shared(1, 1, {{5, "postgres", 6, 1663}}), shared(2, 1, {{5, "postgres", 6, 1663}}),
          user(3, 1, 5)},
         {}},
        {"shared rows of another cluster",
         {shared(1, 2, {{5, "postgres", 6, 1663}}), user(2, 1, 5)},
         {}},
    };
    for (const Case& c : cases) {
        const S2bCatalogCandidates out = assemble(c.groups);
        EXPECT_EQ(out.database_names, c.names) << c.name;
        // The first search includes the expected count and the second stops at the key. With the
        // key present, the offsets agree when the count follows it directly.
        EXPECT_EQ(
            out.report_json.find("\"database_names\":" + std::to_string(c.names.size()) + ","),
            out.report_json.find("\"database_names\":"))
            << c.name;
    }
}

TEST(S2bCatalogReport, EmptyPoolAndScopeEntries) {
    const S2bCatalogCandidates empty = assemble({});
    // The complete text is compared, so key order, the zero counters and the trailing space are
    // all part of what a reader of the report may rely on.
    EXPECT_EQ(empty.report_json,
              "{\"schema_version\":1,\"pg_major\":16,\"relation_sets_examined\":0,"
              "\"databases_examined\":0,\"databases_with_catalog\":0,"
              "\"ambiguous_catalog_databases\":0,\"conflicting_class_rows\":0,"
              "\"conflicting_attribute_rows\":0,\"conflicting_namespace_rows\":0,"
              "\"incomplete_descriptors\":0,\"unmapped_user_relations\":0,"
              "\"cross_database_catalog_role_reuses\":0,\"bindings\":0,\"database_names\":0,"
              "\"scope_candidates\":[],\"transaction_visibility_proven\":false} ");
    EXPECT_TRUE(empty.bindings.empty());

    // A scope without attribute rows reports its first group; samples escape their names.
    World w = settled_world();
    // Index 4 is the first row after the self rows, column 1 of relation 1259. It is early enough
    // to be among the samples, and its name carries a quote, a backslash and a newline, which must
    // all come out escaped.
    w.att().attribute_rows[4].attname = "quo\"te\\\n";
    // Neither group has attribute rows, so they tie at zero matches. The report is expected to
    // name 777, the one that came first.
    w.groups.push_back(group(50, 6, 777));
    w.groups.push_back(group(51, 6, 778));
    const S2bCatalogCandidates out = assemble(w.groups);
    const std::string& json = out.report_json;
    EXPECT_NE(json.find("{\"system_identifier\":7000000000000000001,\"timeline\":1,"
                        "\"database_oid\":6,\"class_candidates\":0,\"attribute_candidates\":0,"
                        "\"namespace_candidates\":0,\"best_attribute_matches\":0,"
                        "\"best_attribute_rows\":0,\"best_attribute_relation_number\":777,"
                        "\"attribute_samples\":[]}"),
              std::string::npos)
        << json;
    // The 34 rows are the 32 of the attribute group plus the two columns of "t".
    EXPECT_NE(json.find("\"database_oid\":5,\"class_candidates\":1,\"attribute_candidates\":1,"
                        "\"namespace_candidates\":1,\"best_attribute_matches\":4,"
                        "\"best_attribute_rows\":34,\"best_attribute_relation_number\":1249,"
                        "\"attribute_samples\":[{\"attrelid\":1249,\"attnum\":1,"
                        "\"attname\":\"attrelid\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"attrelid\":1259,\"attnum\":1,\"attname\":\"quo\\\"te\\\\\\n\"}"),
              std::string::npos)
        << json;
    // Scopes appear in order of database oid within the cluster, so the same input gives the same
    // report.
    EXPECT_LT(json.find("\"database_oid\":5"), json.find("\"database_oid\":6"));
    // Sixteen samples at most, although the group holds 34 rows of 1249 and 1259.
    std::size_t samples = 0;
    // The colon in the search text matters: the sample whose attname is "attrelid" contains the
    // quoted word too, but no colon follows it there. Database 6 has no samples, so the total
    // belongs to database 5.
    for (std::size_t at = json.find("\"attrelid\":"); at != std::string::npos;
         at = json.find("\"attrelid\":", at + 1)) {
        ++samples;
    }
    EXPECT_EQ(samples, 16u);
    const TempDir dir;
    write_file(dir / "report.json", json);
    // Python's parser judges the report independently of the string searches above, and would
    // reject a raw newline or a stray comma. The test needs python3 on the path.
    const CommandResult check = run_command(
        "python3 -m json.tool " + shell_quote((dir / "report.json").string()) + " >/dev/null 2>&1");
    EXPECT_EQ(check.exit_code, 0) << json;
}

// A page holding one real pg_class tuple at item 1 of `block`, with its header's xmin, xmax,
// ctid and infomask set as given.
std::string page_with(std::string tuple, std::uint32_t xmin, std::uint32_t xmax,
                      std::uint32_t ctid_block, std::uint16_t ctid_item, std::uint16_t infomask) {
    auto put = [](std::string& s, std::size_t at, const void* v, std::size_t n) {
        std::memcpy(&s[at], v, n);
    };
    put(tuple, 0, &xmin, 4);
    put(tuple, 4, &xmax, 4);
    // A tuple's ctid stores the block number as two 16-bit halves, the high one first, followed by
    // the item number. Copying the 32-bit value as a whole would swap the halves on a
    // little-endian machine.
    const std::uint16_t hi = static_cast<std::uint16_t>(ctid_block >> 16);
    const std::uint16_t lo = static_cast<std::uint16_t>(ctid_block & 0xffff);
    put(tuple, 12, &hi, 2);
    put(tuple, 14, &lo, 2);
    put(tuple, 16, &ctid_item, 2);
    std::uint16_t mask = 0;
    std::memcpy(&mask, &tuple[20], 2);
    // The low four bits tell whether the tuple has nulls, variable-width or external values, and
    // the decoder needs them to match the bytes. The remaining bits hold lock and transaction
    // state and are replaced by the case's own.
    mask = static_cast<std::uint16_t>((mask & 0x000F) | infomask);  // keep the storage bits
    put(tuple, 20, &mask, 2);

    std::string page(8192, '\0');
    const std::uint16_t lower = 24 + 4;
    // Tuples start on 8-byte boundaries, so the offset is rounded down. A 203-byte tuple would
    // give 8192 - 203 = 7989 and start at 7984, ending at 8187, still inside the page.
    const std::uint16_t upper = static_cast<std::uint16_t>((8192 - tuple.size()) & ~7u);
    // A special offset equal to the page size means there is no special space, as on heap pages.
    // The version word combines the page size 0x2000 with layout version 4.
    const std::uint16_t special = 8192, version = 0x2004;
    put(page, 12, &lower, 2);
    put(page, 14, &upper, 2);
    put(page, 16, &special, 2);
    put(page, 18, &version, 2);
    // The line pointer packs the offset in the low 15 bits, the state in the next two, where 1
    // means a normal item, and the length from bit 17 upwards.
    const std::uint32_t line =
        upper | (1u << 15) | (static_cast<std::uint32_t>(tuple.size()) << 17);
    put(page, 24, &line, 4);
    page.replace(upper, tuple.size(), tuple);
    return page;
}

TEST(S2bCatalogPages, VersionsReplacedByTheirOwnInserterAreSkipped) {
    const std::string cluster = "catalog_shapes";
    const std::uint32_t db = cluster_databases(cluster).back();
    const std::string path = relation_paths(cluster, db).at(1259);
    // The tuple is taken from a fixture cluster, so the decoder meets a true pg_class row and a
    // count of 0 below cannot be blamed on an invented layout.
    const std::string tuple = stored_items(cluster, db).at(path).front().bytes;
    constexpr std::uint16_t kXmaxInvalid = 0x0800, kLockOnly = 0x0080, kMulti = 0x1000,
                            kXminCommitted = 0x0100;
    struct Case {
        const char* name;
        std::uint32_t xmin, xmax, ctid_block;
        std::uint16_t ctid_item, infomask;
        std::size_t rows;
    };
    // A version is skipped when xmin equals xmax, its ctid points to another place and no bit
    // discounts xmax as a lock, a multixact or invalid. The page is read as block 4, so ctid (4,1)
    // is the tuple itself: a plain delete, which stays. A committed xmin does not save a replaced
    // version.
    const Case cases[] = {
        {"live", 900, 0, 4, 1, kXmaxInvalid, 1},
        {"replaced by its inserter", 900, 900, 4, 2, 0, 0},
        {"replaced by its inserter, committed", 900, 900, 5, 1, kXminCommitted, 0},
        {"replaced by a later transaction", 900, 901, 4, 2, 0, 1},
        {"locked by its inserter", 900, 900, 4, 2, kLockOnly, 1},
        {"multixact xmax", 900, 900, 4, 2, kMulti, 1},
        {"deleted by its inserter", 900, 900, 4, 1, 0, 1},
        {"xmax marked invalid", 900, 900, 4, 2, kXmaxInvalid, 1},
    };
    for (const Case& c : cases) {
        const std::string page =
            page_with(tuple, c.xmin, c.xmax, c.ctid_block, c.ctid_item, c.infomask);
        S2bCatalogScopeGroup g = group(1, db, 1259);
        add_s2b_catalog_page_rows(reinterpret_cast<const std::uint8_t*>(page.data()), page.size(),
                                  4, g);
        EXPECT_EQ(g.class_rows.size(), c.rows) << c.name;
    }
    // A page that fails the page checks adds nothing, nor does a short one.
    std::string torn = page_with(tuple, 900, 0, 4, 1, kXmaxInvalid);
    // The upper offset at byte 14 now lies beyond the 8192 bytes of the page, so the header
    // contradicts itself and the tuple must not be read, although its own bytes are intact.
    const std::uint16_t bad_upper = 9000;
    std::memcpy(&torn[14], &bad_upper, 2);
    S2bCatalogScopeGroup g = group(1, db, 1259);
    EXPECT_EQ(add_s2b_catalog_page_rows(reinterpret_cast<const std::uint8_t*>(torn.data()),
                                        torn.size(), 4, g),
              0u);
    // This page would yield a row at full length, as the "live" case shows, so passing 4096 bytes
    // makes the length the reason for the refusal.
    const std::string live = page_with(tuple, 900, 0, 4, 1, kXmaxInvalid);
    EXPECT_EQ(
        add_s2b_catalog_page_rows(reinterpret_cast<const std::uint8_t*>(live.data()), 4096, 4, g),
        0u);
    // Both refused calls were given the same group, so one look at the end covers the two of them.
    EXPECT_TRUE(g.class_rows.empty());
}

}  // namespace
}  // namespace zediz::internal
