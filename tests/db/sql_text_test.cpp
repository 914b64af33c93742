/*
 * Tests the SQL text helpers against each engine's own lexical rules. SingleStatement takes a
 * saved script down to its one statement or refuses it. SplitCreateTable cuts a CREATE TABLE into
 * its head, its top-level elements and its tail. IsForeignKeyElement and IsKeyElement then sort
 * those elements.
 */
#include "db/sql_text.h"

#include <gtest/gtest.h>

#include "db/dialect.h"

namespace corvane::db {
namespace {

using enum EngineKind;

// The text rules of the kind's dialect.
SqlTextRules Rules(EngineKind kind) {
    // Every check gets its quoting, comment and escape rules through this, so backslash escapes
    // apply to kMySql and dollar quotes to kPostgreSql.
    return Dialect::For(kind).textRules();
}

// What a saved CREATE TABLE script may hold: one statement, its ";" and
// comments around it are fine; anything after the first top-level ";" is
// refused, while a ";" inside strings, quoted names, comments or dollar
// quotes is not a boundary.
TEST(SqlTextTest, SingleStatementRefusesAnyTail) {
    struct Case {
        EngineKind kind;
        const char* text;
        const char* statement;  // nullptr: refused
    };
    // The PostgreSQL cases show why rules matter: in 'a\' the backslash is plain text, so the
    // string closes there and "); DROP TABLE u;" becomes a refused tail, while in E'a\';' the
    // backslash escapes the quote and the ";" stays inside the string.
    const Case cases[] = {
        {kSqLite, "CREATE TABLE t (a)", "CREATE TABLE t (a)"},
        {kSqLite, "  CREATE TABLE t (a);\n-- done\n", "CREATE TABLE t (a)"},
        {kSqLite, "CREATE TABLE t (a) /* c; */ ;", "CREATE TABLE t (a)"},
        {kSqLite, "CREATE TABLE t(a); DROP TABLE victim", nullptr},
        {kSqLite, "CREATE TABLE t(a);;", nullptr},
        {kSqLite, ";", nullptr},
        {kSqLite, "-- nothing\n", nullptr},
        {kSqLite, "CREATE TABLE \"a;b\" ([c;d] TEXT DEFAULT 'x;''y')",
         "CREATE TABLE \"a;b\" ([c;d] TEXT DEFAULT 'x;''y')"},
        {kSqLite, "CREATE TABLE t (a TEXT DEFAULT 'open", nullptr},
        {kMySql, "CREATE TABLE `a;b` (c TEXT DEFAULT 'it\\'s;') # note;",
         "CREATE TABLE `a;b` (c TEXT DEFAULT 'it\\'s;')"},
        {kMySql, "CREATE TABLE t (c INT); DROP TABLE u;", nullptr},
        {kPostgreSql, "CREATE TABLE t (c text DEFAULT $x$;$x$ CHECK (c <> $$;$$));",
         "CREATE TABLE t (c text DEFAULT $x$;$x$ CHECK (c <> $$;$$))"},
        {kPostgreSql, "CREATE TABLE t (c text DEFAULT E'a\\';') /* a /* nested; */ c; */",
         "CREATE TABLE t (c text DEFAULT E'a\\';')"},
        {kPostgreSql, "CREATE TABLE t (c text DEFAULT 'a\\'); DROP TABLE u; --'", nullptr},
        {kPostgreSql, "CREATE TABLE t (c int); $$", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The name "t.Sql" is put into the error text, which the refusal check below expects at
        // the start of the message.
        auto one = SingleStatement(c.text, Rules(c.kind), "t.Sql");
        if (c.statement == nullptr) {
            ASSERT_FALSE(one.ok()) << *one;
            // rfind with position 0 only matches at the start, so this checks that the message
            // begins with the prefix, not merely that it holds it.
            EXPECT_EQ(one.status().message().rfind("t.Sql is not one SQL statement", 0), 0u)
                << one.status().message();
        } else {
            ASSERT_TRUE(one.ok()) << one.status().message();
            EXPECT_EQ(*one, c.statement);
        }
    }
}

// The column list of a CREATE TABLE, split where the engine would split it,
// and its foreign keys told from the other elements.
TEST(SqlTextTest, CreateTableSplitsIntoElements) {
    const char* text =
        "CREATE TABLE s.\"o(r,d)\" (\n"
        "    id integer DEFAULT nextval('s.\"q,1\"'::regclass) NOT NULL,\n"
        "    n numeric(8,2) CHECK (n > (0)::numeric),\n"
        "    CONSTRAINT \"k, fk\" FOREIGN KEY (id) REFERENCES p(id, x),\n"
        "    foreign   key (n) references q (n),\n"
        "    CONSTRAINT fkeyish CHECK (id > 0)\n"
        ") WITH (fillfactor = 90)";
    // Only commas at the top level of the outer list split elements; those inside quoted names,
    // string literals or nested parentheses such as numeric(8,2) do not.
    auto parts = SplitCreateTable(text, Rules(kPostgreSql));
    ASSERT_TRUE(parts.ok()) << parts.status().message();
    EXPECT_EQ(parts->head, "CREATE TABLE s.\"o(r,d)\" (");
    EXPECT_EQ(parts->tail, ") WITH (fillfactor = 90)");
    ASSERT_EQ(parts->parts.size(), 5u);
    EXPECT_EQ(parts->parts[1], "n numeric(8,2) CHECK (n > (0)::numeric)");
    // Foreign keys are found case-insensitively and with any spacing between the words, while a
    // CHECK constraint whose name merely contains "fkey" is not one.
    const bool foreign[] = {false, false, true, true, false};
    for (std::size_t i = 0; i < parts->parts.size(); ++i) {
        EXPECT_EQ(IsForeignKeyElement(parts->parts[i], Rules(kPostgreSql)), foreign[i])
            << parts->parts[i];
        EXPECT_FALSE(IsKeyElement(parts->parts[i], Rules(kPostgreSql))) << parts->parts[i];
    }
    // Primary key, unique and exclusion constraints count as keys, whether or not they are named.
    for (const char* key :
         {"PRIMARY KEY (id)", "CONSTRAINT \"p k\" PRIMARY KEY (a, b)", "CONSTRAINT u UNIQUE (n)",
          "unique (n)", "CONSTRAINT x EXCLUDE USING gist (r WITH &&)"}) {
        EXPECT_TRUE(IsKeyElement(key, Rules(kPostgreSql))) << key;
        EXPECT_FALSE(IsForeignKeyElement(key, Rules(kPostgreSql))) << key;
    }
    // Column names that only begin with a key word are not keys, whereas EXCLUDE followed by "("
    // is one.
    EXPECT_FALSE(IsKeyElement("uniqueness integer", Rules(kPostgreSql)));
    EXPECT_FALSE(IsKeyElement("exclude integer NOT NULL", Rules(kPostgreSql)));
    EXPECT_TRUE(IsKeyElement("EXCLUDE (r WITH &&)", Rules(kPostgreSql)));
    // CREATE TABLE ... AS has no column list, so there is nothing to split and the call fails.
    EXPECT_FALSE(SplitCreateTable("CREATE TABLE t AS SELECT 1", Rules(kPostgreSql)).ok());
}

}  // namespace
}  // namespace corvane::db
