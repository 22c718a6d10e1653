// User CREATE TABLE texts: the columns each accepted type gives (checked against a live
// PostgreSQL 16 server's pg_attribute), the lexical rules that decide what is a statement,
// every refusal's exact message, the choice of one definition, and the file reader's bounds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recovery/user_ddl.h"
#include "support/pg16_server.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using zediz::testing::CommandResult;
using zediz::testing::Pg16Server;
using zediz::testing::TempDir;

// Runs DDL texts through the parser and compares the tables, columns and messages that come out
// with expected values. Most tests go through three small helpers: one parses with the default
// scope, one demands a failure and hands back its message, and one wraps a single type in a table
// and hands back its column. The scope tests call the parser directly, and the file tests write
// real files to a temporary directory first. The last test needs a running PostgreSQL 16 server,
// to which it sends the same text that it parsed. Tests share no state, so they can run in any
// order.
ParsedDdl parse(const std::string& text, std::string* error = nullptr) {
    return parse_create_table_statements(text, error);
}

// The message starts as "stale" so that a failure which never writes it is noticed; even the case
// that expects an empty message needs the parser to clear it. A refused text must also give no
// tables, including those read before the fault.
std::string refusal(const std::string& text) {
    std::string error = "stale";
    const ParsedDdl ddl = parse(text, &error);
    EXPECT_FALSE(ddl.ok) << text;
    EXPECT_TRUE(ddl.tables.empty()) << text;
    return error;
}

// EXPECT does not stop the function, so the size checks come before the indexing. On failure the
// caller gets a default descriptor, and the test is already marked as failed with the type in its
// message.
ColumnDescriptor only_column(const std::string& type) {
    std::string error;
    const ParsedDdl ddl = parse("CREATE TABLE t (c " + type + ");", &error);
    EXPECT_TRUE(ddl.ok) << type << ": " << error;
    if (!ddl.ok || ddl.tables.size() != 1 || ddl.tables[0].columns.size() != 1) return {};
    return ddl.tables[0].columns[0];
}

TEST(UserDdl, SimpleTableGivesItsColumn) {
    const ParsedDdl ddl = parse("CREATE TABLE t (a int);");
    ASSERT_TRUE(ddl.ok);
    ASSERT_EQ(ddl.tables.size(), 1u);
    const ParsedDdlTable& t = ddl.tables[0];
    EXPECT_EQ(t.schema_name, "");
    EXPECT_EQ(t.table_name, "t");
    // A missing schema shows twice, as an empty name and as this flag, and the parser does not
    // fill in public for it.
    EXPECT_FALSE(t.schema_qualified);
    ASSERT_EQ(t.columns.size(), 1u);
    const ColumnDescriptor& c = t.columns[0];
    EXPECT_EQ(c.name, "a");
    EXPECT_EQ(c.type, "int4");
    EXPECT_EQ(c.type_oid, 23u);
    EXPECT_EQ(c.attlen, 4);
    EXPECT_EQ(c.attalign, 'i');
    EXPECT_TRUE(c.attbyval);
    EXPECT_EQ(c.attstorage, 'p');
    // A modifier of -1 means that the type was written without one.
    EXPECT_EQ(c.atttypmod, -1);
    EXPECT_EQ(c.attnum, 1);
    EXPECT_EQ(c.attstattarget, -1);
    EXPECT_TRUE(c.metadata_verified);
    EXPECT_EQ(c.descriptor_source, "user_ddl");
    EXPECT_FALSE(c.attnotnull);
}

TEST(UserDdl, NamesAndElements) {
    const ParsedDdl ddl = parse(
        "create table if not exists MySchema.\"My \"\"T\"\"\" (\n"
        "  id serial PRIMARY KEY,\n"
        "  CONSTRAINT c1 CHECK (id > 0),\n"
        "  \"Name\" VARCHAR(20) NOT NULL,\n"
        "  UNIQUE (id), LIKE other, PRIMARY KEY (id),\n"
        "  note text DEFAULT 'a, b)' COLLATE \"C\",\n"
        ");");
    ASSERT_TRUE(ddl.ok);
    const ParsedDdlTable& t = ddl.tables.at(0);
    // Unquoted names fold to lower case, so MySchema becomes myschema. The quoted table name keeps
    // its capitals, and its doubled quotes each become one.
    EXPECT_EQ(t.schema_name, "myschema");
    EXPECT_EQ(t.table_name, "My \"T\"");
    EXPECT_TRUE(t.schema_qualified);
    // Eight comma-separated places give three columns: the constraints and LIKE are passed over,
    // and the comma before the closing parenthesis adds nothing.
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_EQ(t.columns[0].name, "id");
    EXPECT_TRUE(t.columns[0].attnotnull);
    EXPECT_EQ(t.columns[1].name, "Name");
    EXPECT_EQ(t.columns[1].type, "varchar:20");
    // The modifier of a character type is its length plus 4, so 20 becomes 24.
    EXPECT_EQ(t.columns[1].atttypmod, 24);
    EXPECT_FALSE(t.columns[1].attnotnull);
    // The CONSTRAINT element between id and Name takes no number, so Name is column 2.
    EXPECT_EQ(t.columns[1].attnum, 2);
    // The comma and the parenthesis inside the default 'a, b)' belong to the literal; taken as
    // syntax they would split this column or end the list early.
    EXPECT_EQ(t.columns[2].name, "note");
    EXPECT_EQ(t.columns[2].attnum, 3);
}

TEST(UserDdl, TypeLabelsAndModifiers) {
    struct Case {
        const char* written;
        // The label has its own form, with colons before the modifiers: numeric(5,-2) is written
        // numeric:5:-2.
        const char* label;
        std::uint32_t oid;
        int typmod;
        int ndims;
    };
    // Modifiers follow the catalog's encoding. Character lengths add 4, bit lengths and time
    // precisions stand as they are, and numeric packs precision and scale: numeric(10,2) is 10 *
    // 65536 + 2 + 4 = 655366. A negative scale is kept in 11 bits, so -2 becomes 2046 and
    // numeric(5,-2) gives 327680 + 2046 + 4 = 329730. Bare char and bit mean length 1, while bare
    // bpchar and bit varying have no limit. The largest varchar, 2147483643, reaches exactly the
    // largest 32-bit integer once 4 is added.
    const Case cases[] = {
        {"char", "bpchar:1", 1042, 5, 0},
        {"character(5)", "bpchar:5", 1042, 9, 0},
        {"bpchar", "bpchar", 1042, -1, 0},
        {"bit", "bit:1", 1560, 1, 0},
        {"varbit(8)", "varbit:8", 1562, 8, 0},
        {"bit varying", "varbit", 1562, -1, 0},
        {"TIMESTAMP(3) WITH TIME ZONE", "timestamptz", 1184, 3, 0},
        {"time ( 0 ) without  time zone", "time", 1083, 0, 0},
        {"numeric(5,-2)", "numeric:5:-2", 1700, ((5 << 16) | (-2 & 0x7FF)) + 4, 0},
        {"decimal( 10 , 2 )", "numeric:10:2", 1700, ((10 << 16) | 2) + 4, 0},
        {"numeric(7)", "numeric:7:0", 1700, (7 << 16) + 4, 0},
        {"DOUBLE   /* c */ PRECISION", "float8", 701, -1, 0},
        {"pg_catalog.int8", "int8", 20, -1, 0},
        {"integer[]", "int4[]", 1007, -1, 1},
        {"text [ ]", "text[]", 1009, -1, 1},
        {"varchar(2147483643)", "varchar:2147483643", 1043, 2147483647, 0},
    };
    // Each check carries the type as written, since a failing line number alone would not tell
    // which row of the table was at fault.
    for (const Case& c : cases) {
        const ColumnDescriptor col = only_column(c.written);
        EXPECT_EQ(col.type, c.label) << c.written;
        EXPECT_EQ(col.type_oid, c.oid) << c.written;
        EXPECT_EQ(col.atttypmod, c.typmod) << c.written;
        EXPECT_EQ(col.attndims, c.ndims) << c.written;
    }
}

TEST(UserDdl, RefusalsCarryExactMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The limits are tried just past their edge: numeric precision 0 and 1001, time precision 7,
    // and varchar 2147483644, whose modifier would no longer fit in 32 bits. Messages repeat the
    // type as the user wrote it and name the table with its schema only if one was given. In the
    // last case the first table is good, yet the fault in the second refuses the whole text.
    const Case cases[] = {
        {"", "no CREATE TABLE statement found"},
        {"CREATE UNLOGGED TABLE IF x (a int);", "expected IF NOT EXISTS after CREATE TABLE"},
        {"CREATE TABLE t (a interval);", "unsupported PostgreSQL type: interval (table t)"},
        {"CREATE TABLE s.t (a mydomain);", "unsupported PostgreSQL type: mydomain (table s.t)"},
        {"CREATE TABLE t (a mood);", "unsupported PostgreSQL type: mood (table t)"},
        {"CREATE TABLE t (a varchar(3)[]);", "unsupported array type: varchar(3)[] (table t)"},
        {"CREATE TABLE t (a numeric[]);", "unsupported array type: numeric[] (table t)"},
        {"CREATE TABLE t (a int[][]);",
         "only one-dimensional int4[] and text[] are supported (table t)"},
        {"CREATE TABLE t (a time(7));", "invalid time precision: time(7) (table t)"},
        {"CREATE TABLE t (a numeric(0));", "invalid numeric type modifier: numeric(0) (table t)"},
        {"CREATE TABLE t (a numeric(1001));",
         "invalid numeric type modifier: numeric(1001) (table t)"},
        {"CREATE TABLE t (a numeric(5,1001));", "invalid numeric scale: numeric(5,1001) (table t)"},
        {"CREATE TABLE t (a varchar(0));", "invalid character type modifier: varchar(0) (table t)"},
        {"CREATE TABLE t (a varchar(2147483644));",
         "invalid character type modifier: varchar(2147483644) (table t)"},
        {"CREATE TABLE t (a bit(0));", "invalid bit length: bit(0) (table t)"},
        {"CREATE TABLE t (a int4(3));", "type does not accept a modifier: int4(3) (table t)"},
        {"CREATE TABLE t (a varchar(1)(2));", "invalid type modifier: varchar(1)(2) (table t)"},
        {"CREATE TABLE t (a varchar(x));", "invalid type modifier: varchar(x) (table t)"},
        {"CREATE TABLE t (a \"int4\");",
         "unsupported quoted or malformed type: \"int4\" (table t)"},
        {"CREATE TABLE t (a NOT NULL);", ""},
        {"CREATE TABLE t ();", "CREATE TABLE contains no supported columns: t"},
        {"CREATE TABLE s.t (PRIMARY KEY (a));", "CREATE TABLE contains no supported columns: s.t"},
        {"CREATE TABLE t (a int, \"a\" text);", "duplicate column name in DDL: a (table t)"},
        {"CREATE TABLE t (1a int);", "invalid column definition: 1a int (table t)"},
        {"CREATE TABLE IF EXISTS t (a int);", "expected IF NOT EXISTS after CREATE TABLE"},
        {"CREATE TABLE (a int);", "expected table name after CREATE TABLE"},
        {"CREATE TABLE s. (a int);", "expected table name after schema qualifier"},
        {"CREATE TABLE s.t", "expected '(' after CREATE TABLE name"},
        {"CREATE TABLE t AS SELECT 1;", "expected '(' after CREATE TABLE name"},
        {"CREATE TABLE a.b.c (x int);",
         "CREATE TABLE names may contain only schema and table components"},
        {"CREATE TABLE t (a int", "unterminated CREATE TABLE column list"},
        {"CREATE TABLE t (a text DEFAULT 'x);", "unterminated CREATE TABLE column list"},
        {"CREATE TABLE t (a int); CREATE TABLE u (b money);",
         "unsupported PostgreSQL type: money (table u)"},
    };
    // The comparison is on the full message, so any change of wording in the parser has to be made
    // here as well.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

// The persistence of a table does not change how its rows lie, so TEMP, TEMPORARY and
// UNLOGGED tables are read like any other; every other word after CREATE is passed over.
TEST(UserDdl, PersistenceFormsOfCreateTable) {
    struct Case {
        const char* text;
        const char* schema;  // nullptr: the statement is passed over
        const char* table;
    };
    // Keywords match in any case and with comments between them. A quoted "unlogged" is an
    // identifier and temp_x is a longer word, so neither counts as a persistence word. GLOBAL,
    // LOCAL and a second persistence word are not accepted forms either, and those statements are
    // skipped without an error.
    const Case cases[] = {
        {"CREATE TEMP TABLE t (a int);", "", "t"},
        {"CREATE UNLOGGED TABLE public.unlogged_t (\n    a integer\n);", "public", "unlogged_t"},
        {"CREATE TEMPORARY TABLE t (a int);", "", "t"},
        {"cReAtE uNlOgGeD tAbLe T (a int);", "", "t"},
        {"CREATE TEMP TABLE IF NOT EXISTS S.\"T\" (a int);", "s", "T"},
        {"CREATE /* why */ UNLOGGED -- not yet\n TABLE t (a int);", "", "t"},
        {"CREATE \"unlogged\" TABLE x (a int);", nullptr, nullptr},
        {"CREATE UNLOGGED SEQUENCE s;", nullptr, nullptr},
        {"CREATE TEMP VIEW v AS SELECT 1;", nullptr, nullptr},
        {"create temp_x table y (a int);", nullptr, nullptr},
        {"CREATE GLOBAL TEMP TABLE g (a int);", nullptr, nullptr},
        {"CREATE LOCAL TEMPORARY TABLE l (a int);", nullptr, nullptr},
        {"CREATE TEMP UNLOGGED TABLE u (a int);", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Passed over, a statement leaves only the table after it.
        const std::string text = std::string(c.text) + "\nCREATE TABLE after_it (b int);";
        std::string error;
        const ParsedDdl ddl = parse(text, &error);
        ASSERT_TRUE(ddl.ok) << c.text << ": " << error;
        // One table means that only after_it was kept; two means that the statement under test was
        // read as well and comes first.
        ASSERT_EQ(ddl.tables.size(), c.table == nullptr ? 1u : 2u) << c.text;
        // The expected names are null for a skipped statement, so they must not reach the string
        // comparisons below.
        if (c.table == nullptr) continue;
        EXPECT_EQ(ddl.tables[0].schema_name, c.schema) << c.text;
        EXPECT_EQ(ddl.tables[0].table_name, c.table) << c.text;
        EXPECT_EQ(ddl.tables[0].columns.at(0).name, "a") << c.text;
    }
}

// PostgreSQL allows 1,600 columns; beyond that the statement is refused at its 1,601st
// column, so a hostile file costs time linear in its size (names are checked in a set).
TEST(UserDdl, ColumnCountIsCappedAtPostgresLimit) {
    const auto table_of = [](std::size_t columns) {
        // This opening is 16 characters long, and the insert at position 16 further down relies on
        // it to put a table element right after the parenthesis.
        std::string text = "create table t (";
        for (std::size_t i = 0; i < columns; ++i) {
            // Counting from 100000000 gives distinct names of equal length, so no duplicate-name
            // refusal can get in before the column limit.
            text += (i == 0 ? "c" : ",c") + std::to_string(100000000 + i) + " int";
        }
        return text + ");";
    };
    std::string error;
    const ParsedDdl full = parse(table_of(1600), &error);
    ASSERT_TRUE(full.ok) << error;
    EXPECT_EQ(full.tables.at(0).columns.size(), 1600u);
    // The column at the limit is kept and numbered 1600, so the refusal starts only with the next
    // one.
    EXPECT_EQ(full.tables.at(0).columns.back().attnum, 1600);
    // Table elements take no column number and do not count.
    EXPECT_TRUE(parse(table_of(1600).insert(16, "PRIMARY KEY (c100000000), "), &error).ok) << error;
    // 1601 is the first count to be refused. 80000 must give the very same message, which speaks
    // of the limit and not of the number of columns found.
    for (const std::size_t columns : {std::size_t{1601}, std::size_t{80000}}) {
        EXPECT_EQ(refusal(table_of(columns)), "too many columns in DDL: more than 1600 (table t)")
            << columns;
    }
}

// A caller that needs one table, or only the definitions of one name, has the parse keep
// nothing else: a schema dump of millions of tables costs about its own size.
TEST(UserDdl, ScopesKeepLessButStillCheckWhatTheyRead) {
    // The third table has the unsupported type money, which shows how far each scope reads: a
    // parse that gets there must fail.
    const std::string three =
        "CREATE TABLE one (a int); CREATE TABLE s.two (b text);\n"
        "CREATE TABLE three (c money);";
    std::string error;
    const ParsedDdl first_two =
        parse_create_table_statements(three, &error, DdlParseScope::up_to(2));
    ASSERT_TRUE(first_two.ok) << "the faulty third statement is never read: " << error;
    ASSERT_EQ(first_two.tables.size(), 2u);
    EXPECT_EQ(first_two.tables[1].table_name, "two");
    // The count is an upper bound and not a demand, so a text with a single table is fine.
    const ParsedDdl one =
        parse_create_table_statements("CREATE TABLE one (a int);", &error, DdlParseScope::up_to(2));
    ASSERT_TRUE(one.ok) << error;
    EXPECT_EQ(one.tables.size(), 1u);

    // A name scope cannot stop at the first match, because a later statement may define the same
    // name in another schema. It therefore reads on to table three and reports its fault, although
    // that table would not have been kept.
    EXPECT_FALSE(parse_create_table_statements(three, &error, DdlParseScope::named("two")).ok);
    EXPECT_EQ(error, "unsupported PostgreSQL type: money (table three)");

    const std::string twice =
        "CREATE TABLE public.t (a int); CREATE TABLE u (b int);"
        "CREATE TABLE s.t (c int); CREATE TABLE v (d int);";
    // The scope compares the table name only, so both public.t and s.t are kept, in the order of
    // the text, and the choice between them is left to the caller.
    const ParsedDdl named = parse_create_table_statements(twice, &error, DdlParseScope::named("t"));
    ASSERT_TRUE(named.ok) << error;
    ASSERT_EQ(named.tables.size(), 2u);
    EXPECT_EQ(named.tables[0].schema_name, "public");
    EXPECT_EQ(named.tables[1].schema_name, "s");
    // Statements were read, none of this name: no table kept, and no refusal of its own.
    const ParsedDdl absent =
        parse_create_table_statements(twice, &error, DdlParseScope::named("w"));
    EXPECT_TRUE(absent.ok) << error;
    EXPECT_TRUE(absent.tables.empty());
    // Here there is no CREATE TABLE at all, and that stays a refusal under a name scope. A caller
    // can so tell a text without tables from one that lacks the wanted name.
    EXPECT_FALSE(parse_create_table_statements("select 1;", &error, DdlParseScope::named("w")).ok);
    EXPECT_EQ(error, "no CREATE TABLE statement found");
}

TEST(UserDdl, HiddenStatementsAndTrailingLexicalErrors) {
    // Each hiding place holds a complete statement: a line comment, a nested block comment, a
    // string literal and a dollar-quoted body. Block comments have to be counted by depth; if the
    // first closing mark ended the whole comment, table c would come out as a real one.
    const ParsedDdl hidden = parse(
        "-- CREATE TABLE a (x int)\n/* CREATE TABLE b (x int) /* nested */ CREATE TABLE c (x int) "
        "*/\n"
        "SELECT 'CREATE TABLE d (x int)'; DO $f$ CREATE TABLE e (x int) $f$;\n"
        "CREATE TABLE real_one (x int);");
    ASSERT_TRUE(hidden.ok);
    ASSERT_EQ(hidden.tables.size(), 1u);
    EXPECT_EQ(hidden.tables[0].table_name, "real_one");

    std::string error;
    const ParsedDdl trailing = parse("CREATE TABLE t (a int); /* never closed", &error);
    // The parse succeeds and still leaves a message, so callers must go by ok and not by whether
    // the error is empty.
    EXPECT_TRUE(trailing.ok);
    EXPECT_EQ(trailing.tables.size(), 1u);
    EXPECT_EQ(error, "unterminated block comment in DDL");
}

// With standard_conforming_strings on (what pg_dump writes) a backslash is an ordinary byte;
// only E'...' takes escapes. Read the other way, the literal would run on and swallow the
// statement that follows.
TEST(UserDdl, BackslashEscapesOnlyInEStrings) {
    const ParsedDdl plain = parse(
        "CREATE TABLE t (a text DEFAULT '\\'::text, b int CHECK (b <> 0));\n"
        "CREATE TABLE u (c int);");
    ASSERT_TRUE(plain.ok);
    ASSERT_EQ(plain.tables.size(), 2u);
    // Both columns are there because the default of a ends at the quote right after the backslash.
    EXPECT_EQ(plain.tables[0].columns.size(), 2u);
    EXPECT_EQ(plain.tables[1].table_name, "u");

    // In the E string the backslash escapes the quote, so the literal runs on over ", b int" and
    // ends at the next quote; b is text and never a column. In the lower-case e string the two
    // backslashes are one escaped backslash, and the quote after them closes the literal. That
    // leaves the columns a and c.
    const ParsedDdl escaped =
        parse("CREATE TABLE t (a text DEFAULT E'\\', b int', c int DEFAULT e'\\\\');");
    ASSERT_TRUE(escaped.ok);
    ASSERT_EQ(escaped.tables[0].columns.size(), 2u);
    EXPECT_EQ(escaped.tables[0].columns[1].name, "c");

    // A word that ends in e before the quote is no E prefix: the literal ends at '\'.
    const ParsedDdl word = parse("CREATE TABLE t (a text DEFAULT somee'\\', b int);");
    ASSERT_TRUE(word.ok);
    EXPECT_EQ(word.tables[0].columns.size(), 2u);
    // These prefixes also stand before a quote but take no backslash escapes. If one were handled
    // like E, the literal would not end at its second quote and column b would be lost.
    for (const char* prefix : {"U&", "B", "X", "N"}) {
        const ParsedDdl p =
            parse(std::string("CREATE TABLE t (a text DEFAULT ") + prefix + "'\\', b int);");
        ASSERT_TRUE(p.ok) << prefix;
        EXPECT_EQ(p.tables[0].columns.size(), 2u) << prefix;
    }
}

// Deep nesting costs no stack: 16 MiB of openings end in the ordinary messages.
TEST(UserDdl, DeepNestingEndsInMessages) {
    // 16 << 20 is 16777216 bytes of openings, far more than one stack frame for each level could
    // bear.
    const std::size_t n = 16u << 20;
    std::string comments;
    comments.reserve(2 * n + 64);
    // Each opening is two bytes long, so half the count makes up the full 16 MiB.
    for (std::size_t i = 0; i < n / 2; ++i) comments += "/*";
    // With no statement before it, the unclosed comment is reported as a missing CREATE TABLE;
    // only after a good table does the message name the comment.
    EXPECT_EQ(refusal(comments), "no CREATE TABLE statement found");

    std::string parens = "CREATE TABLE t (a int DEFAULT ";
    parens.append(n, '(');
    EXPECT_EQ(refusal(parens), "unterminated CREATE TABLE column list");
}

TEST(UserDdl, FindTableChoosesOneDefinition) {
    const ParsedDdl ddl = parse(
        "CREATE TABLE t (a int); CREATE TABLE public.t (b int);"
        "CREATE TABLE s.q (a int); CREATE TABLE s.q (a int);"
        "CREATE TABLE shared (a int); CREATE TABLE lone (a int);");
    ASSERT_TRUE(ddl.ok);
    // The schema and table pairs that are taken to exist; an unqualified definition is matched to
    // a schema through them.
    const std::vector<std::pair<std::string, std::string>> known = {
        {"public", "t"}, {"s", "q"}, {"a", "shared"}, {"b", "shared"}, {"x", "lone"}};
    // Both the plain t and public.t could stand for this table. The qualified one wins, which its
    // column b shows.
    const auto t = ddl.find_table(known, "public", "t");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->columns.at(0).name, "b");
    // Two definitions of the same qualified name leave no single choice, and that holds even
    // though their columns are the same.
    EXPECT_FALSE(ddl.find_table(known, "s", "q").has_value());
    // The unqualified definition would fit a.shared as well as b.shared, so it is given to
    // neither. The name lone occurs in one schema only, so the next lookup succeeds.
    EXPECT_FALSE(ddl.find_table(known, "a", "shared").has_value());
    EXPECT_TRUE(ddl.find_table(known, "x", "lone").has_value());
    EXPECT_FALSE(ddl.find_table(known, "y", "lone").has_value());  // not a known pair
}

TEST(UserDdlFile, PathsAndSize) {
    TempDir dir;
    const std::string good = (dir / "t.sql").string();
    {
        std::ofstream out(good, std::ios::binary);
        // A UTF-8 byte order mark in front and a CRLF line end must not disturb the parse. The
        // stream lives in its own block so that the data is written out and the file closed before
        // it is read.
        out << "\xEF\xBB\xBF"
            << "CREATE TABLE t (a int);\r\n";
    }
    std::string error;
    EXPECT_TRUE(parse_ddl_file(good, &error).ok) << error;

    // An empty path, a directory and a missing file get the same message, with the path as it was
    // given at the end.
    for (const std::string& bad :
         {std::string(), dir.path().string(), (dir / "missing.sql").string()}) {
        EXPECT_FALSE(parse_ddl_file(bad, &error).ok);
        EXPECT_EQ(error, "DDL file does not exist or is not a regular file: " + bad);
    }

    const std::string big = (dir / "big.img").string();
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // 257 << 20 is 269484032 bytes, all reading as zero. Had the content been parsed, the
        // message would have been about a missing statement, so the size message shows that the
        // limit came first.
        ASSERT_EQ(::ftruncate(fd, 257LL << 20), 0);  // sparse: no disk used
        ::close(fd);
    }
    EXPECT_FALSE(parse_ddl_file(big, &error).ok);
    EXPECT_EQ(error, "DDL file too large: " + big);
}

// Every accepted type, replayed in PostgreSQL 16, has the catalog facts the parser gives.
TEST(UserDdlServer, ColumnsEqualPgAttribute) {
    // Synonyms are listed one by one, since each spelling has to lead to the same catalog facts as
    // on the server. A type newly accepted by the parser should be added here.
    const char* types[] = {"smallint",
                           "int2",
                           "smallserial",
                           "serial2",
                           "integer",
                           "int",
                           "int4",
                           "serial",
                           "serial4",
                           "bigint",
                           "int8",
                           "bigserial",
                           "serial8",
                           "boolean",
                           "bool",
                           "real",
                           "float4",
                           "double precision",
                           "float8",
                           "decimal",
                           "numeric",
                           "numeric(12)",
                           "numeric(5,-2)",
                           "numeric(1000,1000)",
                           "character varying",
                           "varchar(20)",
                           "character",
                           "char(7)",
                           "bpchar",
                           "bpchar(3)",
                           "timestamp without time zone",
                           "timestamp(3)",
                           "timestamp with time zone",
                           "timestamptz(0)",
                           "time",
                           "time(6) without time zone",
                           "bit varying",
                           "varbit(9)",
                           "bit",
                           "bit(12)",
                           "text",
                           "bytea",
                           "json",
                           "jsonb",
                           "uuid",
                           "name",
                           "oid",
                           "date",
                           "int[]",
                           "integer []",
                           "text[]",
                           "pg_catalog.int8"};
    // All types go into one table as columns c0, c1 and so on, and the same string is later sent
    // to the server, so both sides see identical text.
    std::ostringstream ddl;
    ddl << "CREATE TABLE probe (";
    int i = 0;
    for (const char* t : types) {
        ddl << (i > 0 ? ", " : "") << "c" << i << " " << t;
        ++i;
    }
    ddl << ");";
    std::string error;
    const ParsedDdl parsed = parse(ddl.str(), &error);
    ASSERT_TRUE(parsed.ok) << error;

    // Started only after the parse has succeeded, so a parser fault ends the test without waiting
    // for a server.
    Pg16Server server("fresh");
    ASSERT_TRUE(server.running()) << server.start_error();
    // The condition attnum > 0 leaves out the system columns, and the order by attnum gives the
    // rows in the order in which the parser lists its columns.
    const CommandResult result = server.query(
        "postgres", ddl.str() +
                        "\nSELECT attname, atttypid, attlen, attalign, attbyval, attstorage, "
                        "atttypmod, attndims, attnotnull FROM pg_attribute WHERE attrelid = "
                        "'probe'::regclass AND attnum > 0 ORDER BY attnum;");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::ostringstream expected;
    for (const ColumnDescriptor& c : parsed.tables.at(0).columns) {
        // Mirrors the query's output: fields in the order of the SELECT list, tabs between them,
        // and t or f for booleans. A field added to the query has to be added here in the same
        // place.
        expected << c.name << '\t' << c.type_oid << '\t' << c.attlen << '\t' << c.attalign << '\t'
                 << (c.attbyval ? 't' : 'f') << '\t' << c.attstorage << '\t' << c.atttypmod << '\t'
                 << c.attndims << '\t' << (c.attnotnull ? 't' : 'f') << '\n';
    }
    // Comparing the whole text also catches a missing or surplus row, which a check column by
    // column could pass over.
    EXPECT_EQ(result.output, expected.str());
}

}  // namespace
}  // namespace zediz::internal
