/*
 * Runs the export manifest reader against text produced by the engine's own writer.
 * base_manifest() builds one accepted manifest, replaced() turns it into variants by editing the
 * text, and reads() answers whether a variant is accepted for a given generation and list of
 * expected files. Some tests change the text, others change the expected files, and others swap in
 * escapes that must decode. The checks of export file names are tested directly as well. The last
 * test returns to the writer and reads back randomly filled batches, so the two sides cannot drift
 * apart unnoticed.
 */
#include "export/export_manifest_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "export/export_name_checks.h"
#include "export_fixtures.h"

namespace zediz::internal {
namespace {

using export_testing::build_manifest;
using export_testing::make_entry;
using export_testing::reads;

// Has the form of a SHA-256 in lower-case hex, so a mismatch against it comes from the value and
// not from its length or alphabet.
const std::string kDigest(64, 'a');

// A manifest of two tables with a batch member, written by the engine's own writer.
struct Base {
    // Kept beside the built text because tests publish the same entries again without a batch
    // member.
    std::vector<ExportTableEntry> entries;
    ExportBatchOutcome outcome;
    // Holds the manifest text and the matching list of expected files that reads() compares it
    // with.
    export_testing::BuiltManifest built;
};

// The refusal cases below search for literal pieces of this manifest, such as relation 24576,
// requested 3 or confirmed_000123.sql. Changing a value here means changing those patterns too.
Base base_manifest() {
    Base b;
    b.entries.push_back(make_entry(16384, 2200, 24576, "INSERT 1;\n"));
    b.entries.push_back(make_entry(16384, 2200, 24580, "INSERT 2;\n", "confirmed_000123.sql"));
    // Must equal succeeded plus skipped: 2 tables exported and 1 skipped make 3.
    b.outcome.requested = 3;
    // The ids stand in the order of the entries; the "succeeded order" case shows that swapping
    // them is refused.
    b.outcome.succeeded_table_ids = {b.entries[0].descriptor.table_id,
                                     b.entries[1].descriptor.table_id};
    b.outcome.skipped.push_back(
        TableSkipEntry{"db_16384__rel_1", 16384, 1, "row_recovery_failed", "quarantined"});
    // The empty braces pass no row-skip summaries, so the tables carry "skipped_rows":0 and
    // "skip_reasons":[], the text that several cases edit.
    b.built = build_manifest(7, "7_100", b.entries, {}, &b.outcome);
    return b;
}

// Changes the first occurrence and leaves later ones alone. A pattern that is not found fails the
// test, since an unchanged manifest would otherwise slip through a test that expects acceptance.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace throws when given npos as a position, so the text is returned as it
    // came and the remaining cases still run.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ExportManifestReader, AcceptsTheWritersManifestWithAndWithoutBatch) {
    const Base b = base_manifest();
    EXPECT_TRUE(reads(b.built.text, "7_100", b.built.files));
    // White space after the closing brace is tolerated, while the cases "trailing bytes" and
    // "second object" show that other text there is not.
    EXPECT_TRUE(reads(b.built.text + " \r\n\t", "7_100", b.built.files));
    const auto plain = build_manifest(7, "7_100", b.entries);
    // Without an outcome the writer leaves the member out altogether instead of writing an empty
    // one.
    EXPECT_EQ(plain.text.find("\"batch\""), std::string::npos);
    EXPECT_TRUE(reads(plain.text, "7_100", plain.files));

    // More than 16 tables with a batch member.
    std::vector<ExportTableEntry> many;
    ExportBatchOutcome outcome;
    for (std::uint32_t i = 1; i <= 20; ++i) {
        many.push_back(make_entry(5, 2200, 100 + i, "SELECT " + std::to_string(i) + ";"));
        outcome.succeeded_table_ids.push_back(many.back().descriptor.table_id);
    }
    // No table is skipped here, so requested equals the 20 succeeded ids.
    outcome.requested = 20;
    const auto large = build_manifest(9, "9_1", many, {}, &outcome);
    EXPECT_TRUE(reads(large.text, "9_1", large.files));
}

// Every case starts from a manifest the previous test accepts. Cases about the reason list first
// raise skipped_rows to 1 where needed, so that the rule tying rows to reasons is not what refuses
// them.
TEST(ExportManifestReader, RefusesEveryDeviation) {
    const Base b = base_manifest();
    const std::string& m = b.built.text;
    const std::string first_digest = b.built.files[0].sha256;
    struct Case {
        const char* name;
        std::string text;
    };
    // Key order and number spelling belong to the format: 01 and 1.0 are refused although both
    // equal 1. The batch counts are checked against the lists, so changing either side alone is
    // enough for a refusal.
    const std::vector<Case> cases = {
        {"swapped keys", replaced(m, "\"software\":\"ZeDIZ\",\"manifest_version\":1",
                                  "\"manifest_version\":1,\"software\":\"ZeDIZ\"")},
        {"extra key", replaced(m, "\"task_id\":7,", "\"task_id\":7,\"x\":1,")},
        {"missing key", replaced(m, "\"manifest_version\":1,", "")},
        {"version 2", replaced(m, "\"manifest_version\":1", "\"manifest_version\":2")},
        {"version 01", replaced(m, "\"manifest_version\":1", "\"manifest_version\":01")},
        {"version 1.0", replaced(m, "\"manifest_version\":1", "\"manifest_version\":1.0")},
        {"other software", replaced(m, "\"ZeDIZ\"", "\"ZeDIZx\"")},
        {"task 0", replaced(m, "\"task_id\":7", "\"task_id\":0")},
        {"other generation", replaced(m, "\"7_100\"", "\"7_101\"")},
        {"trailing bytes", m + "x"},
        {"second object", m + "{}"},
        {"rows without reasons", replaced(m, "\"skipped_rows\":0", "\"skipped_rows\":3")},
        {"reason without rows", replaced(m, "\"skip_reasons\":[]", "\"skip_reasons\":[\"a:b\"]")},
        {"empty reason", replaced(replaced(m, "\"skipped_rows\":0", "\"skipped_rows\":1"),
                                  "\"skip_reasons\":[]", "\"skip_reasons\":[\"\"]")},
        {"repeated reason", replaced(replaced(m, "\"skipped_rows\":0", "\"skipped_rows\":1"),
                                     "\"skip_reasons\":[]", "\"skip_reasons\":[\"a:b\",\"a:b\"]")},
        {"513-byte reason",
         replaced(replaced(m, "\"skipped_rows\":0", "\"skipped_rows\":1"), "\"skip_reasons\":[]",
                  "\"skip_reasons\":[\"" + std::string(513, 'r') + "\"]")},
        {"trailing comma in list", replaced(replaced(m, "\"skipped_rows\":0", "\"skipped_rows\":1"),
                                            "\"skip_reasons\":[]", "\"skip_reasons\":[\"a:b\",]")},
        {"upper-case digest", replaced(m, first_digest,
                                       [&] {
                                           // The same hash in another spelling: digests are
                                           // compared as text, and the lambda is called on the
                                           // spot to yield the edited digest.
                                           std::string upper = first_digest;
                                           for (char& c : upper)
                                               c = static_cast<char>(std::toupper(c));
                                           return upper;
                                       }())},
        {"file relation differs", replaced(m, "ZeDIZ_task_7_export_db_16384_nsp_2200_rel_24576.sql",
                                           "ZeDIZ_task_7_export_db_16384_nsp_2200_rel_24577.sql")},
        {"file task differs", replaced(m, "ZeDIZ_task_7_export", "ZeDIZ_task_8_export")},
        {"incomplete task name", replaced(m, "_rel_24576.sql", "_rel_24576.sqlx")},
        {"seven digits", replaced(m, "confirmed_000123.sql", "confirmed_1234567.sql")},
        {"rescue without digits", replaced(m, "confirmed_000123.sql", "rescue_.sql")},
        {"oid over 32 bits", replaced(m, "\"relation_oid\":24576", "\"relation_oid\":4294967296")},
        {"requested mismatch", replaced(m, "\"requested\":3", "\"requested\":4")},
        {"succeeded mismatch", replaced(m, "\"succeeded\":2", "\"succeeded\":1")},
        {"skipped_count mismatch", replaced(m, "\"skipped_count\":1", "\"skipped_count\":0")},
        {"succeeded order", replaced(m, "[\"db_16384__rel_24576\",\"db_16384__rel_24580\"]",
                                     "[\"db_16384__rel_24580\",\"db_16384__rel_24576\"]")},
        {"skipped repeats a succeeded id",
         replaced(m, "{\"table_id\":\"db_16384__rel_1\"", "{\"table_id\":\"db_16384__rel_24576\"")},
        {"skipped without reason",
         replaced(m, "\"reason\":\"row_recovery_failed\"", "\"reason\":\"\"")},
        {"member after batch", replaced(m, "]}}", "]},\"x\":1}")},
        {"raw tab in a string", replaced(m, "\"public\"", "\"pub\tlic\"")},
        {"lone high surrogate", replaced(m, "\"public\"", "\"\\ud83d\"")},
        {"lone low surrogate", replaced(m, "\"public\"", "\"\\ude00\"")},
        {"bad escape", replaced(m, "\"public\"", "\"\\x41\"")},
        {"short unicode escape", replaced(m, "\"public\"", "\"\\u00e\"")},
        {"unterminated", m.substr(0, m.size() / 2)},
        {"empty", ""},
    };
    // The expected files stay those of the intact manifest, so the text is the one thing that
    // differs from an accepted read.
    for (const Case& c : cases) {
        EXPECT_FALSE(reads(c.text, "7_100", b.built.files)) << c.name;
    }

    // Two tables with the same file name.
    std::vector<ExportTableEntry> twice = {make_entry(1, 2, 3, "a", "rescue_1.sql"),
                                           make_entry(1, 2, 4, "b", "rescue_1.sql")};
    // The writer does not stop the repeated name, so the refusal below has to come from the
    // reader.
    const auto duplicate = build_manifest(7, "7_100", twice);
    // Tried with the file expected once and twice, so the result does not hinge on the number of
    // expected files.
    EXPECT_FALSE(reads(duplicate.text, "7_100", {duplicate.files[0]}));
    EXPECT_FALSE(reads(duplicate.text, "7_100", duplicate.files));
}

TEST(ExportManifestReader, ComparesWithTheJournalsFiles) {
    const Base b = base_manifest();
    // Each variation below works on its own copy and changes one aspect, while the manifest text
    // stays the same.
    auto files = b.built.files;
    EXPECT_TRUE(reads(b.built.text, "7_100", files));
    EXPECT_FALSE(reads(b.built.text, "7_100", {files[0]})) << "a manifest entry the journal lacks";
    auto extra = files;
    // The added entry is well formed, so it can fail for one reason: the manifest has no table
    // with that file.
    extra.push_back(ExpectedExportFile{"rescue_9.sql", 1, kDigest});
    EXPECT_FALSE(reads(b.built.text, "7_100", extra)) << "an expected file missing";
    auto size = files;
    // One byte more than the manifest says is already a mismatch.
    size[0].size += 1;
    EXPECT_FALSE(reads(b.built.text, "7_100", size));
    auto digest = files;
    digest[1].sha256 = kDigest;
    EXPECT_FALSE(reads(b.built.text, "7_100", digest));
}

TEST(ExportManifestReader, DecodesEscapes) {
    // The schema name is only required to be a string: any escape form the rules allow reads.
    const Base b = base_manifest();
    for (const char* form : {"\\u00e9", "\\u00E9", "\\ud83d\\ude00", "\\/\\b\\f\\n\\r\\t\\\"\\\\",
                             "\\u0000", "\xc3\xa9"}) {
        EXPECT_TRUE(reads(replaced(b.built.text, "\"public\"", std::string("\"") + form + "\""),
                          "7_100", b.built.files))
            << form;
    }
    // A decoded value is compared: an escaped generation equals its plain text.
    EXPECT_TRUE(
        reads(replaced(b.built.text, "\"7_100\"", "\"\\u0037_100\""), "7_100", b.built.files));
    // \u00e9 decodes to the two bytes of é: a reason text made of it is 2 bytes, so 256 of
    // them fit the 512-byte bound and 257 do not.
    std::string with_rows = replaced(b.built.text, "\"skipped_rows\":0", "\"skipped_rows\":1");
    std::string fits;
    std::string over;
    // In the manifest this is 256 times 6, or 1536 bytes, yet it decodes to 512. It passes only if
    // the bound is applied after decoding; one more escape gives 514 and is refused.
    for (int i = 0; i < 256; ++i) fits += "\\u00e9";
    over = fits + "\\u00e9";
    EXPECT_TRUE(
        reads(replaced(with_rows, "\"skip_reasons\":[]", "\"skip_reasons\":[\"" + fits + "\"]"),
              "7_100", b.built.files));
    EXPECT_FALSE(
        reads(replaced(with_rows, "\"skip_reasons\":[]", "\"skip_reasons\":[\"" + over + "\"]"),
              "7_100", b.built.files));
}

TEST(ExportNameChecks, ClassifiesAndParsesExportFileNames) {
    // A numbered name takes one to six digits, leading zeros included: 000123 has six and passes,
    // 1234567 has seven and fails below.
    for (const char* good : {"confirmed.sql", "recovery_report.json", "confirmed_000123.sql",
                             "rescue_7.sql", "confirmed_1.sql"}) {
        EXPECT_TRUE(classify_export_file_name(good)) << good;
    }
    // Matching is on the whole name and is case-sensitive, so .SQL and an added .tmp fail. The
    // manifest's own name is refused as well.
    for (const char* bad : {"confirmed_1234567.sql", "rescue_.sql", "rescue_1.SQL", "x.sql",
                            "ZeDIZ_manifest.json", "confirmed_1.sql.tmp", ""}) {
        EXPECT_FALSE(classify_export_file_name(bad)) << bad;
    }
    std::int64_t task = 0;
    std::uint32_t db = 0, nsp = 0, rel = 0;
    // Leading zeros are accepted and dropped, 007 giving 7. ASSERT is used because the four
    // outputs mean nothing after a failed parse.
    ASSERT_TRUE(parse_task_export_file_name("ZeDIZ_task_007_export_db_16384_nsp_2200_rel_24576.sql",
                                            &task, &db, &nsp, &rel));
    EXPECT_EQ(task, 7);
    EXPECT_EQ(db, 16384u);
    EXPECT_EQ(nsp, 2200u);
    EXPECT_EQ(rel, 24576u);
    // Zero is refused for the task and the database. 9223372036854775808 is one above the largest
    // 64-bit signed value and 4294967296 one above the largest 32-bit unsigned value, so a parser
    // that wraps around would let them in.
    for (const char* bad :
         {"ZeDIZ_task_0_export_db_1_nsp_1_rel_1.sql", "ZeDIZ_task_1_export_db_0_nsp_1_rel_1.sql",
          "ZeDIZ_task_9223372036854775808_export_db_1_nsp_1_rel_1.sql",
          "ZeDIZ_task_1_export_db_4294967296_nsp_1_rel_1.sql",
          "ZeDIZ_task_1_export_db_1_nsp_1_rel_1.sql2", "ZeDIZ_task_1_export_db_1_nsp_1_rel_.sql",
          "ZeDIZ_task_-1_export_db_1_nsp_1_rel_1.sql", "ZeDIZ_task_1/x.sql"}) {
        EXPECT_FALSE(parse_task_export_file_name(bad, nullptr, nullptr, nullptr, nullptr)) << bad;
    }
    // The largest values that still fit are accepted. Null outputs are allowed, so a caller can
    // ask just whether a name is valid.
    EXPECT_TRUE(parse_task_export_file_name(
        "ZeDIZ_task_9223372036854775807_export_db_4294967295_nsp_1_rel_1.sql", nullptr, nullptr,
        nullptr, nullptr));
}

// Random batches: whatever the writer writes, its reader accepts, with the entries' files.
TEST(ExportManifestReader, AcceptsEverythingTheWriterWrites) {
    // A fixed seed repeats the same rounds on every run of a build, so a failing round can be
    // reproduced.
    std::mt19937 random(20261226);
    // Mixes characters that JSON must escape, characters of two and four bytes, and the byte 0xff,
    // which is not valid UTF-8 anywhere.
    const std::vector<std::string> pieces = {
        "a", "\"", "\\",   "\t",   "\x01", "\x1f", "\xc3\xa9", "\xf0\x9f\x98\x80",
        "/", " ",  "\x7f", "\xff", "\n"};
    // The limit counts pieces, not bytes: 30 pieces can be up to 120 bytes. The result may be
    // empty, so callers append a fixed character where an empty text is not allowed.
    const auto random_text = [&](std::size_t max_pieces) {
        std::string text;
        const std::size_t n = random() % (max_pieces + 1);
        for (std::size_t i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
        return text;
    };
    for (int round = 0; round < 200; ++round) {
        const std::size_t count = 1 + random() % 40;
        std::vector<ExportTableEntry> entries;
        std::vector<RowSkipSummary> summaries;
        ExportBatchOutcome outcome;
        for (std::size_t i = 0; i < count; ++i) {
            // The relation number grows with i, so no two entries name the same relation and their
            // task-style file names differ.
            ExportTableEntry e =
                make_entry(1 + random() % 5, 2200, 1000 + static_cast<std::uint32_t>(i),
                           random_text(30) + ";");
            // The index keeps ids distinct even when the random part is empty, and no piece
            // contains a digit that could blur it.
            e.descriptor.table_id = "id_" + std::to_string(i) + random_text(4);
            e.descriptor.schema_name = random_text(8);
            e.descriptor.relation_name = random_text(8);
            e.descriptor.recovery_reason = random_text(3);
            if (random() % 3 == 0) e.file = "rescue_" + std::to_string(100 + i) + ".sql";
            if (random() % 4 == 0) e.invalid_text_rows = 1 + random() % 3;
            if (random() % 5 == 0) e.unproven_tuples = 2;
            RowSkipSummary summary;
            if (random() % 3 == 0) {
                // Half of the tables with reasons get 20 of them, the others 1 to 4, to cover long
                // and short lists.
                const std::size_t reasons = random() % 2 == 0 ? 20 : 1 + random() % 4;
                for (std::size_t r = 0; r < reasons; ++r) {
                    // The closing index makes the reasons distinct, since the reader refuses a
                    // repeated one.
                    summary.reasons.push_back("cat" + std::to_string(r % 7) + ":" + random_text(6) +
                                              std::to_string(r));
                }
                if (random() % 2 == 0) {
                    // 600 bytes, a cut falling inside a 4-byte letter.
                    std::string crafted = "long:" + std::string(505, 'x');
                    while (crafted.size() < 600) crafted += "\xf0\x9f\x98\x80";
                    // The text begins with 510 plain bytes, so the 512-byte bound falls after two
                    // bytes of the first 4-byte letter. The writer has to shorten it without
                    // leaving half a letter and then drop the second reason, which has become
                    // equal to the first.
                    summary.reasons.push_back(crafted);
                    summary.reasons.push_back(crafted + "tail");  // the same once cut
                }
                // Set only together with reasons: the reader refuses reasons without rows and rows
                // without reasons.
                summary.skipped_rows = 1 + random() % 100;
            }
            summaries.push_back(summary);
            // The id is copied before the entry is moved from on the next line.
            outcome.succeeded_table_ids.push_back(e.descriptor.table_id);
            entries.push_back(std::move(e));
        }
        const std::size_t skipped = random() % 3;
        for (std::size_t s = 0; s < skipped; ++s) {
            // The prefix keeps skipped ids apart from the succeeded ones, and the added "r" keeps
            // the reason from being empty; the reader refuses both faults.
            outcome.skipped.push_back(TableSkipEntry{"skip_" + std::to_string(s) + random_text(3),
                                                     7, 8, random_text(5) + "r", random_text(3)});
        }
        outcome.requested = count + skipped;
        const bool with_batch = random() % 2 == 0;
        // The task varies while the generation stays 12_34, so the manifest does not require the
        // generation to begin with the task number.
        const auto built = build_manifest(1 + random() % 1000, "12_34", entries, summaries,
                                          with_batch ? &outcome : nullptr);
        ASSERT_FALSE(built.text.empty());
        ASSERT_TRUE(reads(built.text, "12_34", built.files)) << built.text;
    }
}

}  // namespace
}  // namespace zediz::internal
