// The descriptor text layer: the extent-line matcher (against the regular expression it
// replaces, on fixed and random lines), keys and the whole-text tests.

#include <gtest/gtest.h>
#include <random>
#include <regex>

#include "sources/vmdk_descriptor_text.h"

namespace zediz::internal {
namespace {

// Holds the descriptor text layer to its grammar in three ways. match_vmdk_extent_line is compared
// with a std::regex on fixed and random lines, where the regular expression supplies the expected
// answer and captures. parse_descriptor_text is run over whole texts, each paired with the one
// token it should give or an empty one for acceptance. descriptor_names_parent is checked
// separately, since it looks at the parent keys and leaves extent lines alone. Nothing here
// touches a file.
const std::regex& reference_pattern() {
    static const std::regex pattern(
        "^RW[[:space:]]+([0-9]+)[[:space:]]+(SPARSE|FLAT|ZERO)(?:[[:space:]]+\"([^\"]+)\""
        "(?:[[:space:]]+([0-9]+))?)?[[:space:]]*$",
        std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

// Compares the matcher with std::regex on one line, captures included.
void expect_same_as_regex(const std::string& line) {
    // The match results point into the line, so the line has to outlive them; the reference
    // parameter keeps it alive for the whole call.
    std::smatch m;
    const bool expected = std::regex_match(line, m, reference_pattern());
    ExtentLineMatch got;
    const bool actual = match_vmdk_extent_line(line, got);
    // A failed ASSERT leaves this helper but not the test that called it, which is why the random
    // loop looks for failures itself.
    ASSERT_EQ(actual, expected) << "line: [" << line << "]";
    if (!expected) return;
    EXPECT_EQ(got.sector_count, m[1].str()) << line;
    EXPECT_EQ(got.type, m[2].str()) << line;
    // An absent group must come out as an empty optional, not as an empty string: "RW 50 ZERO" has
    // neither a file name nor an offset.
    EXPECT_EQ(got.file_name.has_value(), m[3].matched) << line;
    if (m[3].matched) {
        EXPECT_EQ(*got.file_name, m[3].str()) << line;
    }
    EXPECT_EQ(got.offset.has_value(), m[4].matched) << line;
    if (m[4].matched) {
        EXPECT_EQ(*got.offset, m[4].str()) << line;
    }
}

TEST(ExtentLineMatcher, AgreesWithThePatternOnKnownLines) {
    // The lines carry no expected result, because the pattern decides. Some differ from a valid
    // line by one detail, such as "x"0 with no space before the offset, or FLATX.
    const char* lines[] = {
        "RW 100 FLAT \"disk-flat.vmdk\" 0",
        "rw 100 flat \"disk-flat.vmdk\"",
        "RW 4192256 SPARSE \"disk-s001.vmdk\"",
        "RW 50 ZERO",
        "RW 50 ZERO   ",
        "RW\t50\tZERO",
        "RW 100 VMFS \"disk-flat.vmdk\"",
        "RDONLY 100 FLAT \"disk-flat.vmdk\" 0",
        "NOACCESS 100 FLAT \"disk-flat.vmdk\" 0",
        "RW 100 FLAT \"\" 0",
        "RW 100 FLAT \"a\"b\" 0",
        "RW 100 FLAT \"name with spaces 12\" 7",
        "RW 100 FLAT \"x\"0",
        "RW 100 FLAT\"x\"",
        "RW 100 FLATX",
        "RW100 FLAT \"x\"",
        "RW 100FLAT \"x\"",
        "RW -1 FLAT \"x\"",
        "RW 100 FLAT \"x\" 12a",
        "RW 100 FLAT \"x\" 12 ",
        "RW 100 FLAT \"x\" \"y\"",
        "RW 100 FLAT \"unterminated",
        "RW 100 FLAT x",
        "Rw 1 sPaRsE \"\xe4\xb8\xad\xe6\x96\x87.vmdk\"",
        "RW 1 FLAT \"a\rb\" 1",
        "RW 1 FLAT \"x\"\v\f\r",
        "RW",
        "RW ",
        "",
    };
    for (const char* line : lines) expect_same_as_regex(line);
    // The length 17 counts the NUL inside the quotes; without it the string would end after the a.
    // The NUL is an ordinary character of the name for both sides.
    expect_same_as_regex(std::string("RW 1 FLAT \"a\0b\" 2", 17));
}

// Many short random lines over an alphabet that hits every branch of the grammar.
TEST(ExtentLineMatcher, AgreesWithThePatternOnRandomLines) {
    // The quoted "x" is a token of its own so that complete file names turn up often; single
    // quotes, control characters and foreign words supply the broken lines.
    const std::vector<std::string> tokens = {
        "RW",   "rw",  "rW", " ",     "\t", "\v",     "\f",
        "\r",   "\n",  "0",  "7",     "12", "SPARSE", "flat",
        "Zero", "ZER", "\"", "\"x\"", "a",  "\xff",   std::string(1, '\0'),
        "VMFS", "-",   "#"};
    // The output of mt19937 for a fixed seed is set by the C++ standard, so a failing line comes
    // back on each run.
    std::mt19937 random(20240611);
    for (int round = 0; round < 200000; ++round) {
        std::string line;
        // Most lines start like an extent line so that deep branches are reached.
        if (random() % 4 != 0) line = random() % 2 ? "RW " : "rw\t";
        // Two lines in three also get a sector count, which leaves the random tokens to form the
        // type, name and offset.
        if (random() % 3 != 0) line += std::to_string(random() % 1000) + " ";
        const int parts = static_cast<int>(random() % 8);
        for (int i = 0; i < parts; ++i) line += tokens[random() % tokens.size()];
        expect_same_as_regex(line);
        // Stops at the first mismatch; otherwise one wrong branch could report thousands of lines.
        if (::testing::Test::HasFailure()) return;
    }
}

// A line far longer than any regex executor could take recursively.
TEST(ExtentLineMatcher, HandlesMegabyteLines) {
    std::string name(2 << 20, 'a');
    ExtentLineMatch m;
    EXPECT_TRUE(match_vmdk_extent_line("RW 1 FLAT \"" + name + "\" 0", m));
    EXPECT_EQ(m.file_name->size(), name.size());
    // The quote is never closed, so the matcher has to run through all 2 MiB of the name and then
    // refuse.
    EXPECT_FALSE(match_vmdk_extent_line("RW 1 FLAT \"" + name, m));
    EXPECT_FALSE(match_vmdk_extent_line("RW " + std::string(2 << 20, ' ') + "x", m));
}

// The text is a std::string, unlike the other members, because many cases are joined from a key
// line and kFlat.
struct TextCase {
    const char* name;
    std::string text;
    const char* token;  // empty: accepted
};

class DescriptorTextCases : public ::testing::TestWithParam<TextCase> {};

TEST_P(DescriptorTextCases, AcceptsOrRefusesWithToken) {
    DescriptorText text;
    std::string error;
    const bool ok = parse_descriptor_text(GetParam().text, text, &error);
    EXPECT_EQ(ok, std::string(GetParam().token).empty()) << error;
    EXPECT_EQ(error, GetParam().token);
}

// A valid extent line added to the key cases, so that their answer comes from the key and not from
// a text without extents.
const std::string kFlat = "RW 100 FLAT \"d.img\" 0\n";

// Several cases fix which check speaks first: without extents the parent hint is not reported, and
// the first bad extent line wins over later ones. The count limit is 2^37 = 137438953472, accepted
// as it stands and refused at one more. A parentCID of eight F passes in upper case but not in
// quotes. A line such as rwx=1 is treated as an extent line because it begins with rw.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorTextCases,
    ::testing::Values(
        TextCase{"OnlyKeys", "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n",
                 "vmdk_descriptor_has_no_extents"},
        TextCase{"NoExtentsWithParentHint", "parentFileNameHint=\"base.vmdk\"\n",
                 "vmdk_descriptor_has_no_extents"},
        TextCase{"Flat", kFlat, ""}, TextCase{"LowerCaseLine", "rw 100 flat \"d.img\" 0\n", ""},
        TextCase{"CrLf", "createType=\"monolithicFlat\"\r\nRW 100 FLAT \"d.img\" 0\r\n", ""},
        TextCase{"Rdonly", "RDONLY 100 FLAT \"d.img\" 0\n", "vmdk_descriptor_extent_unsupported"},
        TextCase{"Noaccess", "NOACCESS 100 FLAT \"d.img\" 0\n",
                 "vmdk_descriptor_extent_unsupported"},
        TextCase{"Vmfs", "RW 100 VMFS \"d.img\"\n", "vmdk_descriptor_extent_unsupported"},
        TextCase{"ZeroCount", "RW 0 FLAT \"d.img\" 0\n", "vmdk_descriptor_extent_invalid"},
        TextCase{"CountOverLimit", "RW 137438953473 ZERO\n", "vmdk_descriptor_extent_invalid"},
        TextCase{"CountPast64Bits", "RW 99999999999999999999999 ZERO\n",
                 "vmdk_descriptor_extent_invalid"},
        TextCase{"CountAtLimit", "RW 137438953472 ZERO\n", ""},
        TextCase{"FlatWithoutFile", "RW 100 FLAT\n", "vmdk_descriptor_extent_file_required"},
        TextCase{"SparseWithOffset", "RW 100 SPARSE \"s.vmdk\" 1\n",
                 "vmdk_sparse_extent_offset_unsupported"},
        TextCase{"SparseWithOffsetPast64Bits", "RW 100 SPARSE \"s.vmdk\" 99999999999999999999\n",
                 "vmdk_sparse_extent_offset_unsupported"},
        TextCase{"ZeroWithFile", "RW 100 ZERO \"z\"\n", "vmdk_zero_extent_invalid"},
        TextCase{"FirstBadLineWins", "RW 0 FLAT \"d\" 0\nRW 100 VMFS \"d\"\n",
                 "vmdk_descriptor_extent_invalid"},
        TextCase{"ParentIdUpperF", "parentCID=FFFFFFFF\n" + kFlat, ""},
        TextCase{"ParentIdSet", "parentCID=12345678\n" + kFlat,
                 "vmdk_parent_or_snapshot_unsupported"},
        TextCase{"ParentIdQuoted", "parentCID=\"ffffffff\"\n" + kFlat,
                 "vmdk_parent_or_snapshot_unsupported"},
        TextCase{"ParentHint", "parentFileNameHint=\"base.vmdk\"\n" + kFlat,
                 "vmdk_parent_or_snapshot_unsupported"},
        TextCase{"StreamOptimized", "createType=\"streamOptimized\"\n" + kFlat,
                 "vmdk_streamoptimized_or_snapshot_unsupported"},
        TextCase{"SeSparseUnquoted", "createtype = SESPARSE\n" + kFlat,
                 "vmdk_streamoptimized_or_snapshot_unsupported"},
        TextCase{"LaterCreateTypeWins",
                 "createType=streamOptimized\ncreateType=monolithicFlat\n" + kFlat, ""},
        TextCase{"TwoGbSparse", "createType=\"twoGbMaxExtentSparse\"\n" + kFlat, ""},
        TextCase{"CommentedExtent", "# RW 0 VMFS\n  # RDONLY 1 FLAT \"x\"\n" + kFlat, ""},
        TextCase{"RwPrefixedKey", "rwx=1\n" + kFlat, "vmdk_descriptor_extent_unsupported"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(DescriptorText, ReadsLinesAndValues) {
    DescriptorText text;
    // Covers spaces around the equals sign, an indented line, a last line without a newline and a
    // null error pointer.
    ASSERT_TRUE(parse_descriptor_text(
        "createType = \"monolithicFlat\"\n  rw 10 flat \"a b.img\"   5  \nRW 3 ZERO\nRW 4 SPARSE "
        "\"s.vmdk\"",
        text, nullptr));
    EXPECT_EQ(text.create_type, "monolithicFlat");
    ASSERT_EQ(text.extents.size(), 3u);
    // The type is folded to upper case here, while the matcher returns it as written in the line.
    EXPECT_EQ(text.extents[0].type, "FLAT");
    EXPECT_EQ(text.extents[0].file_name, "a b.img");
    EXPECT_EQ(text.extents[0].offset, 5u);
    EXPECT_EQ(text.extents[1].type, "ZERO");
    EXPECT_EQ(text.extents[2].type, "SPARSE");
    EXPECT_EQ(text.extents[2].sector_count, 4u);
}

TEST(DescriptorText, EmbeddedDescriptorParentTest) {
    EXPECT_FALSE(descriptor_names_parent("parentCID=ffffffff\ncreateType=\"monolithicSparse\"\n"));
    // This extent line would be refused by parse_descriptor_text; here it has no say, as the line
    // names no parent.
    EXPECT_FALSE(descriptor_names_parent("RW 0 VMFS \"ignored\"\n"));
    EXPECT_TRUE(descriptor_names_parent("parentCID=0a1b2c3d\n"));
    EXPECT_TRUE(descriptor_names_parent("parentFileNameHint=\"base.vmdk\"\r\n"));
}

}  // namespace
}  // namespace zediz::internal
