// The CREATE TABLE name reader: every quoting form that could hide or fake a statement, the
// errors with their offsets, the folding of bare words, and the matcher's rules for qualified,
// unqualified, ambiguous and repeated names.
#include "ui/service/ddl_names.h"

#include <QTest>

using namespace varnholt::ui;

// Registers the list type with Qt's metatype system, so that a data table can hold expected names
// as a column and QFETCH can read them back.
Q_DECLARE_METATYPE(QList<CreateTableName>)

namespace {

// Leaves the schema as nullopt, which is how an unqualified name is expected from the parser. An
// empty string there would be a different value and would not compare equal.
CreateTableName name(const char* table) { return {std::nullopt, QString::fromUtf8(table)}; }
CreateTableName name(const char* schema, const char* table) {
    return {QString::fromUtf8(schema), QString::fromUtf8(table)};
}

}  // namespace

class DdlNamesTest : public QObject {
    Q_OBJECT

  private slots:
    // Each row gives a text and the names expected in textual order. An empty list is a marker:
    // readsNames() then expects an exception, not an empty result.
    void readsNames_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QList<CreateTableName>>("names");
        QTest::newRow("if not exists, folded")
            << "CREATE TABLE IF NOT EXISTS public.Orders (id int);"
            << QList{name("public", "orders")};
        // Inside double quotes a blank or a dot is plain text, so "s.x" is one schema name and not
        // a schema with a table. The doubled quote in "A""b" stands for one quote character.
        QTest::newRow("quoted keeps case, blanks and dots")
            << R"(create table "Order Items" (a int); create table "s.x"."A""b" ();)"
            << QList{name("Order Items"), name("s.x", "A\"b")};
        QTest::newRow("quoted create is no keyword")
            << R"("create" table t1; create "table" t2;)" << QList<CreateTableName>{};
        QTest::newRow("comments, strings and dollar bodies hide statements")
            << "-- create table a\n/* create table b /* create table c */ create table d */\n"
               "select 'create table e', $$create table f$$, $t$ create table g $t$;\n"
               "create table real1 (x text default 'it''s');"
            << QList{name("real1")};
        // After C++ unescaping the default is '\', a complete string. Were the backslash taken as
        // an escape, the string would run on over the second statement and the parse would end
        // with an unterminated string.
        QTest::newRow("plain string: backslash is a character")
            << "create table a (x text default '\\'); create table b (y int);"
            << QList{name("a"), name("b")};
        // Here the backslash does escape, so the string goes on to the quote after z. Ending it
        // one quote earlier would bring out a false table z.
        QTest::newRow("E string: backslash escapes the quote")
            << "create table a (x text default E'\\'create table z'); create table b ();"
            << QList{name("a"), name("b")};
        // The string is e'\'' with one escaped quote and one closing quote. If the lower-case
        // prefix were missed, the last two quotes would read as a doubled quote and the string
        // would swallow table b.
        QTest::newRow("e lower case, after a comma")
            << "create table a (x text default e'\\'',y int); create table b ();"
            << QList{name("a"), name("b")};
        // The e before the quote belongs to the word somee, so '\' is a plain string and ends at
        // its second quote. Read as an E string it would have no end and table b would be lost.
        QTest::newRow("word ending in e before a quote is no E string")
            << "create table a (x text default somee'\\'); create table b ();"
            << QList{name("a"), name("b")};
        QTest::newRow("U& and N strings take no escapes")
            << "create table a (x text default U&'\\', y text default N'\\'); create table b ();"
            << QList{name("a"), name("b")};
        // Folding touches the ASCII letters alone: ÉTÉ becomes ÉtÉ, because T is folded and É is
        // not. A Unicode-aware lower-casing would give été and fail here.
        QTest::newRow("A-Z folded only")
            << QStringLiteral("create table Ärger (x int); create table ÉTÉ.ORDERS ();")
            << QList{CreateTableName{std::nullopt, QStringLiteral("Ärger")},
                     CreateTableName{QStringLiteral("ÉtÉ"), QStringLiteral("orders")}};
        // The first two parts are taken as schema and table, and t is skipped. The second
        // statement shows that the search goes on properly after the surplus part.
        QTest::newRow("three-part name passes over the rest")
            << "create table db.s.t (); create table u ();" << QList{name("db", "s"), name("u")};
        // The parser reports each statement and does not merge repeats. Merging happens later, in
        // matchTables(), as the items row of matches() shows.
        QTest::newRow("duplicates kept")
            << "create table t (); CREATE TABLE t ();" << QList{name("t"), name("t")};
        QTest::newRow("TEMP, TEMPORARY and UNLOGGED tables")
            << "CREATE TABLE IF NOT EXISTS public.t1 (a int); CREATE UNLOGGED TABLE s.t2 (a int);"
               " CREATE TEMP TABLE t3 (a int); create temporary table t4 ();"
            << QList{name("public", "t1"), name("s", "t2"), name("t3"), name("t4")};
        QTest::newRow("mixed case, IF NOT EXISTS and a schema")
            << "Create Unlogged Table If Not Exists S.T5 (); cReAtE tEmP TABLE if not exists "
               "\"S\".t6 ();"
            << QList{name("s", "t5"), name("S", "t6")};
        QTest::newRow("comments between the words")
            << "create /* a */ unlogged -- b\n table /* c */ t7 ();" << QList{name("t7")};
        QTest::newRow("unlogged tables only, as a dump writes them")
            << "CREATE UNLOGGED TABLE public.u1 (\n    id integer\n);\n"
               "ALTER TABLE public.u1 OWNER TO postgres;"
            << QList{name("public", "u1")};
        // A quoted "unlogged" is a name and not the keyword, temp_x is a single word, and GLOBAL
        // or LOCAL after CREATE is not skipped. The final table proves that the reader finds its
        // way again after each of these.
        QTest::newRow("other objects and GLOBAL or LOCAL pass over")
            << "CREATE \"unlogged\" TABLE x (); CREATE UNLOGGED SEQUENCE s; CREATE TEMP VIEW v AS "
               "SELECT 1; create temp_x; CREATE GLOBAL TEMP TABLE g (); CREATE LOCAL TEMPORARY "
               "TABLE l (); create table kept ();"
            << QList{name("kept")};
        // If $b$ within a$b$c opened a dollar-quoted body, the rest of the text would be hidden. A
        // dollar within a word is part of the word, which also makes t$1 a full table name.
        QTest::newRow("dollar inside a word; $1 is no delimiter")
            << "select a$b$c, $1 from x; create table t$1 ();" << QList{name("t$1")};
    }
    void readsNames() {
        QFETCH(QString, sql);
        QFETCH(QList<CreateTableName>, names);
        // A text without a CREATE TABLE is an error for the parser, so an empty result cannot be
        // compared and the exception is checked instead.
        if (names.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(SqlFormatError, parseCreateTableNames(sql));
            return;
        }
        QCOMPARE(parseCreateTableNames(sql).names(), names);
    }

    // Offsets point at the start of the offending token, or at the text's length when the text
    // ends too early. Errors about the text as a whole carry neither source nor offset, marked
    // here by -1.
    void refusesWithOffsets_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("message");
        QTest::addColumn<qsizetype>("offset");  // -1: no source and no offset
        QTest::newRow("blank") << " \n\t "
                               << "The SQL text is empty." << qsizetype(-1);
        // The text holds a complete statement before the unpaired surrogate and is refused all the
        // same, so a valid beginning does not rescue a text that cannot be encoded.
        QTest::newRow("lone surrogate")
            << QString(QStringLiteral("create table t (); ") + QChar(0xD800))
            << "The SQL text is not valid UTF-8." << qsizetype(-1);
        QTest::newRow("no statement")
            << "-- only\nselect 1;"
            << "The SQL text does not contain a CREATE TABLE statement." << qsizetype(-1);
        QTest::newRow("if exists")
            << "create table if exists t"
            << "Invalid IF NOT EXISTS clause after CREATE TABLE." << qsizetype(13);
        // The offset equals the text's length: 13 units for "create table " and 13 for "if not
        // exists" make 26.
        QTest::newRow("if not exists at the end")
            << "create table if not exists"
            << "Missing table name after CREATE TABLE." << qsizetype(26);
        QTest::newRow("unlogged, if without not exists")
            << "CREATE UNLOGGED TABLE IF x"
            << "Invalid IF NOT EXISTS clause after CREATE TABLE." << qsizetype(22);
        QTest::newRow("temp table at the end")
            << "CREATE TEMP TABLE"
            << "Missing table name after CREATE TABLE." << qsizetype(17);
        QTest::newRow("table at the end")
            << "CREATE TABLE"
            << "Missing table name after CREATE TABLE." << qsizetype(12);
        QTest::newRow("parenthesis") << "CREATE TABLE (a int)"
                                     << "Missing table name after CREATE TABLE." << qsizetype(13);
        // The text is 15 units long, yet the offset is 14: a missing name after a qualifier is
        // reported at the dot and not at the end of the text.
        QTest::newRow("schema dot at the end")
            << "CREATE TABLE s."
            << "Missing table name after schema qualifier." << qsizetype(14);
        // The inner comment is closed, the outer one is not. The offset is that of the outer
        // opener at 19, not of the inner one at 24.
        QTest::newRow("block comment") << "create table t (); /* a /* b */"
                                       << "Unterminated block comment." << qsizetype(19);
        QTest::newRow("string") << "create table t (x text default 'abc"
                                << "Unterminated quoted string." << qsizetype(31);
        // An E string starts at its prefix: E is at 7 and the quote at 8, and 7 is reported. The
        // second quote is escaped, so nothing closes the string.
        QTest::newRow("E string with escaped quote")
            << "select E'\\'"
            << "Unterminated quoted string." << qsizetype(7);
        QTest::newRow("quoted identifier") << "create table \"abc"
                                           << "Unterminated quoted identifier." << qsizetype(13);
        QTest::newRow("dollar tag") << "select 1; $body$ create table t"
                                    << "Unterminated dollar-quoted string." << qsizetype(10);
        // The emoji takes two UTF-16 units, so the first line with its line feed is 6 units and
        // the quote stands at 6 + 13 = 19. Counting code points would give 18, counting UTF-8
        // bytes 21.
        QTest::newRow("offsets count UTF-16 units")
            << QStringLiteral("-- 😀\ncreate table \"x") << "Unterminated quoted identifier."
            << qsizetype(19);
    }
    void refusesWithOffsets() {
        QFETCH(QString, sql);
        QFETCH(QString, message);
        QFETCH(qsizetype, offset);
        try {
            parseCreateTableNames(sql);
            QFAIL("no error");
        } catch (const SqlFormatError& error) {
            QCOMPARE(error.message(), message);
            QCOMPARE(error.textForm(), "FormatException: " + message);
            // Source and offset come as a pair: either both are missing or the source is the
            // complete input and the offset an index into it.
            if (offset < 0) {
                QVERIFY(!error.source() && !error.offset());
            } else {
                QCOMPARE(error.source(), std::optional<QString>(sql));
                QCOMPARE(error.offset(), std::optional<qsizetype>(offset));
            }
        }
    }

    // The dollar and the digit of $1 come out as two barrier tokens with empty text, while blanks
    // give no token. The offset of "C" is that of its opening quote, and its true flag records the
    // quoting that spared it from folding.
    void tokens() {
        const QList<DdlToken> tokens = tokenizeDdl("$1 a.B \"C\"");
        const QList<DdlToken> expected{
            {DdlTokenKind::barrier, "", 0, false},     {DdlTokenKind::barrier, "", 1, false},
            {DdlTokenKind::identifier, "a", 3, false}, {DdlTokenKind::dot, ".", 4, false},
            {DdlTokenKind::identifier, "b", 5, false}, {DdlTokenKind::identifier, "C", 7, true}};
        QCOMPARE(tokens, expected);
    }

    // Deep nesting is a counter, not recursion: 16 MiB of openers fail cleanly at 0.
    void deepCommentNesting() {
        // The loop appends 8 Mi openers of two units each, which is exactly the 16 Mi units
        // reserved, so the text does not have to grow while it is built.
        QString sql;
        sql.reserve(16 << 20);
        for (int i = 0; i < (8 << 20); ++i) sql.append(QStringLiteral("/*"));
        try {
            tokenizeDdl(sql);
            QFAIL("no error");
        } catch (const SqlFormatError& error) {
            QCOMPARE(error.message(), QStringLiteral("Unterminated block comment."));
            QCOMPARE(error.offset(), std::optional<qsizetype>(0));
        }
        // As many closers as openers bring the depth back to zero, so the statement behind them is
        // visible. A count off by one would hide it or end the comment too early.
        QString closed = sql;
        for (int i = 0; i < (8 << 20); ++i) closed.append(QStringLiteral("*/"));
        closed.append(QStringLiteral(" create table t ();"));
        QCOMPARE(parseCreateTableNames(closed).names(), QList{name("t")});
    }

    // Candidates are given as id, schema and name. Two schemas share the name orders, which makes
    // that bare name ambiguous, and Mixed has a capital that a folded bare word cannot equal.
    void matches() {
        const QList<DdlTableCandidate> candidates{{"1", "public", "orders"},
                                                  {"2", "sales", "orders"},
                                                  {"3", "public", "items"},
                                                  {"4", "public", "Mixed"}};
        struct Case {
            const char* sql;
            QStringList matched;
            QStringList unmatched;
            QStringList ambiguous;
        };
        // The items row reaches table 3 three times and lists it once. In the last row nope.orders
        // stays unmatched: a schema that does not fit is not dropped to try the bare name, while
        // plain orders is still ambiguous.
        const QList<Case> cases{
            {"create table orders ();", {}, {}, {"orders"}},
            {"create table sales.orders ();", {"2"}, {}, {}},
            {"create table items (); create table public.items (); create table ITEMS ();",
             {"3"},
             {},
             {}},
            {"create table mixed (); create table \"Mixed\" ();", {"4"}, {"mixed"}, {}},
            {"create table nope.orders (); create table orders (); create table x.y ();",
             {},
             {"nope.orders", "x.y"},
             {"orders"}},
        };
        // The results are compared as lists, so their order counts: unmatched names are expected
        // in the order of the statements, nope.orders before x.y.
        for (const Case& c : cases) {
            const DdlMatchResult result = parseCreateTableNames(c.sql).matchTables(candidates);
            QStringList matched, unmatched, ambiguous;
            for (const auto& t : result.matched) matched.append(t.tableId);
            for (const auto& n : result.unmatched) unmatched.append(qualifiedName(n));
            for (const auto& n : result.ambiguous) ambiguous.append(qualifiedName(n));
            QCOMPARE(matched, c.matched);
            QCOMPARE(unmatched, c.unmatched);
            QCOMPARE(ambiguous, c.ambiguous);
        }
    }
};

QTEST_GUILESS_MAIN(DdlNamesTest)
#include "ddl_names_test.moc"
