// Table selection on hand-made catalog rows: the attribute merge, the choice of tables, the
// descriptor check, the effective tablespace and the main relation and TOAST checks of both
// roads (page facts stand in for the proven page list; no store is needed).

#include <gtest/gtest.h>

#include "catalog/catalog_table_selection.h"

namespace zediz::internal {
namespace {

// Builds an ordinary verified column of database 16384, described as a by-value integer of 4
// bytes. metadata_verified starts true, so the descriptor check accepts the column unless a test
// spoils one field. exact marks how well the row was decoded, which decides who wins when two rows
// describe one column.
CatalogAttributeRow column(std::uint32_t rel, std::int32_t attnum, const char* name = "c",
                           bool exact = true) {
    CatalogAttributeRow a(16384);
    a.attrelid = rel;
    a.attnum = attnum;
    a.attname = name;
    a.atttypid = 23;
    a.attlen = 4;
    a.attalign = 'i';
    a.attstorage = 'p';
    a.attbyval = true;
    a.metadata_verified = true;
    a.exact_decode = exact;
    return a;
}

// Builds a class row that passes the proof checks as it stands, so a test changes one field and
// any different outcome comes from that field. relfilenode equals the oid, so page facts can name
// the table by the same number, and the identity "s" and generation "g" match the ones page()
// sets. The row starts as a direct-file one; fragment_row() turns it into a fragment one.
CatalogClassRow table(std::uint32_t oid, const char* name = "t", char kind = 'r',
                      std::int32_t natts = 1) {
    CatalogClassRow c;
    c.database_oid = 16384;
    c.oid = oid;
    c.relname = name;
    c.relkind = kind;
    c.relnamespace = 2200;
    c.relfilenode = oid;
    c.relnatts = natts;
    c.exact_decode = true;
    c.catalog_decoded = true;
    c.tuple_accepted = true;
    c.proof_kind = "direct_file";
    c.proof_verified = true;
    c.source_identity = "s";
    c.source_generation = "g";
    c.materialization_generation = "g";
    return c;
}

// The first part feeds two rows for one column and expects a single survivor. Exactness decides
// first: an exact row beats an inexact one in either order, and such a difference is no conflict.
// Only two exact rows that differ set conflicted, because neither can be preferred. The second
// part checks the key and the order of the result.
TEST(AttributeMerge, OneRowPerColumnByTheMergeRules) {
    // Differs from the inexact "x" rows in name as well as length, so the expected name "c" with
    // length 8 shows that the whole row was taken over and not just its length.
    CatalogAttributeRow wider = column(16400, 1, "c", false);
    wider.attlen = 8;
    CatalogAttributeRow other_name = column(16400, 1, "d");
    CatalogAttributeRow other_stat = column(16400, 1);
    other_stat.attstattarget = 500;  // not compared
    struct Case {
        const char* what;
        std::vector<CatalogAttributeRow> rows;
        const char* name;
        bool exact;
        bool conflicted;
        std::int32_t attlen;
    };
    const Case cases[] = {
        {"equal rows, the exact one joins",
         {column(16400, 1, "c", false), column(16400, 1)},
         "c",
         true,
         false,
         4},
        {"statistics target is not compared", {column(16400, 1), other_stat}, "c", true, false, 4},
        {"two exact rows differ: the first stays, conflicted",
         {column(16400, 1), other_name},
         "c",
         true,
         true,
         4},
        {"an exact row replaces an inexact one",
         {column(16400, 1, "x", false), other_name},
         "d",
         true,
         false,
         4},
        {"an inexact row never replaces an exact one",
         {other_name, column(16400, 1, "x", false)},
         "d",
         true,
         false,
         4},
        {"of two inexact rows the longer stays",
         {column(16400, 1, "x", false), wider},
         "c",
         false,
         false,
         8},
        {"of two inexact rows a shorter one does not replace",
         {wider, column(16400, 1, "x", false)},
         "c",
         false,
         false,
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied because the merge works in place and the cases are const.
        CatalogAttributeRowList rows = c.rows;
        merge_catalog_attribute_rows(rows);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].attname, c.name);
        EXPECT_EQ(rows[0].exact_decode, c.exact);
        EXPECT_EQ(rows[0].conflicted, c.conflicted);
        EXPECT_EQ(rows[0].attlen, c.attlen);
    }
    // Five rows, out of order, that must all survive. The last two agree on relation 16400 and
    // column 1 but differ in database (16384 and 5), so the database has to be part of the key;
    // without it they would fold into one row.
    CatalogAttributeRowList rows = {column(16401, 2), column(16400, 2), column(16401, 1),
                                    column(16400, 1)};
    rows.push_back(column(16400, 1));
    rows.back().database_oid = 5;
    merge_catalog_attribute_rows(rows);
    // The merged list comes out sorted by database, relation and column number. The row of
    // database 5 was added last and is expected first.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::int32_t>> keys;
    for (const auto& r : rows) keys.emplace_back(r.database_oid, r.attrelid, r.attnum);
    EXPECT_EQ(keys, (decltype(keys){{5, 16400, 1},
                                    {16384, 16400, 1},
                                    {16384, 16400, 2},
                                    {16384, 16401, 1},
                                    {16384, 16401, 2}}));
}

// Kinds r and p are selected even without column rows, while a materialized view also needs a
// column and a plausible name. A row that was not decoded still counts as a table when its kind is
// r or unset and it has a column.
TEST(TableSelection, TablesByKindAndPlausibleUserHeaps) {
    struct Case {
        const char* what;
        CatalogClassRow row;
        bool with_columns;
        bool selected;
    };
    CatalogClassRow conflicted = table(16400);
    conflicted.conflicted = true;
    // The three undecoded rows differ only in kind, so the contrast between them comes from the
    // kind alone: r and NUL are kept, m is not.
    CatalogClassRow undecoded_r = table(16400, "kept");
    undecoded_r.catalog_decoded = false;
    CatalogClassRow undecoded_nul = table(16400, "kept", '\0');
    undecoded_nul.catalog_decoded = false;
    CatalogClassRow undecoded_m = table(16400, "kept", 'm');
    undecoded_m.catalog_decoded = false;
    // Apart from the matview without columns, each refused case is given a column, so the refusal
    // must come from the class row itself. The limits are tested on both sides: oid 16383 is
    // refused and 16400 taken, and a name of 63 bytes passes while 64 fails, since PostgreSQL
    // names hold at most 63 bytes.
    const Case cases[] = {
        {"table", table(16400), false, true},
        {"partitioned table", table(16400, "parent", 'p', 3), false, true},
        {"system oid", table(16383), true, false},
        {"conflicted", conflicted, true, false},
        {"upper-case table by kind", table(16400, "USERS"), false, true},
        {"63-byte name", table(16400, std::string(63, 't').c_str()), false, true},
        {"64-byte name", table(16400, std::string(64, 't').c_str()), true, false},
        {"matview with columns", table(16400, "summary", 'm'), true, true},
        {"matview without columns", table(16400, "summary", 'm'), false, false},
        {"upper-case matview", table(16400, "SUMMARY", 'm'), true, false},
        {"matview with a default database name", table(16400, "postgres", 'm'), true, false},
        {"matview named like an index", table(16400, "orders_pkey", 'm'), true, false},
        {"view", table(16400, "v", 'v'), true, false},
        {"sequence", table(16400, "s", 'S'), true, false},
        {"index", table(16400, "i", 'i'), true, false},
        {"TOAST", table(16400, "pg_toast_1", 't'), true, false},
        {"composite", table(16400, "pair", 'c'), true, false},
        {"foreign", table(16400, "far", 'f'), true, false},
        {"partitioned index", table(16400, "pi", 'I'), true, false},
        {"not decoded, kind r", undecoded_r, true, true},
        {"not decoded, no kind", undecoded_nul, true, true},
        {"not decoded, kind m", undecoded_m, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogClassIndex index;
        index.add(c.row);
        CatalogAttributeRowList columns;
        // The column carries the oid of the case's own row, so for oid 16383 it belongs to 16383
        // and the table cannot fail for want of a matching column.
        if (c.with_columns) columns.push_back(column(c.row.oid, 1));
        const SelectedTableMap selected = select_catalog_tables(index, columns);
        EXPECT_EQ(selected.size(), (c.selected && !index.rows().empty()) ? 1u : 0u);
    }
}

// A table is complete when its columns are proven and exactly fill relnatts. Otherwise the reason
// names the offending column, or attnum=0 when no single column is to blame, as with a short set
// or an inexact class row.
TEST(TableSelection, DescriptorCheckNamesTheFirstBadColumn) {
    // Both flags are set on purpose. The column also lacks verified metadata, yet the expected
    // reason is the more specific attribute_missing_value_unproven; the next row, with only
    // metadata_verified cleared, gets the general one.
    CatalogAttributeRow missing = column(16400, 2);
    missing.atthasmissing = true;
    missing.metadata_verified = false;
    CatalogAttributeRow unverified = column(16400, 2);
    unverified.metadata_verified = false;
    CatalogAttributeRow conflicting = column(16400, 2);
    conflicting.conflicted = true;
    struct Case {
        const char* what;
        std::int32_t relnatts;
        std::vector<CatalogAttributeRow> columns;
        bool exact;
        const char* reason;  // empty: complete
    };
    // In the gap case the count is right, three columns for relnatts 3, so counting alone would
    // accept it. Column 4 lies beyond relnatts and is reported as unproven. With columns 1 and 2
    // only, nothing present is wrong, so the reason is an incomplete set with attnum=0.
    const Case cases[] = {
        {"no columns, none promised", 0, {}, true, ""},
        {"all columns", 3, {column(16400, 1), column(16400, 2), column(16400, 3)}, true, ""},
        {"a gap and one beyond",
         3,
         {column(16400, 1), column(16400, 2), column(16400, 4)},
         true,
         "attnum=4 reason=attribute_descriptor_unproven"},
        {"one missing",
         3,
         {column(16400, 1), column(16400, 2)},
         true,
         "attnum=0 reason=attribute_set_incomplete"},
        {"a missing value",
         2,
         {column(16400, 1), missing},
         true,
         "attnum=2 reason=attribute_missing_value_unproven"},
        {"metadata unproven",
         2,
         {column(16400, 1), unverified},
         true,
         "attnum=2 reason=attribute_descriptor_unproven"},
        {"a conflicted column",
         2,
         {column(16400, 1), conflicting},
         true,
         "attnum=2 reason=attribute_descriptor_unproven"},
        {"class row not exact",
         1,
         {column(16400, 1)},
         false,
         "attnum=0 reason=descriptor_incomplete"},
        {"negative relnatts", -1, {}, true, "attnum=0 reason=attribute_set_incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogClassRow row = table(16400, "t", 'r', c.relnatts);
        row.exact_decode = c.exact;
        CatalogClassIndex index;
        index.add(row);
        CatalogAttributeRowList columns = c.columns;
        columns.push_back(column(16401, 1));  // another table's column is not counted
        merge_catalog_attribute_rows(columns);
        // The map is filled by hand, keyed by database and oid, so the descriptor check runs
        // without the selection rules. It writes its verdict into the row held by the map, not
        // into the local row, which is why the result is read back from there.
        SelectedTableMap tables = {{{16384, 16400}, row}};
        check_table_descriptors(tables, columns);
        const CatalogClassRow& checked = tables.begin()->second;
        const bool complete = std::string(c.reason).empty();
        EXPECT_EQ(checked.descriptor_complete, complete);
        EXPECT_EQ(checked.descriptor_verified, complete);
        // The full text is compared, for example "db=16384 rel=16400 name=t attnum=4
        // reason=attribute_descriptor_unproven" for the gap case. A complete table must have an
        // empty reason.
        EXPECT_EQ(checked.descriptor_degradation_reason,
                  complete ? "" : std::string("db=16384 rel=16400 name=t ") + c.reason);
    }
}

// One page of a relation in database 16384, with the same source identity as table(). The
// generation fills both generation fields, so passing "h" makes a page whose provenance does not
// match a table() row. Fork 0 is the main fork.
CatalogRelationPageSummary page(std::uint32_t tablespace, std::uint32_t relation,
                                std::int32_t fork = 0, const char* generation = "g") {
    CatalogRelationPageSummary r;
    r.page_count = 1;
    r.tablespace_oid = tablespace;
    r.database_oid = 16384;
    r.relation_number = relation;
    r.fork = fork;
    r.source_identity = "s";
    r.source_generation = generation;
    r.materialization_generation = generation;
    return r;
}

// A summary that names a matching relation but counts no pages, to show that its mere presence
// proves no tablespace.
CatalogRelationPageSummary empty_summary(std::uint32_t tablespace, std::uint32_t relation) {
    CatalogRelationPageSummary r = page(tablespace, relation);
    r.page_count = 0;
    return r;
}

// The sources are tried in order: the row's own reltablespace, then the tablespace of its
// database, then the one its pages agree on. If none answers, or the pages disagree, the result is
// 0.
TEST(TableSelection, EffectiveTablespaceFromRowDatabaseOrTheOnePageTablespace) {
    CatalogDatabaseCollector databases;
    // Only database 16500 is known here. Cases in 16384 therefore find no database entry and have
    // to fall back to their pages.
    databases.add({16500, "other", 6, 1700});
    struct Case {
        const char* what;
        std::uint32_t reltablespace;
        std::uint32_t database;
        std::vector<CatalogRelationPageSummary> pages;
        std::uint32_t expected;
    };
    // The first two cases also supply pages in 1663, so the expected 1800 and 1700 prove that the
    // row and the database outrank the pages. Two summaries that both say 1663 still count as one
    // tablespace, whereas 1663 with 1700 gives 0.
    const Case cases[] = {
        {"its own tablespace, no page there", 1800, 16384, {page(1663, 16400)}, 1800},
        {"the database's tablespace", 0, 16500, {page(1663, 16400)}, 1700},
        {"the one tablespace of its pages", 0, 16384, {page(1663, 16400), page(1663, 16400)}, 1663},
        {"pages in two tablespaces", 0, 16384, {page(1663, 16400), page(1700, 16400)}, 0},
        {"pages of another provenance", 0, 16384, {page(1663, 16400, 0, "h")}, 0},
        {"only another fork", 0, 16384, {page(1663, 16400, 1)}, 0},
        {"no pages", 0, 16384, {}, 0},
        {"a summary without pages", 0, 16384, {empty_summary(1663, 16400)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TablePageFacts facts;
        for (auto p : c.pages) {
            // page() always sets database 16384, so the summary is moved to the case's database.
            // Otherwise the pages in the 16500 case would belong to a different relation and would
            // not compete with the database's tablespace.
            p.database_oid = c.database;
            facts.add(p);
        }
        TableCheckContext context;
        context.databases = &databases;
        context.pages = &facts;
        CatalogClassRow row = table(16400);
        row.database_oid = c.database;
        row.reltablespace = c.reltablespace;
        EXPECT_EQ(resolve_effective_tablespace(context, row), c.expected);
    }
}

struct LinkCase {
    const char* what;
    bool fragment;
    std::vector<CatalogClassRow> rows;  // tables first, then TOAST rows
    std::vector<std::uint32_t> pages;   // relation numbers with main-fork pages in 1663
    bool ok;
    const char* failure;                   // prefix of the failure text
    std::vector<std::uint32_t> internals;  // oids in order
};

// This and the helpers below take the row by value and return the changed copy, so they can be
// nested inside the case table.
CatalogClassRow with_toast(CatalogClassRow row, std::uint32_t toast) {
    row.reltoastrelid = toast;
    return row;
}

// Kind can be overridden to produce a row that a table names as its TOAST relation but that is of
// the wrong kind.
CatalogClassRow toast_row(std::uint32_t oid, char kind = 't') {
    CatalogClassRow row = table(oid, ("pg_toast_" + std::to_string(oid)).c_str(), kind, 3);
    return row;
}

// proof_verified is false because fragment rows carry no direct proof. The fragment road accepts
// such a row, and the direct road rejects it even when its pages are present.
CatalogClassRow fragment_row(CatalogClassRow row) {
    row.proof_kind = "verified_fragment";
    row.proof_verified = false;
    return row;
}

// A partitioned parent has no file of its own, so it must neither get an internal record nor fail
// for having no pages.
CatalogClassRow no_storage(CatalogClassRow row) {
    row.relfilenode = 0;
    return row;
}

// table() leaves target_lsn at its default, so changing it on the TOAST row alone makes parent and
// TOAST disagree.
CatalogClassRow moved_lsn(CatalogClassRow row) {
    row.target_lsn = 77;
    return row;
}

// Runs selection and linking together. The direct road stops with a failure text at the first
// table or TOAST relation it cannot prove; the fragment road leaves that relation without a record
// and goes on. Two parents naming one TOAST relation end both roads, since its rows could not be
// assigned to one table.
TEST(TableSelection, MainRelationsAndToastLinksOfBothRoads) {
    const LinkCase cases[] = {
        {"table and its TOAST",
         false,
         {with_toast(table(16400), 16401), toast_row(16401)},
         {16400, 16401},
         true,
         "",
         {16400, 16401}},
        {"partitioned parent without storage",
         false,
         {no_storage(table(16400, "p", 'p')), table(16402)},
         {16402},
         true,
         "",
         {16402}},
        {"direct: a table without pages ends the rebuild",
         false,
         {table(16400)},
         {},
         false,
         "internal catalog parent incomplete db=16384 oid=16400 filenode=16400 "
         "catalog_tablespace=0 effective_tablespace=1663",
         {}},
        {"fragment: a table without pages only loses its record",
         true,
         {fragment_row(table(16400)), fragment_row(table(16402))},
         {16402},
         true,
         "",
         {16402}},
        {"direct: a fragment-proven row ends the rebuild",
         false,
         {fragment_row(table(16400))},
         {16400},
         false,
         "internal catalog parent incomplete",
         {}},
        {"two tables naming one TOAST relation, direct",
         false,
         {with_toast(table(16400), 16401), with_toast(table(16402), 16401), toast_row(16401)},
         {16400, 16401, 16402},
         false,
         "internal catalog toast parent mapping is not unique db=16384 toast_oid=16401 "
         "parent_count=2",
         {}},
        {"two tables naming one TOAST relation, fragment",
         true,
         {fragment_row(with_toast(table(16400), 16401)),
          fragment_row(with_toast(table(16402), 16401)), fragment_row(toast_row(16401))},
         {16400, 16401, 16402},
         false,
         "internal catalog toast parent mapping is not unique",
         {}},
        {"direct: TOAST row missing",
         false,
         {with_toast(table(16400), 16401)},
         {16400},
         false,
         "internal catalog toast pg_class row missing db=16384 toast_oid=16401",
         {}},
        {"direct: TOAST of kind r",
         false,
         {with_toast(table(16400), 16401), toast_row(16401, 'r')},
         {16400, 16401},
         false,
         "internal catalog toast relation incomplete db=16384 toast_oid=16401 filenode=16401 "
         "kind=r effective_tablespace=1663",
         {}},
        {"fragment: a TOAST relation of another kind is left without a record",
         true,
         {fragment_row(with_toast(table(16400), 16401)), fragment_row(toast_row(16401, 'v'))},
         {16400, 16401},
         true,
         "",
         {16400}},
        {"direct: TOAST of another lineage",
         false,
         {with_toast(table(16400), 16401), moved_lsn(toast_row(16401))},
         {16400, 16401},
         false,
         "internal catalog parent/toast lineage mismatch db=16384 parent_oid=16400 "
         "toast_oid=16401",
         {}},
        {"TOAST relations follow the tables in key order",
         false,
         {with_toast(table(16400), 16405), with_toast(table(16402), 16403), toast_row(16403),
          toast_row(16405)},
         {16400, 16402, 16403, 16405},
         true,
         "",
         {16400, 16402, 16403, 16405}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogClassIndex index;
        for (const auto& r : c.rows) index.add(r);
        CatalogAttributeRowList columns;
        // Each row gets one column, the TOAST rows too, so that no row is passed over in selection
        // for lack of columns.
        for (const auto& r : c.rows) columns.push_back(column(r.oid, 1));
        merge_catalog_attribute_rows(columns);
        // TOAST rows of kind t are not selected, so linking has to find them through the index,
        // which is passed along with the tables.
        const SelectedTableMap tables = select_catalog_tables(index, columns);
        TablePageFacts facts;
        for (std::uint32_t relation : c.pages) facts.add(page(1663, relation));
        CatalogDatabaseCollector databases;
        // The rows have no tablespace of their own, so the effective one comes from this entry.
        // That is why the failure for a table without pages still reports
        // effective_tablespace=1663 beside catalog_tablespace=0.
        databases.add({16384, "fixture", 6, 1663});
        TableCheckContext context;
        context.databases = &databases;
        context.pages = &facts;
        context.fragment_mode = c.fragment;
        // The fragment road is told which source and generation to accept; the values equal those
        // in table() and page().
        if (c.fragment) {
            context.fragment_source_identity = "s";
            context.fragment_generation = "g";
        }
        std::vector<RelationInternalRow> internals;
        std::string failure;
        const bool ok = link_selected_tables(context, index, tables, {16384}, internals, failure);
        EXPECT_EQ(ok, c.ok);
        // rfind with position 0 tests for a prefix. An empty expected text matches any string, so
        // successful cases do not check the failure text.
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
        if (!ok) continue;
        std::vector<std::uint32_t> oids;
        for (const auto& r : internals) oids.push_back(r.oid);
        // Order matters here. In the last case table 16400 owns TOAST 16405 and table 16402 owns
        // 16403, yet 16403 is expected first: TOAST records are ordered by key, not by parent.
        EXPECT_EQ(oids, c.internals);
        for (const auto& r : internals) EXPECT_EQ(r.effective_tablespace_oid, 1663u);
    }
}

// Stricter than selection: a materialized view or a table with relnatts 0 does not count, nor does
// a row that lacks either proof_verified or tuple_accepted. Each refused case departs from the
// accepted table in one property besides its name, so each requirement is tested alone.
TEST(TableSelection, DecodedUserTableRowNeedsEveryProof) {
    struct Case {
        const char* what;
        CatalogClassRow row;
        bool found;
    };
    CatalogClassRow unproven = table(16400);
    unproven.proof_verified = false;
    CatalogClassRow not_accepted = table(16400);
    not_accepted.tuple_accepted = false;
    const Case cases[] = {
        {"table", table(16400), true},
        {"partitioned", table(16400, "p", 'p'), true},
        {"no columns", table(16400, "t", 'r', 0), false},
        {"system oid", table(16383), false},
        {"matview", table(16400, "m", 'm'), false},
        {"unproven", unproven, false},
        {"not accepted", not_accepted, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogClassIndex index;
        index.add(c.row);
        EXPECT_EQ(has_decoded_user_table_row(index), c.found);
    }
}

}  // namespace
}  // namespace zediz::internal
