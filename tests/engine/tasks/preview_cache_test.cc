// The sealed preview cache: both verified restores against a real selection's seal and a
// scratch store of rescue tables, every refusal caused by a sqlite3 CLI edit, a flipped byte or
// a changed descriptor; and the three fingerprints against texts built here from the
// canonical field rule and hashed with sha256sum.

#include "tasks/preview_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/tasks/selection_test_helpers.h"
#include "recovery/preview_database.h"
#include "tasks/s2b_table_ids.h"
#include "workstore/preview_fingerprint.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using zediz::internal::CatalogDatabaseEntry;
using zediz::internal::ColumnDescriptor;
using zediz::internal::PreviewRowsMap;
using zediz::internal::TableDescriptor;
using zediz::internal::TableMap;

// Runs the statement in a separate sqlite3 process, so the edit is committed before the next step
// reads the database. Standard error is merged into the output so that SQLite's message shows up
// in the failure text. ASSERT_EQ returns from this helper alone: after a failed edit the calling
// test goes on and then usually reports a wrong reason as well.
void sqlite_exec(const fs::path& db, const std::string& sql) {
    const CommandResult r =
        run_command("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << sql << ": " << r.output;
}

// Inverts the lowest bit of one byte in place, for example 0x40 becomes 0x41, and leaves the file
// length as it was. The in and out modes together keep the content from being truncated, and the
// second seek is needed because reading moved the position on by one. The offset must lie inside
// the file: a failed read would turn the later seek and write into no-ops.
void flip_byte(const fs::path& file, std::uint64_t offset) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(c ^ 0x01));
}

// Gives the expected hash from a tool outside the engine, so a wrong digest in the engine can't
// confirm itself. The stream is a temporary that is closed at the end of its statement, so the
// bytes are on disk before they are hashed. Binary mode matters because the texts may hold zero
// bytes.
std::string sha256sum_text(const std::string& text) {
    TempDir dir;
    const fs::path file = dir / "text";
    std::ofstream(file, std::ios::binary) << text;
    return sha256sum_of(file);
}

// ---- Restoring the preview rows of a selection ------------------------------------------

struct RowsContext {
    // A reference, so a case that runs another selection or seals again acts on the same task the
    // loop goes on using.
    RoadTask& task;
    TableMap descriptors;  // what the restore is handed; a case may change it
    fs::path preview;
};

// One change and the reason the restore must then give. The reason also decides the expected
// result: "verified" stands for success, and a different text means the restore must return false
// with empty outputs.
struct RowsCase {
    const char* name;
    std::function<void(RowsContext&)> change;  // after a fresh selection of hot and many_rows
    const char* reason;
    // Reverses what the next selection is not relied on to replace, such as a renamed column or an
    // edited source row. Cases without it change a local copy, or a seal or preview file that the
    // next round's selection supersedes.
    std::function<void(RowsContext&)> undo = {};
};

using FlatRows = std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>>;

// Reduces cells to name and value pairs that can be compared with ==. The optional is kept as it
// is, so NULL and an empty string stay different.
FlatRows flat(const zediz::internal::PreviewRows& rows) {
    FlatRows out;
    for (const auto& row : rows) {
        out.emplace_back();
        for (const auto& cell : row) out.back().emplace_back(cell.name, cell.value);
    }
    return out;
}

std::string file_of(const std::string& id) { return zediz::internal::preview_file_name(id); }

// Runs every case on one task. A round makes a new selection, which seals a new generation, then
// applies one change and restores. As one thing is broken at a time, the reason names the step
// that noticed it. State 2 is expected after creation and state 5 after a finished selection.
TEST(PreviewCache, RestoringPreviewRowsVerifiesEachStepInOrder) {
    RoadTask task;
    ASSERT_EQ(task.state_after_create(), 2) << zediz_last_error_message();
    const std::string hot = road_table_id("hot");
    const std::string many = road_table_id("many_rows");
    const std::string all_types = road_table_id("all_types");
    const fs::path db = task.db();
    // Serves as table name plus condition in the copying INSERT below. The "no active generation"
    // case needs the table name alone and takes the first 30 characters, which is exactly the
    // length of ZeDIZ_preview_cache_generation; a change to the name must change that number too.
    const std::string active = "ZeDIZ_preview_cache_generation WHERE active=1";
    const std::vector<RowsCase> cases = {
        {"untouched", [](RowsContext&) {}, "verified"},
        {"statistics target and verification flag changed",
         [&](RowsContext& c) {
             // Neither of these two fields is part of the schema fingerprint (see schema_text), so
             // the restore must still succeed. They are part of descriptor_text, which shows that
             // this restore does not depend on the descriptor digest. The relfilenode in the next
             // case is in schema_text and is refused.
             c.descriptors.at(hot).columns.at(0).attstattarget = 500;
             c.descriptors.at(hot).columns.at(0).metadata_verified =
                 !c.descriptors.at(hot).columns.at(0).metadata_verified;
         },
         "verified"},
        {"relfilenode changed", [&](RowsContext& c) { c.descriptors.at(hot).relfilenode += 1; },
         "table_identity_changed"},
        {"descriptor gone", [&](RowsContext& c) { c.descriptors.erase(many); },
         "table_identity_changed"},
        {"sealed relation oid edited",
         [&](RowsContext&) {
             // Edits the sealed side where the cases before edit the descriptors handed in. Both
             // directions must end in the same reason, because the restore compares the two.
             sqlite_exec(db,
                         "UPDATE ZeDIZ_preview_cache_file SET relation_oid=relation_oid+1 "
                         "WHERE table_id='" +
                             hot + "'");
         },
         "table_identity_changed"},
        {"no active generation",
         [&](RowsContext&) { sqlite_exec(db, "UPDATE " + active.substr(0, 30) + " SET active=0"); },
         "sealed_manifest_missing"},
        {"two active generations",
         [&](RowsContext&) {
             // The index is first replaced by a plain one on state, so that a second active row
             // can be inserted. The INSERT names no columns: its six values go in by position and
             // must follow the table's column order. The copy's generation gets an 'x' at its end,
             // by which the undo finds it.
             sqlite_exec(db,
                         "DROP INDEX ZeDIZ_preview_cache_one_active; CREATE INDEX "
                         "ZeDIZ_preview_cache_one_active ON ZeDIZ_preview_cache_generation(state);"
                         "INSERT INTO ZeDIZ_preview_cache_generation SELECT generation||'x',state,"
                         "1,source_fingerprint,selection_sha256,file_count FROM " +
                             active);
         },
         "multiple_active_manifests",
         [&](RowsContext&) {
             // Removes the copied generation and the substitute index, leaving no index under that
             // name for later rounds to trip over.
             sqlite_exec(db,
                         "DELETE FROM ZeDIZ_preview_cache_generation WHERE generation LIKE "
                         "'%x'; DROP INDEX ZeDIZ_preview_cache_one_active;");
         }},
        {"a fingerprinted row changed",
         [&](RowsContext&) {
             // Appends one character to a single row, picked by the smallest rowid so that the
             // undo finds the same one. The table must hold a row whose reason is not NULL, since
             // NULL||'x' stays NULL and would change nothing.
             sqlite_exec(db,
                         "UPDATE table_recovery_availability SET reason=reason||'x' WHERE "
                         "rowid=(SELECT min(rowid) FROM table_recovery_availability)");
         },
         "source_fingerprint_changed",
         [&](RowsContext&) {
             // Cuts off the one character added above: 'abc' became 'abcx' and is 'abc' again.
             // Without this the altered source row could stay in the store for the rounds that
             // follow.
             sqlite_exec(db,
                         "UPDATE table_recovery_availability SET "
                         "reason=substr(reason,1,length(reason)-1) WHERE "
                         "rowid=(SELECT min(rowid) FROM table_recovery_availability)");
         }},
        {"stored report changed",
         [&](RowsContext&) {
             // A trailing space leaves the JSON's meaning alone but changes its bytes. The seal
             // holds a hash of the stored text, so even this must be refused.
             sqlite_exec(db,
                         "UPDATE task_metadata SET value=value||' ' WHERE "
                         "key='selection_batch_report_json'");
         },
         "selection_report_changed"},
        {"file table unreadable",
         [&](RowsContext&) {
             // Renaming the column makes a query that names sha256 fail while the table and its
             // rows stay in place. This separates an unreadable manifest from one that reads well
             // but holds wrong values.
             sqlite_exec(db, "ALTER TABLE ZeDIZ_preview_cache_file RENAME COLUMN sha256 TO s");
         },
         "manifest_files_unavailable",
         [&](RowsContext&) {
             // Schema changes outlive a new selection, so the column gets its old name back before
             // the next round seals into this table.
             sqlite_exec(db, "ALTER TABLE ZeDIZ_preview_cache_file RENAME COLUMN s TO sha256");
         }},
        {"one byte of a preview flipped",
         [&](RowsContext& c) { flip_byte(c.preview / file_of(many), 100); },
         "preview_hash_changed"},
        {"preview file removed", [&](RowsContext& c) { fs::remove(c.preview / file_of(hot)); },
         "preview_hash_changed"},
        {"sealed row count edited",
         [&](RowsContext&) {
             // The preview file keeps its bytes and thus its sealed hash. The wrong number can
             // come to light only once the file's contents are held against the manifest, hence
             // the later reason.
             sqlite_exec(db,
                         "UPDATE ZeDIZ_preview_cache_file SET row_count=row_count+1 WHERE "
                         "table_id='" +
                             hot + "'");
         },
         "preview_sqlite_invalid"},
        {"sealed file count edited",
         [&](RowsContext&) {
             // Two files are sealed, so the generation now claims three while its file rows still
             // number two.
             sqlite_exec(db,
                         "UPDATE ZeDIZ_preview_cache_generation SET file_count=file_count+1 "
                         "WHERE active=1");
         },
         "manifest_file_count_mismatch"},
        {"a seal of an empty selection",
         [&](RowsContext& c) {
             // Seals no tables at all but passes the report text the task already stores, so the
             // report comparison still holds and the refusal comes from the file count. A manifest
             // without files is thus refused even though nothing in it was edited.
             ASSERT_TRUE(zediz::internal::seal_preview_cache_generation(
                 *task.state()->store, c.preview.string(), {}, {}, {},
                 task.state()->store->get_task_metadata("selection_batch_report_json")));
         },
         "manifest_file_count_mismatch"},
        {"a table holding rows refused for invalid text",
         [&](RowsContext& c) {
             // Makes a further selection, whose seal takes the place of the one from the start of
             // the round, and then fetches the descriptors again to go with it. The selection
             // itself ends in state 5; it is the restore that refuses.
             ASSERT_EQ(run_selection(task.id(), {{all_types, ""}}), 5);
             c.descriptors = zediz::internal::copy_task_tables(*task.state());
         },
         "preview_sqlite_invalid"},
    };
    for (const RowsCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        // many_rows is asked for first on purpose: the restore must return {hot, many_rows}, so
        // returning the ids in the order of the request would fail the check.
        ASSERT_EQ(run_selection(task.id(), {{many, ""}, {hot, ""}}), 5);
        RowsContext c{task, zediz::internal::copy_task_tables(*task.state()),
                      task.folder() / "preview"};
        // Runs after the descriptors were copied out of the task. Edits to c.descriptors therefore
        // reach the restore but not the task's own tables, which later rounds copy again.
        rc.change(c);
        PreviewRowsMap rows;
        // The leftover entry proves that a refused restore empties the list rather than just
        // leaving it alone.
        std::vector<std::string> ids = {"stale"};
        std::string reason;
        const bool ok = zediz::internal::restore_sealed_preview_cache(
            *task.state()->store, c.preview.string(), c.descriptors, rows, ids, reason);
        EXPECT_EQ(reason, rc.reason);
        EXPECT_EQ(ok, std::string(rc.reason) == "verified");
        if (ok) {
            // In table id order, the rows the selection held.
            EXPECT_EQ(ids, (std::vector<std::string>{hot, many}));
            // The task's rows are shared state guarded by data_mutex, so the shared lock is held
            // for both comparisons. These are the rows the selection left in memory, which makes
            // them the reference for what was read back from the preview files.
            std::shared_lock<std::shared_mutex> lock(task.state()->data_mutex);
            EXPECT_EQ(flat(rows.at(hot)), flat(task.state()->preview_rows.at(hot)));
            EXPECT_EQ(flat(rows.at(many)), flat(task.state()->preview_rows.at(many)));
        } else {
            EXPECT_TRUE(rows.empty());
            EXPECT_TRUE(ids.empty());
        }
        if (rc.undo) rc.undo(c);
    }
    // The store is only constructed and this test makes no call to open it. With an empty folder
    // and no descriptors passed, the schema reason shows that the check on the store comes before
    // those arguments matter.
    zediz::internal::WorkStore closed((task.folder() / "closed.db").string());
    PreviewRowsMap rows;
    std::vector<std::string> ids;
    std::string reason;
    EXPECT_FALSE(zediz::internal::restore_sealed_preview_cache(closed, "", {}, rows, ids, reason));
    EXPECT_EQ(reason, "manifest_schema_unavailable");
}

// ---- Restoring sealed descriptors of rescue tables ---------------------------------------

constexpr const char* kScan = "ZeDIZ.scan.1";

// Builds catalog-like attributes for int4, text and a dropped column. Only int4 gets a fixed
// length of 4, by-value passing and plain storage; other type names get length -1 and extended
// storage. A dropped column has type oid 0, as in PostgreSQL's own catalog, and collation 100 is
// given to text alone.
ColumnDescriptor column(const char* name, const char* type, std::int32_t attnum, bool dropped) {
    ColumnDescriptor c;
    c.name = name;
    c.type = type;
    c.type_oid = dropped ? 0 : (std::strcmp(type, "int4") == 0 ? 23 : 25);
    c.attnum = attnum;
    c.attlen = std::strcmp(type, "int4") == 0 ? 4 : -1;
    c.attalign = 'i';
    c.attstorage = std::strcmp(type, "int4") == 0 ? 'p' : 'x';
    c.attcollation = std::strcmp(type, "text") == 0 ? 100 : 0;
    c.attbyval = std::strcmp(type, "int4") == 0;
    c.attisdropped = dropped;
    c.descriptor_source = "user_ddl";
    return c;
}

// Builds one of two kinds of rescue table, bound by the user's DDL or by a scanned catalog. The
// two differ in the source fields, and the catalog kind is also marked verified with a degradation
// reason. The restore test relies on this difference to tell which fields come from the seal.
TableDescriptor rescue_table(const std::string& id, std::uint32_t rel, bool user_ddl) {
    TableDescriptor d;
    d.table_id = id;
    d.schema_name = "public";
    d.relation_name = "rescued_" + std::to_string(rel);
    d.database_oid = 16384;
    d.rel_oid = rel;
    d.namespace_oid = 2200;
    // Counts the dropped column as well: it keeps its slot, so v has attnum 3 although only two
    // columns are live.
    d.expected_natts = 3;
    d.descriptor_complete = true;
    d.columns = {column("id", "int4", 1, false),
                 column("........pg.dropped.2........", "dropped", 2, true),
                 column("v", "text", 3, false)};
    // Only the user DDL kind distinguishes pool from branch, and it does so by the id's prefix:
    // "s2b:1:2" is a branch, an id starting with "s2b_pool:" is the pool.
    const bool pool = id.rfind("s2b_pool:", 0) == 0;
    if (user_ddl) {
        d.descriptor_source = "user_ddl";
        d.sql_identity_source = "user_ddl";
        d.relation_mapping_source =
            pool ? "scan_s2b_unattributed_pool_user_ddl" : "scan_s2b_branch_user_ddl";
    } else {
        d.descriptor_source = "scan_s2b_pg16_catalog";
        d.sql_identity_source = "scan_s2b_catalog";
        d.relation_mapping_source = "scan_s2b_branch_catalog";
        d.descriptor_verified = true;
        d.descriptor_degradation_reason = "transaction_visibility_unproven";
        for (auto& c : d.columns) c.descriptor_source = "scan_s2b_pg16_catalog";
    }
    return d;
}

// What an attach holds before the restore: the same ids, stale names and no columns.
TableDescriptor present_form(TableDescriptor d) {
    // The values set here differ from those in rescue_table wherever the test must tell restored
    // from retained. After a restore, "stale" must be gone, whereas "present_mapping" may survive
    // only on a catalog-bound table.
    d.relation_name = "stale";
    d.columns.clear();
    d.descriptor_complete = false;
    d.descriptor_verified = true;
    d.descriptor_degradation_reason = "present_reason";
    d.relation_mapping_source = "present_mapping";
    d.sql_identity_source = "present_identity";
    d.row_estimate = 2;
    return d;
}

struct RescueStore {
    TempDir dir;
    TaskStore task = open_task_store(dir.path());
    // Members are initialised in the order they are declared: the folder exists before the store
    // is opened in it, and this path is derived from the opened store. Reordering the three would
    // read members that are not built yet.
    fs::path preview = task.folder / "preview";
    TableMap sealed;
    PreviewRowsMap rows;

    RescueStore() {
        fs::create_directories(preview);
        // The same string goes to the restore as its scan argument and into the pool table's id.
        // The "another scan generation" case changes only the argument and leaves this stored
        // value alone.
        EXPECT_TRUE(task.store->set_task_metadata("scan_active_generation", kScan));
        add(rescue_table("s2b:1:2", 20001, true));
        add(rescue_table("s2b:1:3", 20002, false));
        add(rescue_table(zediz::internal::make_s2b_pool_table_id(kScan), 20003, true));
    }
    // Writes the preview file before recording the table, so that a seal finds a file for each
    // entry in the maps. The descriptor is taken by value and given up in the last statement,
    // after its id has been used for the file name and both keys.
    void add(TableDescriptor d) {
        // The rows carry only the live columns, id and v; the dropped one has no cell. The second
        // row has a NULL so that the files hold both kinds of value.
        zediz::internal::PreviewRows r = {{{"id", "1"}, {"v", "one"}},
                                          {{"id", "2"}, {"v", std::nullopt}}};
        ASSERT_TRUE(zediz::internal::write_preview_database(
            (preview / file_of(d.table_id)).string(), d, r));
        rows[d.table_id] = r;
        sealed[d.table_id] = std::move(d);
    }
    // Derives the selection from the sealed tables, so the two can't drift apart. The rows map is
    // separate and must be kept in step by hand.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& entry : sealed) out.push_back(entry.first);
        return out;
    }
    bool seal() {
        return zediz::internal::seal_preview_cache_generation(*task.store, preview.string(), sealed,
                                                              rows, ids(), "{}");
    }
    fs::path db() const { return task.folder / "task.db"; }
};

struct DescriptorCase {
    const char* name;
    // Gets the scan id and the attach's tables by reference, so a case can change what the restore
    // is given as well as what the store holds.
    std::function<void(RescueStore&, std::string& scan, TableMap& present)> change;
    const char* reason;
    std::function<void(RescueStore&)> undo = {};
};

// One store serves all cases: a round seals again, changes one thing and restores into stale
// descriptors. Success must update both the table map and the tree, and failure must leave both as
// they were.
TEST(PreviewCache, RestoringSealedDescriptorsVerifiesEachStepAndChangesNothingOnFailure) {
    RescueStore store;
    // Confines an edit to the active generation, so rows that earlier rounds sealed for the same
    // table are not touched. The lambdas capture this string by reference, which holds because
    // they run inside this test.
    const std::string active_gen =
        "(SELECT generation FROM ZeDIZ_preview_cache_generation WHERE active=1)";
    const std::vector<DescriptorCase> cases = {
        {"untouched", [](RescueStore&, std::string&, TableMap&) {}, "verified"},
        {"no scan generation", [](RescueStore&, std::string& scan, TableMap&) { scan.clear(); },
         "descriptor_manifest_schema_unavailable"},
        {"another scan generation",
         [](RescueStore&, std::string& scan, TableMap&) { scan = "ZeDIZ.scan.2"; },
         "descriptor_identity_changed"},
        {"a table the attach does not hold",
         [](RescueStore&, std::string&, TableMap& present) { present.erase("s2b:1:3"); },
         "descriptor_identity_changed"},
        {"descriptor table unreadable",
         [](RescueStore& s, std::string&, TableMap&) {
             sqlite_exec(s.db(),
                         "ALTER TABLE ZeDIZ_preview_cache_descriptor RENAME COLUMN "
                         "table_name TO n");
         },
         "descriptor_manifest_unavailable",
         [](RescueStore& s) {
             sqlite_exec(s.db(),
                         "ALTER TABLE ZeDIZ_preview_cache_descriptor RENAME COLUMN n TO "
                         "table_name");
         }},
        {"column table unreadable",
         [](RescueStore& s, std::string&, TableMap&) {
             sqlite_exec(s.db(),
                         "ALTER TABLE ZeDIZ_preview_cache_descriptor_column RENAME "
                         "COLUMN attlen TO l");
         },
         "descriptor_columns_unavailable",
         [](RescueStore& s) {
             sqlite_exec(s.db(),
                         "ALTER TABLE ZeDIZ_preview_cache_descriptor_column RENAME "
                         "COLUMN l TO attlen");
         }},
        {"ordinals 0, 1, 3",
         [&](RescueStore& s, std::string&, TableMap&) {
             // There are still three column rows, so a mere count would pass. The gap in the
             // ordinals has to be noticed as a changed descriptor.
             sqlite_exec(s.db(),
                         "UPDATE ZeDIZ_preview_cache_descriptor_column SET ordinal=3 "
                         "WHERE ordinal=2 AND table_id='s2b:1:2' AND generation=" +
                             active_gen);
         },
         "descriptor_hash_changed"},
        {"a sealed column renamed",
         [&](RescueStore& s, std::string&, TableMap&) {
             // Count and ordinals stay intact and only a name differs, so this case depends on the
             // digest over the column fields.
             sqlite_exec(s.db(),
                         "UPDATE ZeDIZ_preview_cache_descriptor_column SET name='w' "
                         "WHERE ordinal=0 AND table_id='s2b:1:3' AND generation=" +
                             active_gen);
         },
         "descriptor_hash_changed"},
        {"a column row missing",
         [&](RescueStore& s, std::string&, TableMap&) {
             // Two of three column rows remain while the descriptor row still says three. The
             // expected reason is the same as for a changed column.
             sqlite_exec(s.db(),
                         "DELETE FROM ZeDIZ_preview_cache_descriptor_column WHERE "
                         "ordinal=2 AND table_id='s2b:1:3' AND generation=" +
                             active_gen);
         },
         "descriptor_hash_changed"},
        {"sealed column count above the limit",
         [&](RescueStore& s, std::string&, TableMap&) {
             // Alters the count in the descriptor row and leaves the column rows alone. It is
             // refused as a changed identity, unlike the cases before it, where the column rows
             // were edited.
             sqlite_exec(s.db(),
                         "UPDATE ZeDIZ_preview_cache_descriptor SET column_count=2048 "
                         "WHERE table_id='s2b:1:2' AND generation=" +
                             active_gen);
         },
         "descriptor_identity_changed"},
        {"descriptor rows gone",
         [&](RescueStore& s, std::string&, TableMap&) {
             // The generation and its file rows stay, so the restore finds an active seal that has
             // no descriptors, a different reason from an unreadable table.
             sqlite_exec(s.db(), "DELETE FROM ZeDIZ_preview_cache_descriptor WHERE generation=" +
                                     active_gen);
         },
         "descriptor_manifest_missing"},
        {"sealed file count edited",
         [](RescueStore& s, std::string&, TableMap&) {
             sqlite_exec(s.db(),
                         "UPDATE ZeDIZ_preview_cache_generation SET "
                         "file_count=file_count+1 WHERE active=1");
         },
         "descriptor_file_count_mismatch"},
        {"a catalog table in the selection",
         [](RescueStore& s, std::string&, TableMap& present) {
             // The table is also given to the attach, since otherwise the restore would fail
             // earlier as "descriptor_identity_changed". Its stale form is made before the
             // descriptor is moved into the store, and a second seal is needed because the round's
             // first one lacks this table.
             TableDescriptor d = rescue_table("db_16384__rel_20009", 20009, false);
             present[d.table_id] = present_form(d);
             s.add(std::move(d));
             ASSERT_TRUE(s.seal());
         },
         "descriptor_table_kind_invalid",
         [](RescueStore& s) {
             // Both maps are cleared because the ids follow sealed while the rows are passed to
             // the seal separately. The preview file can stay: no entry refers to it any more.
             s.sealed.erase("db_16384__rel_20009");
             s.rows.erase("db_16384__rel_20009");
         }},
    };
    for (const DescriptorCase& dc : cases) {
        SCOPED_TRACE(dc.name);
        // A new seal supersedes the rows a former case edited or deleted. Renamed columns are not
        // its concern; those the undo has already put back.
        ASSERT_TRUE(store.seal());
        std::string scan = kScan;
        TableMap present;
        for (const auto& [id, d] : store.sealed) present[id] = present_form(d);
        dc.change(store, scan, present);
        // Filled after the change, so the tree holds the same tables as the map even when a case
        // added or removed one.
        std::vector<CatalogDatabaseEntry> tree(1);
        for (const auto& [id, d] : present) tree[0].tables.push_back(d);
        // This table is in the tree but neither in the map nor in the seal, so a restore that
        // overwrites more than the sealed tables is caught by its name.
        TableDescriptor other = rescue_table("s2b:9:9", 29999, true);
        tree[0].tables.push_back(other);
        const TableMap before = present;
        std::string reason;
        const bool ok = zediz::internal::restore_preview_descriptors(*store.task.store, scan,
                                                                     present, tree, reason);
        EXPECT_EQ(reason, dc.reason);
        EXPECT_EQ(ok, std::string(dc.reason) == "verified");
        if (ok) {
            for (const auto& [id, sealed] : store.sealed) {
                SCOPED_TRACE(id);
                const TableDescriptor& got = present.at(id);
                EXPECT_EQ(got.relation_name, sealed.relation_name);
                EXPECT_TRUE(got.descriptor_complete);
                // One digest comparison covers ids, names, completeness, source and all column
                // fields. It leaves out the verification flag, the degradation reason and the
                // identity and mapping sources, hence the separate checks below.
                EXPECT_EQ(zediz::internal::preview_descriptor_digest(got),
                          zediz::internal::preview_descriptor_digest(sealed));
                EXPECT_EQ(got.row_estimate, 2);  // the rest stays the attach's
                // For a user DDL table the provenance comes from the seal: the attach's verified
                // flag of true turns false and "present_reason" becomes empty.
                if (sealed.descriptor_source == "user_ddl") {
                    EXPECT_FALSE(got.descriptor_verified);
                    EXPECT_EQ(got.descriptor_degradation_reason, "");
                    EXPECT_EQ(got.sql_identity_source, "user_ddl");
                    EXPECT_EQ(got.relation_mapping_source, sealed.relation_mapping_source);
                } else {
                    // A catalog-bound branch keeps how the attach describes its provenance.
                    EXPECT_TRUE(got.descriptor_verified);
                    EXPECT_EQ(got.descriptor_degradation_reason, "present_reason");
                    EXPECT_EQ(got.sql_identity_source, "present_identity");
                    EXPECT_EQ(got.relation_mapping_source, "present_mapping");
                }
            }
            // The tree has its own copies of the descriptors, so they must be updated too and
            // agree with the map afterwards.
            for (const TableDescriptor& t : tree[0].tables) {
                if (t.table_id == other.table_id) {
                    EXPECT_EQ(t.relation_name, other.relation_name);
                } else {
                    EXPECT_EQ(zediz::internal::preview_descriptor_digest(t),
                              zediz::internal::preview_descriptor_digest(present.at(t.table_id)));
                }
            }
        } else {
            ASSERT_EQ(present.size(), before.size());
            for (const auto& [id, d] : before) {
                EXPECT_EQ(zediz::internal::preview_descriptor_digest(present.at(id)),
                          zediz::internal::preview_descriptor_digest(d));
                // Checked by itself because the digest does not include the mapping source; a
                // half-applied restore could change it unnoticed.
                EXPECT_EQ(present.at(id).relation_mapping_source, d.relation_mapping_source);
            }
            EXPECT_EQ(tree[0].tables.front().relation_name, "stale");
        }
        if (dc.undo) dc.undo(store);
    }
}

// ---- Fingerprints against texts built here ---------------------------------------------

void field(std::string& text, const std::string& value) {
    // Writes a value as its length in bytes, a colon, the value and a semicolon: "abc" gives
    // "3:abc;". The length keeps neighbouring values apart, so "a","bc" (1:a;2:bc;) and "ab","c"
    // (2:ab;1:c;) differ, even when a value contains the separators.
    text += std::to_string(value.size()) + ":" + value + ";";
}
void num(std::string& text, long long value) { field(text, std::to_string(value)); }
void chr(std::string& text, char value) {
    // Writes the character's code as a decimal number: 'i' gives "3:105;" and an unset '\0' gives
    // "1:0;". The unsigned cast keeps codes from 128 up from turning negative where char is
    // signed.
    field(text, std::to_string(static_cast<unsigned char>(value)));
}

// The rows of one query by the canonical rule, read through SQLite's C interface.
void query_text(sqlite3* db, const char* sql, std::string& text) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
    // The query's own text goes in first, so the same rows read by another query give another
    // fingerprint, and a query without rows still contributes.
    field(text, sql);
    while (sqlite3_step(s) == SQLITE_ROW) {
        const int n = sqlite3_column_count(s);
        num(text, n);
        for (int i = 0; i < n; ++i) {
            const int type = sqlite3_column_type(s, i);
            // The storage class precedes the value: 1 integer, 2 float, 3 text, 4 blob, 5 NULL.
            // The number 1 and the text '1' therefore differ, and NULL adds nothing beyond its
            // class.
            num(text, type);
            if (type == SQLITE_INTEGER) num(text, sqlite3_column_int64(s, i));
            if (type == SQLITE_FLOAT) {
                const double v = sqlite3_column_double(s, i);
                unsigned long long bits = 0;
                // Takes the bit pattern instead of a printed number, which avoids rounding and
                // keeps -0.0 (bits 9223372036854775808) apart from 0.0 (bits 0).
                std::memcpy(&bits, &v, sizeof bits);
                field(text, std::to_string(bits));
            }
            if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
                // SQLite returns a null pointer for an empty blob, which becomes the empty field
                // "0:;". Taking the length from SQLite keeps zero bytes inside a value, where a C
                // string would stop at the first one.
                const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
                field(text,
                      p == nullptr
                          ? std::string()
                          : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
            }
        }
    }
    sqlite3_finalize(s);
}

// Spells out what the descriptor digest covers. Field order is part of the format: a field added,
// removed or moved in the engine must be matched here, and it makes existing seals fail their
// check.
std::string descriptor_text(const TableDescriptor& d) {
    std::string t;
    field(t, "ZeDIZ-preview-descriptor-v1");
    for (const std::string* v : {&d.table_id, &d.schema_name, &d.relation_name}) field(t, *v);
    num(t, d.expected_natts);
    num(t, d.descriptor_complete);
    field(t, d.descriptor_source);
    // The column count comes before the columns, so the end of the list is fixed in the text
    // itself.
    num(t, static_cast<long long>(d.columns.size()));
    for (const ColumnDescriptor& c : d.columns) {
        field(t, c.name);
        field(t, c.type);
        for (long long v :
             {static_cast<long long>(c.type_oid), static_cast<long long>(c.attnum),
              static_cast<long long>(c.attstattarget), static_cast<long long>(c.attlen),
              static_cast<long long>(c.atttypmod), static_cast<long long>(c.attndims),
              static_cast<long long>(c.attcollation)}) {
            num(t, v);
        }
        for (char v : {c.attalign, c.attstorage, c.attcompression, c.attidentity, c.attgenerated}) {
            chr(t, v);
        }
        for (bool v : {c.attbyval, c.attnotnull, c.atthasmissing, c.attisdropped}) num(t, v);
        field(t, c.attmissingval_hex);
        num(t, c.missing_value_proven);
        num(t, c.metadata_verified);
        field(t, c.descriptor_source);
    }
    return t;
}

// Spells out what the schema fingerprint of a preview file covers. Compared with descriptor_text
// it adds the physical identity, encoding, recovery state and page counts. It has no leading tag
// or column count and omits the statistics target, identity, generated and metadata_verified
// fields.
std::string schema_text(const TableDescriptor& d) {
    std::string t;
    for (const std::string* v : {&d.table_id, &d.schema_name, &d.relation_name}) field(t, *v);
    for (std::uint32_t v : {d.database_oid, d.rel_oid, d.namespace_oid, d.reltablespace,
                            d.effective_tablespace_oid, d.relfilenode, d.reltoastrelid}) {
        num(t, v);
    }
    num(t, d.expected_natts);
    num(t, d.descriptor_complete);
    for (const std::string* v : {&d.descriptor_source, &d.source_identity, &d.source_generation,
                                 &d.materialization_generation}) {
        field(t, *v);
    }
    // Written as an unsigned number without num, whose signed parameter would turn values from
    // 2^63 up into negative ones.
    field(t, std::to_string(static_cast<unsigned long long>(d.target_lsn)));
    num(t, d.encoding);
    num(t, d.encoding_proven);
    field(t, d.byte_order);
    num(t, d.byte_order_proven);
    for (const std::string* v : {&d.visibility_kind, &d.recovery_state, &d.recovery_reason}) {
        field(t, *v);
    }
    num(t, d.expected_pages);
    num(t, d.bound_pages);
    for (const ColumnDescriptor& c : d.columns) {
        field(t, c.name);
        field(t, c.type);
        for (long long v :
             {static_cast<long long>(c.type_oid), static_cast<long long>(c.attnum),
              static_cast<long long>(c.attlen), static_cast<long long>(c.atttypmod),
              static_cast<long long>(c.attndims), static_cast<long long>(c.attcollation)}) {
            num(t, v);
        }
        for (char v : {c.attalign, c.attstorage, c.attcompression}) chr(t, v);
        for (bool v : {c.attbyval, c.attnotnull, c.atthasmissing, c.attisdropped}) num(t, v);
        field(t, c.attmissingval_hex);
        num(t, c.missing_value_proven);
        field(t, c.descriptor_source);
    }
    return t;
}

// Recomputes the stored fingerprints of one real selection from the texts above and an outside
// hash tool. The engine supplies only the list of queries; reading and formatting the rows is done
// here.
TEST(PreviewCache, TheSealedFingerprintsEqualTextsBuiltFromTheFieldRule) {
    RoadTask task;
    ASSERT_EQ(task.state_after_create(), 2) << zediz_last_error_message();
    const std::string hot = road_table_id("hot");
    ASSERT_EQ(run_selection(task.id(), {{hot, ""}}), 5);
    const TableDescriptor d = zediz::internal::copy_task_tables(*task.state()).at(hot);

    std::size_t count = 0;
    const char* const* queries = zediz::internal::preview_source_fingerprint_queries(count);
    // Pins the number of source queries. Adding or dropping one changes the source fingerprint, so
    // seals made before would no longer verify.
    ASSERT_EQ(count, 22u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(task.db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string source;
    field(source, "ZeDIZ-row-value-format-v2");
    // The order of the queries is part of the hash, so they are read in the order the engine lists
    // them.
    for (std::size_t i = 0; i < count; ++i) query_text(db, queries[i], source);
    sqlite3_close(db);
    EXPECT_GT(source.size(), 10000u);  // the stored sources are really in it

    EXPECT_EQ(sqlite_value(task.db(),
                           "SELECT source_fingerprint FROM "
                           "ZeDIZ_preview_cache_generation WHERE active=1"),
              sha256sum_text(source));
    EXPECT_EQ(
        sqlite_value(task.db(),
                     "SELECT selection_sha256 FROM "
                     "ZeDIZ_preview_cache_generation WHERE active=1"),
        sha256sum_text(task.state()->store->get_task_metadata("selection_batch_report_json")));
    // No generation is named here or in the next query. That works because this test seals a
    // single selection, so the table has one row for the id.
    EXPECT_EQ(sqlite_value(task.db(),
                           "SELECT descriptor_sha256 FROM "
                           "ZeDIZ_preview_cache_descriptor WHERE table_id='" +
                               hot + "'"),
              sha256sum_text(descriptor_text(d)));
    EXPECT_EQ(sqlite_value(task.db(),
                           "SELECT schema_fingerprint FROM "
                           "ZeDIZ_preview_cache_file WHERE table_id='" +
                               hot + "'"),
              sha256sum_text(schema_text(d)));
    EXPECT_EQ(sqlite_value(task.db(),
                           "SELECT sha256 FROM ZeDIZ_preview_cache_file WHERE "
                           "table_id='" +
                               hot + "'"),
              sha256sum_of(task.folder() / "preview" / file_of(hot)));
}

// One query's contribution for values of each storage class, -0.0 and 0.0 apart.
TEST(PreviewCache, QueryRowsContributeClassAndValueFields) {
    struct Case {
        const char* insert;
        // A std::string because the blob case holds a zero byte. Its text is built with an
        // explicit length of 13: four bytes each for the column count and the class, then "2:",
        // the two blob bytes and the semicolon.
        std::string text;  // after the query's own field
    };
    const char* const query = "SELECT v FROM f";
    const std::vector<Case> cases = {
        {"INSERT INTO f VALUES(-1)", "1:1;1:1;2:-1;"},
        {"INSERT INTO f VALUES(0.0)", "1:1;1:2;1:0;"},
        {"INSERT INTO f VALUES(-0.0)", "1:1;1:2;19:9223372036854775808;"},
        {"INSERT INTO f VALUES('abc')", "1:1;1:3;3:abc;"},
        {"INSERT INTO f VALUES('')", "1:1;1:3;0:;"},
        {"INSERT INTO f VALUES(x'00ff')", std::string("1:1;1:4;2:\0\xff;", 13)},
        {"INSERT INTO f VALUES(NULL)", "1:1;1:5;"},
        {"SELECT 1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.insert);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        // The column has no declared type, so SQLite applies no conversion and a value keeps the
        // storage class it was inserted with; 0.0 stays a float.
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE f(v)", nullptr, nullptr, nullptr), SQLITE_OK);
        // The last case runs a SELECT here and inserts nothing. The table stays empty, and the
        // expected text is the query's field alone, "15:SELECT v FROM f;".
        ASSERT_EQ(sqlite3_exec(db, c.insert, nullptr, nullptr, nullptr), SQLITE_OK);
        zediz::internal::Sha256 digest;
        EXPECT_TRUE(zediz::internal::append_query_rows_fingerprint(db, query, digest));
        std::string expected;
        field(expected, query);
        expected += c.text;
        EXPECT_EQ(digest.finish_hex(), sha256sum_text(expected));
        // A query that can't be prepared must be reported as a failure, not hashed like one
        // without rows. It gets its own digest because the first one is already finished.
        zediz::internal::Sha256 unused;
        EXPECT_FALSE(
            zediz::internal::append_query_rows_fingerprint(db, "SELECT nope FROM f", unused));
        sqlite3_close(db);
    }
}

}  // namespace
}  // namespace zediz::testing
