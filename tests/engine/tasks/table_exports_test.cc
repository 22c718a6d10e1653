// Exports through the exported interface on real PostgreSQL 16 clusters (working copies,
// never written: sha256sum and mtimes compared before and after): every table of a recovery
// exported as one generation and loaded back into a fresh server row for row, the single
// table file, the admission's refusals, a cancel between tables, and the pieces of the batch
// (file names, result groups, rescue classification, capacity, batch report) on descriptors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tasks/export_test_helpers.h"
#include "engine/tasks/task_test_helpers.h"
#include "export/batch_report.h"
#include "foundation/test_hooks.h"
#include "recovery/sql_dump_writer.h"
#include "support/ingest_fixtures.h"
#include "support/oracle_tables.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"
#include "support/proven_pages_fixtures.h"
#include "support/sql_round_trip.h"
#include "tasks/last_error.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/table_exports.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

// Exports recovered tables through the exported calls and checks the outcome on three sides: the
// files on disk, the stored JSON result with its manifest and batch report, and the rows a fresh
// server gives back after loading the scripts. A test opens a task, picks table ids from the
// tables document or the task's descriptors, exports, and reads the JSON with plain text searches
// instead of a parser. Failures are provoked with an armed page-read hook, a held mutex, a cancel
// from the progress callback and altered input. The last two tests call the classification,
// naming, capacity and report functions directly, without a task.
constexpr std::int32_t kSentinelCode = 77;
// Planted together with the code before a call; finding the pair unchanged afterwards shows that
// the call set no error of its own.
constexpr const char* kSentinelText = "sentinel";

// Every value of the string member `key` in `json`, in order (values hold no escapes here).
std::vector<std::string> string_members(const std::string& json, const std::string& key) {
    std::vector<std::string> out;
    // The marker has no whitespace, so it works on compact JSON only, at whatever depth the member
    // sits. For the key id it is "id":" and its leading quote keeps it from matching inside
    // "table_id":".
    const std::string marker = "\"" + key + "\":\"";
    for (std::size_t at = json.find(marker); at != std::string::npos;
         at = json.find(marker, at + 1)) {
        const std::size_t begin = at + marker.size();
        out.push_back(json.substr(begin, json.find('"', begin) - begin));
    }
    return out;
}

// The first such value; empty when there is none.
std::string first_member(const std::string& json, const std::string& key) {
    const std::vector<std::string> all = string_members(json, key);
    return all.empty() ? std::string() : all.front();
}

// The manifest's table objects, each as its own text.
std::vector<std::string> manifest_tables(const std::string& manifest) {
    std::vector<std::string> out;
    // Each table object is recognised by table_id being its first member; if another member came
    // first, no table would be found.
    const std::string marker = "{\"table_id\":";
    // Only the "tables" array: the "batch" member after it has table ids of its own.
    const std::string tables = manifest.substr(0, manifest.find("],\"batch\":"));
    for (std::size_t at = tables.find(marker); at != std::string::npos;) {
        const std::size_t next = tables.find(marker, at + 1);
        // A piece runs up to the next marker, so it carries the comma between two objects. The
        // last piece runs to the end of the text, where the array's closing bracket has already
        // been cut off. Both are harmless to the member searches made on the pieces.
        out.push_back(tables.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return out;
}

// A null document becomes an empty list, which the callers turn into a failed assertion. The sort
// is needed because std::unique drops adjacent repeats only, and a repeat left in the list would
// make the list export refuse the whole call.
std::vector<std::string> document_table_ids(std::int64_t id) {
    char* json = zediz_task_get_tables_json(id);
    if (json == nullptr) return {};
    const std::string text(json);
    zediz_free_string(json);
    std::vector<std::string> ids = string_members(text, "table_id");
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// A database of the cluster as load_oracle_tables is asked for it: its name, which may hold a
// space or non-ASCII letters, and a plain ASCII tag. The name also goes into the name of the
// database the scripts are loaded into.
struct Database {
    const char* name;
    const char* tag;
};
const Database kMainRoadDatabases[] = {{"Main Road", "road"}, {"dönnées", "donnees"}};

// Works in passes over one generation: files and their numbering first, then the split of the
// requested ids into entries and skips, and last the load of each entry's script into a fresh
// server, compared with the oracle's rows and column types.
TEST(TableExports, MainRoadGenerationLoadsBackRowForRow) {
    WorkRoot root;
    ReadyTask task("main_road");
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const std::vector<std::string> ids = document_table_ids(task.id);
    ASSERT_FALSE(ids.empty());
    std::vector<const char*> pointers;
    // The array borrows from the strings in `ids`, so `ids` must not change until the export has
    // returned.
    for (const std::string& s : ids) pointers.push_back(s.c_str());
    const fs::path out = root / "out";
    ASSERT_EQ(zediz_task_export_tables_v2(task.id, pointers.data(),
                                          static_cast<std::uint32_t>(pointers.size()), out.c_str(),
                                          nullptr, nullptr),
              0)
        << zediz_last_error_message();
    EXPECT_EQ(zediz_task_get_status(task.id), 5);

    const std::string result = last_result(task.id);
    ASSERT_FALSE(result.empty());
    const std::vector<std::string> dirs = string_members(result, "directory");
    // The search looks through the whole result, the embedded manifest included, so a count of one
    // also shows that no other member is called directory.
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path folder = dirs.front();
    EXPECT_TRUE(folder.is_absolute());
    // The scripts do not land in the requested folder itself but in a generation folder directly
    // below it.
    EXPECT_EQ(folder.parent_path(), out);
    const std::string manifest = read_file(folder / "ZeDIZ_manifest.json");
    // The result must embed the manifest file byte for byte, so a caller that reads only the
    // stored result sees the same entries as one that opens the file.
    EXPECT_NE(result.find(",\"manifest\":" + manifest + ",\"batch\":"), std::string::npos);
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(folder)) on_disk.insert(e.path().filename());

    // Every id is an entry or a skipped entry with its reason.
    std::map<std::string, std::string> entry_of;  // table id -> manifest object
    std::vector<std::string> confirmed_files;
    for (const std::string& t : manifest_tables(manifest)) {
        // Keyed by table id, so that the oracle's tables can be looked up further down without
        // depending on the manifest's order.
        entry_of[first_member(t, "table_id")] = t;
        const std::string file = first_member(t, "file");
        EXPECT_TRUE(on_disk.count(file)) << file << " in " << t;
        if (first_member(t, "result_group") == "confirmed") {
            confirmed_files.push_back(file);
        }
    }
    for (std::size_t k = 0; k < confirmed_files.size(); ++k) {
        // Numbering starts at the second file: k = 0 gives confirmed.sql and k = 1 gives
        // confirmed_2.sql, so there is no confirmed_1.sql. The order is that of the manifest.
        EXPECT_EQ(confirmed_files[k], k == 0 ? std::string("confirmed.sql")
                                             : "confirmed_" + std::to_string(k + 1) + ".sql");
    }
    // The result's own batch member is its last one (the embedded manifest has one too).
    const std::string batch = result.substr(result.rfind(",\"batch\":") + 9);
    // Succeeded ids are listed as bare strings in an array, so only skipped entries have an "id"
    // member to match here.
    const std::vector<std::string> skipped_ids = string_members(batch, "id");
    const std::vector<std::string> reasons = string_members(batch, "reason");
    // Ids and reasons are paired by position; unequal counts would make the lookup into `reasons`
    // below name the wrong reason or run past the end.
    ASSERT_EQ(skipped_ids.size(), reasons.size()) << batch;
    for (const std::string& id : ids) {
        const bool skipped =
            std::find(skipped_ids.begin(), skipped_ids.end(), id) != skipped_ids.end();
        // Comparing two booleans for inequality is an exclusive or: an id that is in both lists
        // fails, and so does an id that is in neither.
        EXPECT_NE(entry_of.count(id) == 1, skipped) << id;
    }

    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    std::size_t compared = 0;
    std::set<std::string> refused;
    for (const Database& db : kMainRoadDatabases) {
        const std::string target = std::string("export of ") + db.name;
        ASSERT_TRUE(create_fresh_database(fresh, target));
        for (const OracleTable& source : load_oracle_tables("main_road", db.name, db.tag)) {
            const TableDescriptor& d = source.descriptor;
            // Rebuilds the catalog id from the oracle's numbers; database 5 with relation 16384
            // gives db_5__rel_16384.
            const std::string id =
                "db_" + std::to_string(d.database_oid) + "__rel_" + std::to_string(d.rel_oid);
            const auto entry = entry_of.find(id);
            // A table without an entry must have been skipped. Its name and reason are collected,
            // so the check after the loops can name each expected refusal exactly.
            if (entry == entry_of.end()) {
                const auto at = std::find(skipped_ids.begin(), skipped_ids.end(), id);
                ASSERT_NE(at, skipped_ids.end()) << d.relation_name << " is in no list";
                refused.insert(d.relation_name + ": " +
                               reasons[static_cast<std::size_t>(at - skipped_ids.begin())]);
                continue;
            }
            const fs::path script = folder / first_member(entry->second, "file");
            const CommandResult load = load_sql_script(fresh, target, script);
            ASSERT_EQ(load.exit_code, 0) << d.relation_name << ": " << load.output;
            std::string qualified;
            ASSERT_TRUE(
                quote_qualified_table_name(d.schema_name, d.relation_name, true, qualified));
            // COPY's text format writes a row per line and escapes newlines inside values, so
            // cutting the output at newlines cuts it at rows.
            const CommandResult copy = fresh.query(target, "copy " + qualified + " to stdout;\n");
            ASSERT_EQ(copy.exit_code, 0) << copy.output;
            std::vector<std::string> got;
            // The newline that ends the output leaves no extra empty line, because `at` then
            // equals the size. A last line without a newline is still taken, and an empty line in
            // the middle is kept, since it can be a row with a single empty value.
            for (std::size_t at = 0; at < copy.output.size();) {
                std::size_t end = copy.output.find('\n', at);
                if (end == std::string::npos) end = copy.output.size();
                got.push_back(copy.output.substr(at, end - at));
                at = end + 1;
            }
            // COPY from a table promises no row order, so both sides are sorted. Equal sorted
            // vectors also mean that a row stored twice came back twice.
            std::sort(got.begin(), got.end());
            std::vector<std::string> expected = source.copy_lines;
            if (d.relation_name == "t_replacement") {
                // The row holding a stored U+FFFD is exported like the others.
                EXPECT_NE(entry->second.find("\"skipped_rows\":0,\"skip_reasons\":[]"),
                          std::string::npos)
                    << entry->second;
                // Looks for the three UTF-8 bytes of U+FFFD. Counting the rows that hold them
                // shows that the character survived as itself and in one row only.
                EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                        [](const std::string& l) {
                                            return l.find("\xef\xbf\xbd") != std::string::npos;
                                        }),
                          1);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(got, expected) << d.relation_name;
            // Leaves out system columns, which have attnum below 1, and dropped columns, and
            // orders by attnum so that the lines match the oracle's list by position. The quoted
            // name passes through regclass, which honours its quotes, so mixed case and spaces
            // still resolve.
            const CommandResult types = fresh.query(
                target,
                "select format_type(atttypid, atttypmod) from pg_attribute where attrelid = " +
                    quote_sql_literal(qualified) +
                    "::regclass and attnum > 0 and not attisdropped order by attnum;\n");
            std::vector<std::string> type_lines;
            for (std::size_t at = 0; at < types.output.size();) {
                std::size_t end = types.output.find('\n', at);
                if (end == std::string::npos) end = types.output.size();
                type_lines.push_back(types.output.substr(at, end - at));
                at = end + 1;
            }
            EXPECT_EQ(type_lines, source.format_types) << d.relation_name;
            ++compared;
        }
    }
    // An entry that the oracle does not know would never be visited by the loops above; it shows
    // up only here, as a count that is too high.
    EXPECT_EQ(compared, entry_of.size()) << "every entry is a table of the oracle";
    // `refused` is a set of texts, so two skipped tables with the same name and reason would merge
    // and make this sum too small.
    EXPECT_EQ(compared + refused.size(), ids.size());
    // The only refusal: the table whose older tuples need the stored ADD COLUMN default (the
    // table whose updater sits behind a multixact loads back like the others).
    EXPECT_EQ(refused, (std::set<std::string>{"t_default: metadata_unverified"}));
}

// Only base/<db> of a fast-stopped cluster: the tables come by the fragment road, so they are
// rescue entries; what loads back is the server's rows but the N inserts whose visibility
// only hint bits could tell (the M deletes are not the server's rows either), and the
// manifest counts N + M as unproven.
TEST(TableExports, FragmentRoadTablesAreRescueEntriesWithTheirUnprovenTuples) {
    WorkRoot root;
    const std::string cluster = "fragment_hints";
    // The database's directory under base is named after its oid, so the number serves as the path
    // part.
    const std::string db = std::to_string(fixture_database_oid(cluster));
    TempDir input;
    copy_tree(pg16_data(cluster) / "base" / db, input / "base" / db);
    // Taken before the task is created and compared after its release, so that the ingest, the
    // export and the release are all covered.
    const std::string before = tree_snapshot(input.path());
    const std::int64_t id = create_task({input.path().string()});
    ASSERT_EQ(wait_terminal(id), 2) << zediz_last_error_message();
    const std::vector<std::string> ids = document_table_ids(id);
    ASSERT_FALSE(ids.empty());
    std::vector<const char*> pointers;
    for (const std::string& s : ids) pointers.push_back(s.c_str());
    const fs::path out = root / "out";
    ASSERT_EQ(zediz_task_export_tables_v2(id, pointers.data(),
                                          static_cast<std::uint32_t>(pointers.size()), out.c_str(),
                                          nullptr, nullptr),
              0)
        << zediz_last_error_message();
    const std::string result = last_result(id);
    const fs::path folder = first_member(result, "directory");
    const std::string manifest = read_file(folder / "ZeDIZ_manifest.json");

    const fs::path oracle = pg16_cluster(cluster) / "oracle";
    const std::string counts = read_file(oracle / "unhinted.tsv");
    // The file holds N, a tab and M. std::stoull stops at the first character that is not a digit,
    // so a line end after M does no harm.
    const std::uint64_t n = std::stoull(counts.substr(0, counts.find('\t')));
    const std::uint64_t m = std::stoull(counts.substr(counts.find('\t') + 1));
    std::map<std::string, std::vector<std::string>> expected;  // table -> "id\tv\tbig"
    const std::string rows = read_file(oracle / "hint_rows.tsv");
    for (std::size_t at = 0; at < rows.size();) {
        std::size_t end = rows.find('\n', at);
        if (end == std::string::npos) end = rows.size();
        const std::string line = rows.substr(at, end - at);
        at = end + 1;
        // The first column is the table and the rest is kept as one text: "hinted\t7\ta\tb" gives
        // the key hinted and the row "7\ta\tb", which is the shape of the COPY lines compared
        // below.
        const std::size_t tab = line.find('\t');
        const std::string rest = line.substr(tab + 1);
        if (std::stoi(rest.substr(0, rest.find('\t'))) >= 101) continue;  // unhinted inserts
        expected[line.substr(0, tab)].push_back(rest);
    }

    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    ASSERT_TRUE(create_fresh_database(fresh, "fragments"));
    std::uint64_t unproven = 0;
    std::size_t rescue = 0;
    // The JSON quotes belong to the search text, so a longer reason that merely contains these
    // words does not count.
    const std::string reason = "\"tuple_visibility_unproven:fragment_hint\"";
    for (const std::string& t : manifest_tables(manifest)) {
        const std::string name = first_member(t, "relation_name");
        SCOPED_TRACE(name);
        EXPECT_EQ(first_member(t, "result_group"), "rescue");
        ++rescue;
        // Entries must come numbered in manifest order. The fixed "00" agrees with the three-digit
        // names up to the ninth table; a tenth entry is named rescue_010.sql and needs other
        // padding here.
        EXPECT_EQ(first_member(t, "file"), "rescue_00" + std::to_string(rescue) + ".sql");
        const std::size_t skipped_at = t.find("\"skipped_rows\":");
        ASSERT_NE(skipped_at, std::string::npos);
        if (t.find(reason) != std::string::npos) {
            // 15 is the length of the member name with its quotes and colon, so the parse starts
            // at the number and stops at the comma after it. Only tables that carry the hint
            // reason are added up.
            unproven += std::stoull(t.substr(skipped_at + 15));
        }
        const CommandResult load =
            load_sql_script(fresh, "fragments", folder / first_member(t, "file"));
        ASSERT_EQ(load.exit_code, 0) << load.output;
        // Tables without oracle rows must still load without an error; only their content is left
        // uncompared.
        if (!expected.count(name)) continue;
        // Only the table hinted is asked for its column big. The others select a literal null,
        // which COPY prints as \N, so each line has three columns either way.
        const std::string third = name == "hinted" ? "big" : "null";
        const CommandResult copy =
            fresh.query("fragments", "copy (select id, v, " + third + " from \"" +
                                         first_member(t, "schema_name") + "\".\"" + name +
                                         "\" order by id) to stdout;\n");
        ASSERT_EQ(copy.exit_code, 0) << copy.output;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < copy.output.size();) {
            std::size_t end = copy.output.find('\n', at);
            if (end == std::string::npos) end = copy.output.size();
            got.push_back(copy.output.substr(at, end - at));
            at = end + 1;
        }
        // The query orders by id and nothing is sorted here, so the oracle file has to list each
        // table's rows in id order.
        EXPECT_EQ(got, expected[name]);
        // Compared tables are struck off, so whatever is left after the loop is a table of the
        // server that the export missed.
        expected.erase(name);
    }
    EXPECT_TRUE(expected.empty()) << "a table of the server was not exported";
    EXPECT_EQ(unproven, n + m);
    zediz_task_release(id);
    EXPECT_EQ(tree_snapshot(input.path()), before) << "the input was written";
}

TEST(TableExports, SingleTableFileAndItsRefusals) {
    WorkRoot root;
    ReadyTask task("main_road");
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const auto state = TaskManager::instance().find_task(task.id);
    ASSERT_NE(state, nullptr);
    TableDescriptor upper;
    for (const auto& [id, d] : copy_task_tables(*state)) {
        if (d.relation_name == "UPPER") upper = d;
    }
    // A default descriptor has no table id, so this catches the case where the loop found no
    // relation of that name.
    ASSERT_FALSE(upper.table_id.empty());
    const fs::path out = root / "single";
    ASSERT_EQ(
        zediz_task_export_table(task.id, upper.table_id.c_str(), out.c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    // The file name is built from the task id and the three oids. The relation's own name does not
    // enter it, so letter case or unusual characters in that name cannot affect the path.
    const std::string leaf = "ZeDIZ_task_" + std::to_string(task.id) + "_export_db_" +
                             std::to_string(upper.database_oid) + "_nsp_" +
                             std::to_string(upper.namespace_oid) + "_rel_" +
                             std::to_string(upper.rel_oid) + ".sql";
    ASSERT_TRUE(fs::is_regular_file(out / leaf));
    // Comparing the whole text fixes the order of the members as well as their values, and shows
    // that no row was skipped.
    EXPECT_EQ(last_result(task.id),
              "{\"result_version\":1,\"kind\":\"table\",\"task_id\":" + std::to_string(task.id) +
                  ",\"database_oid\":" + std::to_string(upper.database_oid) +
                  ",\"namespace_oid\":" + std::to_string(upper.namespace_oid) +
                  ",\"relation_oid\":" + std::to_string(upper.rel_oid) + ",\"path\":\"" +
                  (out / leaf).string() + "\",\"skipped_rows\":0,\"skip_reasons\":[]}");
    // Kept for the end of the test, where it shows that the refused second export did not touch
    // the file.
    const std::string digest = sha256sum_of(out / leaf);

    // The file loads and equals the source.
    {
        // The block ends the server object's life before the refusal cases start.
        Pg16Server fresh("fresh");
        ASSERT_TRUE(fresh.running()) << fresh.start_error();
        ASSERT_TRUE(create_fresh_database(fresh, "single"));
        const CommandResult load = load_sql_script(fresh, "single", out / leaf);
        ASSERT_EQ(load.exit_code, 0) << load.output;
        const CommandResult copy =
            fresh.query("single", "copy \"My Schema\".\"UPPER\" to stdout;\n");
        std::vector<std::string> got;
        for (std::size_t at = 0; at < copy.output.size();) {
            std::size_t end = copy.output.find('\n', at);
            if (end == std::string::npos) end = copy.output.size();
            got.push_back(copy.output.substr(at, end - at));
            at = end + 1;
        }
        std::sort(got.begin(), got.end());
        std::size_t matched = 0;
        for (const Database& db : kMainRoadDatabases) {
            for (const OracleTable& t : load_oracle_tables("main_road", db.name, db.tag)) {
                // Relation oids are unique only within a database, so both oids have to agree
                // before the rows are compared.
                if (t.descriptor.database_oid != upper.database_oid ||
                    t.descriptor.rel_oid != upper.rel_oid) {
                    continue;
                }
                std::vector<std::string> expected = t.copy_lines;
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(got, expected);
                ++matched;
            }
        }
        // Without this count, a table missing from the oracle would let the block pass with
        // nothing compared.
        EXPECT_EQ(matched, 1u);
    }

    fs::create_directories(root / "real");
    // The link points at a folder that exists and can be written, so the refusal must come from
    // the link itself. The count of files in the real folder at the end shows that nothing went
    // through it.
    fs::create_symlink(root / "real", root / "link");
    struct Case {
        const char* name;
        std::string table;
        std::string folder;
        std::int32_t expected;
        std::int32_t code;  // -1: the last error untouched
        const char* message;
    };
    // The first case relies on the export above having left its file in `out`. In the folder that
    // is not UTF-8, the byte c3 announces a two-byte sequence and 28 is no continuation byte. The
    // last two cases expect 1 and leave both the last error and the status alone, unlike the five
    // that return 9.
    const Case cases[] = {
        {"again", upper.table_id, out.string(), 9, 9, "export_target_collision"},
        {"linked folder", upper.table_id, (root / "link").string(), 9, 9,
         "path_containment_violation"},
        {"relative folder", upper.table_id, "relative/out", 9, 9, "path_containment_violation"},
        {"inside /proc", upper.table_id, "/proc/self/out", 9, 9, "path_containment_violation"},
        {"folder not UTF-8", upper.table_id, (root / "\xc3\x28").string(), 9, 9,
         "path_containment_violation"},
        {"unknown table", "db_1__rel_2", out.string(), 1, -1, nullptr},
        {"100 KB id", std::string(100 * 1024, 'x'), out.string(), 1, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_last_error(kSentinelCode, kSentinelText);
        // Taken per case, because the refusals with code 9 move the task to 6; the two unknown ids
        // therefore find 6 and must leave it there.
        const std::int32_t before = zediz_task_get_status(task.id);
        EXPECT_EQ(
            zediz_task_export_table(task.id, c.table.c_str(), c.folder.c_str(), nullptr, nullptr),
            c.expected);
        if (c.code < 0) {
            EXPECT_EQ(zediz_last_error_code(), kSentinelCode);
            EXPECT_EQ(zediz_task_get_status(task.id), before);
        } else {
            EXPECT_EQ(zediz_last_error_code(), c.code);
            EXPECT_STREQ(zediz_last_error_message(), c.message);
            // Status 6 does not bar the next attempt: the following case gets its own answer, not
            // one about the state.
            EXPECT_EQ(zediz_task_get_status(task.id), 6);
        }
        // Starts at 5 so that a 0 afterwards proves the call wrote it. The result of the
        // successful export above is gone as soon as the first refusal has happened.
        std::uint32_t needed = 5;
        EXPECT_EQ(zediz_task_get_last_export_result_json_v2(task.id, nullptr, 0, &needed), 9);
        EXPECT_EQ(needed, 0u);
        EXPECT_STREQ(zediz_last_error_message(), "export result unavailable");
    }
    EXPECT_EQ(sha256sum_of(out / leaf), digest);
    EXPECT_FALSE(fs::exists(root / "relative"));
    EXPECT_FALSE(fs::exists(root / "\xc3\x28"));
    std::size_t in_real = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "real")) ++in_real;
    EXPECT_EQ(in_real, 0u);
}

// The names directly below `folder` (none when it does not exist).
std::set<std::string> entry_names(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code overload a missing folder gives an end iterator instead of an exception,
    // so the loop simply does not run.
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename());
    return out;
}

// Looks only at names directly in the task folder. rfind with position 0 can match at the start
// alone, which makes it a prefix test.
bool holds_export_spool(const std::string& task_dir) {
    for (const std::string& name : entry_names(task_dir)) {
        if (name.rfind("ZeDIZ_export_spool_", 0) == 0) return true;
    }
    return false;
}

// Rows are written while they are recovered, so a table that fails at its very last page has
// already written nearly all of its script: none of it may reach the output, neither as the
// single table's file nor in a generation, and its spooled text goes at once.
TEST(TableExports, ATableFailingAtItsLastPagePublishesNothingOfIt) {
    WorkRoot root;
    ReadyTask task("page_identity");
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const auto state = TaskManager::instance().find_task(task.id);
    ASSERT_NE(state, nullptr);
    std::string wide_table;  // several pages
    std::string other;
    for (const auto& [id, d] : copy_task_tables(*state)) {
        if (d.relation_name == "wide") wide_table = id;
        if (d.relation_name == "small") other = id;
    }
    ASSERT_FALSE(wide_table.empty());
    ASSERT_FALSE(other.empty());
    // How many pages the table's recovery reads, then a fault at the last of them.
    reset_test_hooks();
    // This unarmed run serves twice: it counts the page reads, and its file is the reference for
    // the last comparison of the test.
    ASSERT_EQ(zediz_task_export_table(task.id, wide_table.c_str(), (root / "whole").c_str(), nullptr,
                                      nullptr),
              0)
        << zediz_last_error_message();
    const std::int64_t pages = test_hook_visits("table_rows.page_read");
    // With a single page the fault would strike before a row had been written, and the removal of
    // partial output would not be tested.
    ASSERT_GT(pages, 1) << "the table must span several pages";
    // Takes the only file in the folder, so the test need not build its name from the oids.
    const std::string whole = read_file(root / "whole" / *entry_names(root / "whole").begin());

    // For a table of 5 pages the argument is 4: four reads pass and the fault hits the fifth.
    arm_test_hook_failure("table_rows.page_read", pages - 1, 1);
    const fs::path single = root / "single";
    EXPECT_EQ(zediz_task_export_table(task.id, wide_table.c_str(), single.c_str(), nullptr, nullptr), 9);
    // The single call wraps the reason in a sentence with the table's name. The list export below
    // carries the same token bare, as the reason of a skipped entry.
    EXPECT_STREQ(zediz_last_error_message(),
                 "exact export blocked for table wide: parent_final_visibility_unproven");
    // Not even the folder the file was opened in stays.
    EXPECT_FALSE(fs::exists(single));
    EXPECT_FALSE(holds_export_spool(state->task_dir));

    // In a list, the failing table is skipped and the next one exported whole.
    arm_test_hook_failure("table_rows.page_read", pages - 1, 1);
    // The failing table is listed first, so the second one shows that a failure does not end the
    // list.
    const char* both[] = {wide_table.c_str(), other.c_str()};
    const fs::path list = root / "list";
    ASSERT_EQ(zediz_task_export_tables_v2(task.id, both, 2, list.c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    reset_test_hooks();
    const std::string result = last_result(task.id);
    const std::string batch = result.substr(result.rfind(",\"batch\":") + 9);
    EXPECT_NE(batch.find("\"succeeded_table_ids\":[\"" + other + "\"]"), std::string::npos)
        << batch;
    EXPECT_EQ(string_members(batch, "reason"),
              std::vector<std::string>{"parent_final_visibility_unproven"});
    const fs::path folder = first_member(result, "directory");
    // The generation folder must be the only thing in the list folder, so no temporary file or
    // folder may remain beside it.
    EXPECT_EQ(entry_names(list), std::set<std::string>{folder.filename().string()});
    EXPECT_EQ(entry_names(folder),
              (std::set<std::string>{"ZeDIZ_manifest.json", "confirmed.sql", "recovery_report.json"}));
    // The failed table's name must not even appear in the script: a statement written before the
    // fault would give it away.
    EXPECT_EQ(read_file(folder / "confirmed.sql").find("\"wide\""), std::string::npos);
    EXPECT_FALSE(holds_export_spool(state->task_dir));

    // Unarmed again, the same table gives the same file as before.
    const fs::path again = root / "again";
    ASSERT_EQ(zediz_task_export_table(task.id, wide_table.c_str(), again.c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    // Equal text shows that the two faults left nothing behind that changes a later export of the
    // same table.
    EXPECT_EQ(read_file(again / *entry_names(again).begin()), whole);
}

// Counts the progress reports of one export and cancels its task at the third table.
struct CancelAtThird {
    std::int64_t task = 0;
    int tables = 0;
    static void callback(void* user, std::int64_t id, std::int32_t stage, double percent,
                         const char*) {
        auto* self = static_cast<CancelAtThird*>(user);
        // Reports at 0 and at 100 percent are ignored, so the count follows the tables and not the
        // start or the end of the export.
        if (stage != 3 || percent <= 0.0 || percent >= 100.0) return;
        // Tests for equality, so the cancel is sent once even if more reports were to follow.
        if (++self->tables == 3) zediz_task_cancel(id);
    }
};

// The order of the parts matters. The refusals need an idle task, the cancel leaves a flag that is
// cleared by hand before the release part, and the release part ends with the task gone, so
// nothing that needs the task can come after it.
TEST(TableExports, AdmissionRefusalsAndACancelBetweenTables) {
    WorkRoot root;
    ReadyTask task("main_road");
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const auto state = TaskManager::instance().find_task(task.id);
    ASSERT_NE(state, nullptr);
    std::vector<std::string> ids = document_table_ids(task.id);
    ASSERT_GE(ids.size(), 5u);
    const fs::path out = root / "out";
    // 65537 copies of one id, sent to task -5. The answer expected is the one about the count, so
    // the count is checked before repeats are looked for and before the task is looked up.
    const std::vector<const char*> many(65537, "db_1__rel_2");
    // With a count of 3 the array holds a repeat; with a count of 1 only its first, valid id is
    // read, which is how the other cases use it.
    const char* repeated[] = {ids[0].c_str(), ids[1].c_str(), ids[0].c_str()};
    const char* empty_id[] = {ids[0].c_str(), ""};
    // Three ways of being unknown: a well-formed catalog id the task does not have, an id of the
    // other scheme, and plain text. The report checked below gives the reason for each.
    const char* unknown[] = {"db_1__rel_2", "s2b:1:2", "not an id"};

    struct Case {
        const char* name;
        // The lambdas capture by reference, so the arrays, the id list and the paths must outlive
        // the case list.
        std::function<std::int32_t()> call;
        std::int32_t expected;
        std::int32_t code;  // -1: the last error untouched
        const char* message;
        std::int32_t state_after;
    };
    // Cases that are refused without touching the task expect the status 2 it started with, so
    // they have to run before the folder case, which leaves 6. The last case then shows the task
    // going back to 2 when none of its ids can be exported.
    const std::vector<Case> cases = {
        {"65537 ids, unknown task",
         [&] {
             return zediz_task_export_tables_v2(-5, many.data(), 65537, out.c_str(), nullptr,
                                                nullptr);
         },
         1, 1, "table count exceeds hard limit", 2},
        {"repeated id",
         [&] {
             return zediz_task_export_tables_v2(task.id, repeated, 3, out.c_str(), nullptr,
                                                nullptr);
         },
         1, 1, "invalid or duplicate table id", 2},
        {"empty id",
         [&] {
             return zediz_task_export_tables_v2(task.id, empty_id, 2, out.c_str(), nullptr,
                                                nullptr);
         },
         1, 1, "invalid or duplicate table id", 2},
        {"unknown task",
         [&] {
             return zediz_task_export_tables_v2(task.id + 1000, repeated, 1, out.c_str(), nullptr,
                                                nullptr);
         },
         1, -1, nullptr, 2},
        {"null folder",
         [&] {
             return zediz_task_export_tables_v2(task.id, repeated, 1, nullptr, nullptr, nullptr);
         },
         1, -1, nullptr, 2},
        {"export all with a null folder",
         [&] { return zediz_task_export_all(task.id, nullptr, nullptr, nullptr); }, 1, -1, nullptr,
         2},
        {"export all with no selected ids",
         [&] { return zediz_task_export_all(task.id, out.c_str(), nullptr, nullptr); }, 1, 1,
         "no tables selected", 2},
        {"list into a folder not UTF-8",
         [&] {
             const char* known[] = {ids[0].c_str()};
             return zediz_task_export_tables_v2(task.id, known, 1,
                                                (root / "\xc3\x28").c_str(), nullptr, nullptr);
         },
         9, 9, "path_containment_violation", 6},
        {"no id known",
         [&] {
             return zediz_task_export_tables_v2(task.id, unknown, 3, out.c_str(), nullptr, nullptr);
         },
         9, 9, "no_selectable_tables", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_last_error(kSentinelCode, kSentinelText);
        EXPECT_EQ(c.call(), c.expected);
        if (c.code < 0) {
            EXPECT_EQ(zediz_last_error_code(), kSentinelCode);
        } else {
            EXPECT_EQ(zediz_last_error_code(), c.code);
            EXPECT_STREQ(zediz_last_error_message(), c.message);
        }
        EXPECT_EQ(zediz_task_get_status(task.id), c.state_after);
        // A refused call must give the operation slot back; if it stayed taken, the cases after it
        // could not run.
        EXPECT_EQ(state->operation.load(), TaskOperation::NONE);
    }
    EXPECT_FALSE(fs::exists(out)) << "no folder for an export that published nothing";
    const std::string stored = state->store->get_task_metadata("export_batch_report_json");
    // Written by the last case, although that call failed. The numbers 1 and 2 are taken from the
    // text of the catalog id even though the task has no such table; the two ids that are not
    // catalog ids report 0 for both.
    EXPECT_EQ(stored,
              "{\"operation\":\"export\",\"requested\":3,\"succeeded\":0,"
              "\"succeeded_table_ids\":[],\"skipped\":["
              "{\"id\":\"db_1__rel_2\",\"database_oid\":1,\"relation_oid\":2,"
              "\"availability_state\":\"\",\"reason\":\"catalog_identity_missing\"},"
              "{\"id\":\"s2b:1:2\",\"database_oid\":0,\"relation_oid\":0,"
              "\"availability_state\":\"\",\"reason\":\"invalid_table_id\"},"
              "{\"id\":\"not an id\",\"database_oid\":0,\"relation_oid\":0,"
              "\"availability_state\":\"\",\"reason\":\"invalid_table_id\"}]}");

    // A second export while one runs: the operation mutex is held.
    {
        // The test itself holds the mutex in place of a running export. Both calls have to answer
        // at once, since waiting for the mutex here would never end.
        std::unique_lock<std::mutex> held(state->operation_mutex);
        set_last_error(kSentinelCode, kSentinelText);
        EXPECT_EQ(zediz_task_export_tables_v2(task.id, repeated, 1, out.c_str(), nullptr, nullptr),
                  10);
        EXPECT_STREQ(zediz_last_error_message(), "task export already running");
        EXPECT_EQ(zediz_task_export_table(task.id, repeated[0], out.c_str(), nullptr, nullptr), 10);
        EXPECT_STREQ(zediz_last_error_message(), "task export already running");
    }

    // A cancel at the report of the third of five tables returns before the fourth.
    ASSERT_TRUE(state->store->set_task_metadata("export_batch_report_json", "before"));
    CancelAtThird cancel;
    const char* five[] = {ids[0].c_str(), ids[1].c_str(), ids[2].c_str(), ids[3].c_str(),
                          ids[4].c_str()};
    set_last_error(kSentinelCode, kSentinelText);
    EXPECT_EQ(zediz_task_export_tables_v2(task.id, five, 5, out.c_str(), &CancelAtThird::callback,
                                          &cancel),
              3);
    // A count above three would mean that a further table was reported after the cancel.
    EXPECT_EQ(cancel.tables, 3);
    // A cancelled export returns 3 and leaves the last error alone, so a caller has to tell a
    // cancel by the return value.
    EXPECT_EQ(zediz_last_error_code(), kSentinelCode);
    EXPECT_EQ(zediz_task_get_status(task.id), 7);
    EXPECT_FALSE(fs::exists(out));
    // The text planted before the export is still there: a cancelled export does not replace the
    // earlier batch report.
    EXPECT_EQ(state->store->get_task_metadata("export_batch_report_json"), "before");
    std::uint32_t needed = 0;
    EXPECT_EQ(zediz_task_get_last_export_result_json_v2(task.id, nullptr, 0, &needed), 9);

    // A release whose finalisation has not run yet (the flag set without queueing the task)
    // refuses the export; the export's own end then finalises the task.
    state->cancel_requested.store(false);
    {
        // The cancel flag was cleared just before, so a cancel left over from the part above
        // cannot be mistaken for the release that is tested here.
        std::lock_guard<std::mutex> lock(state->release_mutex);
        state->release_requested.store(true);
    }
    set_last_error(kSentinelCode, kSentinelText);
    EXPECT_EQ(zediz_task_export_tables_v2(task.id, five, 5, out.c_str(), nullptr, nullptr), 10);
    EXPECT_STREQ(zediz_last_error_message(), "task release already requested");
    EXPECT_EQ(state->operation.load(), TaskOperation::NONE);
    // Finalising is waited for instead of checked at once, because it need not be complete when
    // the refused call returns.
    EXPECT_TRUE(wait_until([&] { return TaskManager::instance().find_task(task.id) == nullptr; }));
    // The manager no longer finds the task, yet its status can still be asked for and is 6.
    EXPECT_EQ(zediz_task_get_status(task.id), 6);
}

// A pair task exports its one paired table as one file, through the list and the single
// call alike; other selections and a changed sealed heap are refused.
TEST(TableExports, PairTaskExportsItsPairedTable) {
    // The DDL text and the heap file come from two different fixture clusters, so the pair is
    // joined only by the parameters given here.
    WorkRoot root;
    const fs::path oracle = pg16_cluster("pair_road_pg15") / "oracle";
    write_file(root / "typed.sql", read_file(oracle / "dump_typed.sql"));
    std::string heap;
    for (const auto& row : read_tsv(pg16_cluster("pair_road") / "oracle" / "files.tsv")) {
        if (row.at(0) == "typed") heap = (pg16_data("pair_road") / *row.at(1)).string();
    }
    ASSERT_FALSE(heap.empty());
    const std::string heap_digest = sha256sum_of(heap);
    // The parameters hold bare pointers, so the path strings are kept in named variables that
    // outlive the create call.
    const std::string ddl = (root / "typed.sql").string();
    PairParams params{};
    params.ddl_path = ddl.c_str();
    params.heap_path = heap.c_str();
    params.pg_major = 16;
    params.source_encoding = "UTF-8";
    const std::int64_t id = zediz_pair_task_create(&params);
    ASSERT_GT(id, 0) << zediz_last_error_message();
    // A pair task goes straight to 5, where the cluster tasks of the other tests stop at 2 until
    // something is exported.
    ASSERT_EQ(wait_terminal(id), 5) << zediz_last_error_message();
    const auto state = TaskManager::instance().find_task(id);
    ASSERT_NE(state, nullptr);
    std::string pair_id;
    {
        // The pair data is read under the task's shared lock, and the id is copied out so that the
        // lock need not be held during the exports.
        std::shared_lock<std::shared_mutex> lock(state->data_mutex);
        ASSERT_NE(state->pair_info, nullptr);
        pair_id = state->pair_info->pair_id;
    }
    const std::string table = "pair:" + pair_id;
    const std::string leaf = "ZeDIZ_pair_" + pair_id + ".sql";

    const char* one[] = {table.c_str()};
    const fs::path list_out = root / "list";
    ASSERT_EQ(zediz_task_export_tables_v2(id, one, 1, list_out.c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    EXPECT_EQ(zediz_task_get_status(id), 5);
    // Even through the list call the result is of kind table, with no generation folder or
    // manifest: the script lies directly in the requested folder.
    const std::string prefix =
        "{\"result_version\":1,\"kind\":\"table\",\"task_id\":" + std::to_string(id) +
        ",\"mode\":\"explicit_heap_pair\",\"pair_id\":\"" + pair_id + "\",\"path\":\"";
    EXPECT_EQ(last_result(id),
              prefix + (list_out / leaf).string() + "\",\"skipped_rows\":0,\"skip_reasons\":[]}");
    // The lambda limits the shared lock to copying the report; the comparison is then made without
    // it.
    EXPECT_EQ(state->store->get_task_metadata("pair_report_json"), [&] {
        std::shared_lock<std::shared_mutex> lock(state->data_mutex);
        return state->pair_info->pair_report_json;
    }());
    const fs::path single_out = root / "single";
    ASSERT_EQ(zediz_task_export_table(id, table.c_str(), single_out.c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    // The same bytes from both calls show that the two routes write the same script.
    EXPECT_EQ(sha256sum_of(single_out / leaf), sha256sum_of(list_out / leaf));
    {
        Pg16Server fresh("fresh");
        ASSERT_TRUE(fresh.running()) << fresh.start_error();
        ASSERT_TRUE(create_fresh_database(fresh, "pair"));
        const CommandResult load = load_sql_script(fresh, "pair", list_out / leaf);
        EXPECT_EQ(load.exit_code, 0) << load.output;
    }

    // A valid id does not rescue the selection: one foreign id beside it is enough to have the
    // whole call refused.
    const char* two[] = {table.c_str(), "db_1__rel_2"};
    EXPECT_EQ(zediz_task_export_tables_v2(id, two, 2, (root / "two").c_str(), nullptr, nullptr), 1);
    EXPECT_STREQ(zediz_last_error_message(), "PAIR_TABLE_SELECTION_INVALID");
    EXPECT_EQ(zediz_task_get_status(id), 6);
    const char* other[] = {"db_1__rel_2"};
    EXPECT_EQ(zediz_task_export_tables_v2(id, other, 1, (root / "two").c_str(), nullptr, nullptr),
              1);
    EXPECT_STREQ(zediz_last_error_message(), "PAIR_TABLE_SELECTION_INVALID");

    // One byte of the sealed copy changed.
    const fs::path sealed = root / "tasks" / std::to_string(id) / "pair" / "source.heap";
    std::string bytes = read_file(sealed);
    ASSERT_GT(bytes.size(), 100u);
    // Flipping the lowest bit always changes the byte and keeps the length, so a comparison of
    // file sizes alone would not notice it.
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    // Write permission is added first, because the sealed copy may not be writable by its owner.
    fs::permissions(sealed, fs::perms::owner_write, fs::perm_options::add);
    write_file(sealed, bytes);
    EXPECT_EQ(zediz_task_export_tables_v2(id, one, 1, (root / "changed").c_str(), nullptr, nullptr),
              9);
    EXPECT_STREQ(zediz_last_error_message(), "PAIR_SOURCE_CHANGED");
    EXPECT_EQ(
        zediz_task_export_table(id, table.c_str(), (root / "changed").c_str(), nullptr, nullptr),
        9);
    // The single call puts the token behind the table's name, whereas the list call just above
    // reports the token alone.
    EXPECT_STREQ(zediz_last_error_message(),
                 "exact export blocked for table typed: PAIR_SOURCE_CHANGED");
    EXPECT_FALSE(fs::exists(root / "changed" / leaf));
    std::uint32_t needed = 0;
    EXPECT_EQ(zediz_task_get_last_export_result_json_v2(id, nullptr, 0, &needed), 9);
    // The digest of the original heap is compared last, after the exports and the refusals, to
    // show that the task never wrote to its input.
    EXPECT_EQ(sha256sum_of(heap), heap_digest);
    zediz_task_release(id);
}

// The row cap: a table of exactly 1,000,000 rows is exported by both calls; one row more is
// refused whole, never cut: no file for the single call, a skipped entry for the list.
TEST(TableExports, RowCapExportsTheLimitAndRefusesOneRowMore) {
    // Both single exports go to the same folder, so counting its files afterwards shows whether
    // the refused table left anything there.
    WorkRoot root;
    ReadyTask task("row_limit");
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const auto state = TaskManager::instance().find_task(task.id);
    ASSERT_NE(state, nullptr);
    std::string at_cap;
    std::string over_cap;
    for (const auto& [id, d] : copy_task_tables(*state)) {
        if (d.relation_name == "at_cap") at_cap = id;
        if (d.relation_name == "over_cap") over_cap = id;
    }
    ASSERT_FALSE(at_cap.empty());
    ASSERT_FALSE(over_cap.empty());
    const fs::path single = root / "single";
    EXPECT_EQ(zediz_task_export_table(task.id, at_cap.c_str(), single.c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    EXPECT_EQ(zediz_task_export_table(task.id, over_cap.c_str(), single.c_str(), nullptr, nullptr),
              9);
    EXPECT_STREQ(zediz_last_error_message(),
                 "export row safety limit reached; refusing to write an incomplete SQL file");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(single)) ++files;
    EXPECT_EQ(files, 1u) << "only the table at the cap has a file";

    const char* both[] = {at_cap.c_str(), over_cap.c_str()};
    const fs::path list = root / "list";
    // The list call succeeds as long as one table can be exported; the table over the cap appears
    // as a skip with its reason instead of failing the call.
    ASSERT_EQ(zediz_task_export_tables_v2(task.id, both, 2, list.c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    const std::string result = last_result(task.id);
    const std::string batch = result.substr(result.rfind(",\"batch\":") + 9);
    EXPECT_NE(batch.find("\"succeeded_table_ids\":[\"" + at_cap + "\"]"), std::string::npos)
        << batch;
    EXPECT_NE(batch.find("{\"id\":\"" + over_cap + "\","), std::string::npos) << batch;
    EXPECT_EQ(string_members(batch, "reason"), std::vector<std::string>{"export_row_limit"});
    const fs::path folder = first_member(result, "directory");
    const std::string sql = read_file(folder / "confirmed.sql");
    // Counts INSERT at the start of a line only. With one statement per row, the expected 1000000
    // is also the number of rows written.
    std::size_t inserts = 0;
    for (std::size_t at = sql.find("\nINSERT "); at != std::string::npos;
         at = sql.find("\nINSERT ", at + 1)) {
        ++inserts;
    }
    EXPECT_EQ(inserts, 1000000u);
    EXPECT_EQ(entry_names(list), std::set<std::string>{folder.filename().string()});
    EXPECT_EQ(entry_names(folder),
              (std::set<std::string>{"ZeDIZ_manifest.json", "confirmed.sql", "recovery_report.json"}));
    EXPECT_FALSE(holds_export_spool(state->task_dir));
}

// ---- The pieces of a batch, on descriptors ---------------------------------------------

TableDescriptor descriptor(const std::string& id, const char* mapping, const char* identity,
                           const char* visibility = "clean_mvcc",
                           const char* state = "recoverable") {
    // The defaults of the last two parameters describe a clean table, so each case spells out only
    // what makes it different.
    TableDescriptor d;
    d.table_id = id;
    d.relation_mapping_source = mapping;
    d.sql_identity_source = identity;
    d.visibility_kind = visibility;
    d.recovery_state = state;
    return d;
}

// The kind depends on the table id, the mapping source and the identity source together; in the
// cases where one does not fit the others, the answer falls back to catalog. The group then
// follows from the kind and, for catalog tables, from visibility and recovery state.
TEST(TableExports, ClassificationAndResultGroups) {
    const std::string generation = "scan_42";
    // The id depends on the generation's name, so the id made for scan_43 must not pass as the
    // pool of scan_42.
    const std::string pool = make_s2b_pool_table_id(generation);
    EXPECT_EQ(pool.size(), 73u);
    struct Case {
        const char* name;
        TableDescriptor d;
        ExportTableKind kind;
        const char* group;
    };
    // The two branch sources each have their own identity source, and crossing them is not
    // accepted. The ids s2b:03:4 and s2b:0:4 are not branch ids either: padding would give one
    // branch two spellings, and the number 0 is not valid.
    const Case cases[] = {
        {"catalog clean", descriptor("db_1__rel_2", "catalog", "catalog"), ExportTableKind::catalog,
         "confirmed"},
        {"catalog degraded",
         descriptor("db_1__rel_2", "catalog", "catalog", "clean_mvcc", "degraded"),
         ExportTableKind::catalog, "rescue"},
        {"catalog unproven", descriptor("db_1__rel_2", "catalog", "catalog", "unproven"),
         ExportTableKind::catalog, "rescue"},
        {"branch user ddl", descriptor("s2b:3:4", "scan_s2b_branch_user_ddl", "user_ddl"),
         ExportTableKind::branch, "rescue"},
        {"branch catalog", descriptor("s2b:3:4", "scan_s2b_branch_catalog", "scan_s2b_catalog"),
         ExportTableKind::branch, "rescue"},
        {"branch sources crossed", descriptor("s2b:3:4", "scan_s2b_branch_catalog", "user_ddl"),
         ExportTableKind::catalog, "confirmed"},
        {"branch id padded", descriptor("s2b:03:4", "scan_s2b_branch_user_ddl", "user_ddl"),
         ExportTableKind::catalog, "confirmed"},
        {"branch id zero", descriptor("s2b:0:4", "scan_s2b_branch_user_ddl", "user_ddl"),
         ExportTableKind::catalog, "confirmed"},
        {"pool", descriptor(pool, "scan_s2b_unattributed_pool_user_ddl", "user_ddl"),
         ExportTableKind::pool, "rescue"},
        {"pool of another generation",
         descriptor(make_s2b_pool_table_id("scan_43"), "scan_s2b_unattributed_pool_user_ddl",
                    "user_ddl"),
         ExportTableKind::catalog, "confirmed"},
        {"pool sources on a branch id",
         descriptor("s2b:3:4", "scan_s2b_unattributed_pool_user_ddl", "user_ddl"),
         ExportTableKind::catalog, "confirmed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExportTableKind kind = classify_export_table(c.d, generation);
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(export_result_group(c.d, kind), c.group);
    }
    EXPECT_FALSE(is_s2b_pool_table_id(make_s2b_pool_table_id(""), ""));
    std::int64_t set = 0;
    std::int64_t branch = 0;
    // Each text breaks one rule: a part missing or empty, a sign, a third part, upper case, or a
    // number too large. 9223372036854775808 is one more than a signed 64-bit integer can hold.
    for (const char* bad : {"s2b:1", "s2b:1:", "s2b::2", "s2b:-1:2", "s2b:1:2:3", "s2b:+1:2",
                            "s2b:9223372036854775808:1", "S2B:1:2"}) {
        EXPECT_FALSE(parse_s2b_table_id(bad, set, branch)) << bad;
    }
    // The largest value that fits must survive being written into an id and parsed again, so the
    // bound itself is accepted.
    ASSERT_TRUE(parse_s2b_table_id(make_s2b_table_id(9223372036854775807, 12), set, branch));
    EXPECT_EQ(set, 9223372036854775807);
    EXPECT_EQ(branch, 12);

    const TableDescriptor rescue = descriptor("s2b:3:4", "scan_s2b_branch_user_ddl", "user_ddl");
    // For a catalog table the salvage report passed in is ignored: the x of the argument does not
    // show up in the answer.
    EXPECT_EQ(export_entry_details(descriptor("db_1__rel_2", "c", "c"), ExportTableKind::catalog,
                                   "{\"x\":1}"),
              "{\"visibility_proven\":true,\"notes\":[\"catalog_identity_export\"]}");
    // For a branch the attribution is null, neither proven nor disproven, and the salvage report
    // is embedded as JSON, not as a quoted string.
    EXPECT_EQ(export_entry_details(rescue, ExportTableKind::branch, "{\"x\":1}"),
              "{\"visibility_proven\":false,\"attribution_proven\":null,\"notes\":["
              "\"rescue_rows_are_not_confirmed\"],\"relation_mapping_source\":"
              "\"scan_s2b_branch_user_ddl\",\"sql_identity_source\":\"user_ddl\","
              "\"salvage_report\":{\"x\":1}}");
    // A lone brace is not valid JSON. The salvage report is then left out altogether, because
    // embedding it would make the whole entry unreadable.
    EXPECT_EQ(export_entry_details(rescue, ExportTableKind::pool, "{"),
              "{\"visibility_proven\":false,\"attribution_proven\":false,\"notes\":["
              "\"rescue_rows_are_not_confirmed\",\"unattributed_pages_tried_with_user_ddl\"],"
              "\"relation_mapping_source\":\"scan_s2b_branch_user_ddl\","
              "\"sql_identity_source\":\"user_ddl\"}");
}

TEST(TableExports, FileNamesCapacityAndTheBatchReport) {
    // The first confirmed file has no number. Rescue numbers are padded to three digits, 1
    // becoming 001, and simply grow wider from 1000 on instead of being cut.
    const struct {
        bool confirmed;
        std::uint64_t k;
        const char* name;
    } names[] = {{true, 1, "confirmed.sql"},     {true, 2, "confirmed_2.sql"},
                 {true, 10, "confirmed_10.sql"}, {false, 1, "rescue_001.sql"},
                 {false, 999, "rescue_999.sql"}, {false, 1000, "rescue_1000.sql"}};
    for (const auto& n : names) EXPECT_EQ(export_entry_file_name(n.confirmed, n.k), n.name);

    EXPECT_EQ(estimate_manifest_capacity({}, {}), 1024u);
    // The entry's lengths sum to 6 and the skip's to 15, so the estimate is 1024 + 72 + 2048 + 90
    // + 512 = 3746: a base, then six bytes per character in the skip and twelve in the entry, plus
    // a fixed part for each.
    EXPECT_EQ(estimate_manifest_capacity({{1, 2, 3}}, {{4, 5, 6}}),
              1024u + 12u * 6u + 2048u + 6u * 15u + 512u);
    // Twice this value is SIZE_MAX - 1, so adding 4 wraps around to 2. Unchecked, the sum of the
    // lengths would look tiny instead of huge.
    const std::size_t huge = SIZE_MAX / 2;
    try {
        estimate_manifest_capacity({{huge, huge, 4}}, {});
        ADD_FAILURE() << "no overflow";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "export manifest capacity overflow");
    }
    try {
        // Here the sum itself still fits; it is the multiplication by 6 that passes SIZE_MAX. The
        // message differs from the one above, so a caller can tell which part was too large.
        estimate_manifest_capacity({}, {{SIZE_MAX / 6 + 1, 0, 0}});
        ADD_FAILURE() << "no overflow";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "export batch report capacity overflow");
    }

    TableSkipEntry quoted;
    quoted.table_id = "a\"b";
    quoted.reason = "r\\s";
    // A null operation becomes an empty text. The requested count is taken as given, while the
    // succeeded count is the length of the list, and the quote and the backslash come out escaped.
    EXPECT_EQ(build_batch_report_json(nullptr, 2, {"db_1__rel_2"}, {quoted}),
              "{\"operation\":\"\",\"requested\":2,\"succeeded\":1,\"succeeded_table_ids\":["
              "\"db_1__rel_2\"],\"skipped\":[{\"id\":\"a\\\"b\",\"database_oid\":0,"
              "\"relation_oid\":0,\"availability_state\":\"\",\"reason\":\"r\\\\s\"}]}");
    // Without a store there is nothing to look up, so the oids are read from the id and the reason
    // passed in is kept.
    const TableSkipEntry no_store = check_table_recovery_availability(nullptr, "db_7__rel_9", "x");
    EXPECT_EQ(no_store.database_oid, 7u);
    EXPECT_EQ(no_store.relation_oid, 9u);
    EXPECT_EQ(no_store.reason, "x");
    // The padded 07 makes the id invalid, and that reason replaces the one passed in.
    EXPECT_EQ(check_table_recovery_availability(nullptr, "db_07__rel_9", "x").reason,
              "invalid_table_id");

    ExportV3Outcome outcome;
    // Set beforehand to show that recording a failure fills in the failure's fields without
    // clearing the rest.
    outcome.generation = "kept";
    // The code passed in is also the return value, so a failing path can record and return in one
    // statement. A cancel is marked as retryable, unlike the plain failure below.
    EXPECT_EQ(record_export_failure(&outcome, 3, "cancelled", "recover", "export_cancelled", 3), 3);
    EXPECT_EQ(outcome.terminal_state, ExportV3TerminalState::cancelled);
    EXPECT_TRUE(outcome.retryable);
    EXPECT_EQ(outcome.index, 3);
    EXPECT_EQ(outcome.generation, "kept");
    // Null or empty texts are replaced by defaults, so a recorded failure always names a code, a
    // stage and a token.
    EXPECT_EQ(record_export_failure(&outcome, 9, nullptr, "", nullptr, -1), 9);
    EXPECT_EQ(outcome.terminal_state, ExportV3TerminalState::failed);
    EXPECT_FALSE(outcome.retryable);
    EXPECT_EQ(outcome.code + "/" + outcome.stage + "/" + outcome.token,
              "export_failed/export/export_failed");
    // A caller that wants no outcome may pass null and still gets its code back.
    EXPECT_EQ(record_export_failure(nullptr, 2, "x", "y", "z", 0), 2);
}

}  // namespace
}  // namespace zediz::testing
