/*
 * Checks how an engine kind is chosen: from an ODBC driver's name by substring rules, from an
 * alias in the alias file, or from an ODBC data source. Also checks how a server name is read for
 * each kind. AliasFixture writes one alias file and points the default AliasSession at it,
 * clearing it in TearDown so later tests see none, and ScopedEnv points ODBCINI at a test file.
 * TableRef's text form must parse back to the same schema and name.
 */
#include "db/engine_kind.h"

#include <gtest/gtest.h>

#include "db/alias_params.h"
#include "db/connection.h"
#include "test_support.h"

namespace corvane::db {
namespace {

using enum EngineKind;

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Matching ignores letter case, and a later rule overrides an earlier one. "MySQL for Access"
// takes the Access kind, and "Oracle MySQL bridge" takes the MySQL kind over Oracle.
TEST(EngineKind, DriverNamesByTheRulesInOrder) {
    struct Case {
        const char* driver;
        int kind;  // the number the kind has always had
    };
    const Case cases[] = {
        {"", 0},
        {"PARADOX", 0},
        {"MSSQL", 1},
        {"mssql", 1},
        {"MSSQL2000", 0},  // MSSQL and DBASE only match whole
        {"SQL Server", 2},
        {"DBASE", 7},
        {"dBase IV", 0},
        {"SQLITE", 4},
        {"SQLite3 ODBC Driver", 4},
        {"MySQL ODBC 8.0 Unicode Driver", 3},
        {"MYSQL", 3},
        {"POSTGRESQL", 5},
        {"PostgreSQL Unicode", 5},
        {"Oracle in OraClient11g", 6},
        {"Microsoft Access Driver (*.mdb)", 8},
        {"MySQL for Access", 8},  // later tests overwrite earlier ones
        {"Oracle MySQL bridge", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(EngineKindOfDriver(c.driver)), c.kind) << c.driver;
    }
    EXPECT_EQ(EngineKindName(EngineKind::kSqlServer), "SQL Server");
    // A value past the last kind has no name and gives the empty string.
    EXPECT_EQ(EngineKindName(static_cast<EngineKind>(9)), "");
}

class AliasFixture : public ::testing::Test {
protected:
    void SetUp() override {
        WriteWholeFile(dir_.file("aliases.ini"),
                       "[Sales]\nDRIVER=MSSQL\nSERVER NAME=sql1.example\n"
                       "[Shop]\nDRIVER=MYSQL\nSERVER NAME=db.example\nDATABASE NAME=shop\n"
                       "[Odbc]\nDRIVER=SQL Server\n"
                       "[Files]\nDRIVER=PARADOX\nPATH=/srv/data\n"
                       "[Lite]\nDRIVER=SQLITE\nPATH=/srv/demo.db\n");
        AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
    }
    void TearDown() override { AliasSession::Default().setAliasFile({}); }
    TempDir dir_;
};

TEST_F(AliasFixture, DetectsTheKindOfAnAlias) {
    // Alias names match without regard to case; an empty or unknown alias falls back to kParadox.
    EXPECT_EQ(DetectEngineKind("Shop"), kMySql);
    EXPECT_EQ(DetectEngineKind("shop"), kMySql);
    EXPECT_EQ(DetectEngineKind("Lite"), kSqLite);
    EXPECT_EQ(DetectEngineKind(""), kParadox);
    EXPECT_EQ(DetectEngineKind("nobody"), kParadox);
}

TEST_F(AliasFixture, ServerNameFollowsTheKind) {
    TempDir home;
    // ODBCINI first names a file that does not exist, so no data source has a server yet. Once it
    // is written, an ODBC alias takes its Server entry, with blanks around = trimmed. A MySQL
    // alias's own SERVER NAME also gives way to a data source of the same name. A file alias
    // yields its PATH with a trailing slash, and SQLite yields none.
    const ScopedEnv env("ODBCINI", home.file(".odbc.ini"));
    EXPECT_EQ(ServerNameOf("Sales"), "sql1.example");
    EXPECT_EQ(ServerNameOf("Shop"), "db.example");  // no ODBC entry: the alias's own
    EXPECT_EQ(ServerNameOf("Odbc"), "");
    WriteWholeFile(home.file(".odbc.ini"), "[Odbc]\nServer = mssql.lan\n[Shop]\nServer=odbc-db\n");
    EXPECT_EQ(ServerNameOf("Odbc"), "mssql.lan");
    EXPECT_EQ(ServerNameOf("Shop"), "odbc-db");
    EXPECT_EQ(ServerNameOf("Files"), "/srv/data/");
    EXPECT_EQ(ServerNameOf("Lite"), "");
    EXPECT_EQ(ServerNameOf("nobody"), "");
}

// The kind of an ODBC data source comes from its driver's name; an alias of
// the alias file of the same name wins.
TEST_F(AliasFixture, DetectsTheKindOfDataSources) {
    TempDir odbc;
    WriteWholeFile(odbc.file("odbc.ini"),
                   "[kind_lite]\nDriver=SQLite3\n"
                   "[kind_pg]\nDriver=PostgreSQL Unicode\n"
                   "[kind_access]\nDriver=Corvane Access Test\n"
                   "[kind_mssql]\nDriver=SQL Server\n"
                   "[Shop]\nDriver=SQLite3\n");
    const ScopedEnv user("ODBCINI", odbc.file("odbc.ini"));
    struct Case {
        const char* alias;
        EngineKind kind;
    };
    // KIND_PG finds kind_pg in any case. Shop is both a MYSQL alias and a SQLite3 data source and
    // stays kMySql. An unknown name is kParadox.
    const Case cases[] = {
        {"kind_lite", kSqLite},     {"KIND_PG", kPostgreSql}, {"kind_access", kAccess},
        {"kind_mssql", kSqlServer}, {"Shop", kMySql},         {"kind_none", kParadox},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectEngineKind(c.alias), c.kind) << c.alias;
}

TEST(TableRef, TextParsesBackToTheSameParts) {
    // The cases cover a dot in the name, which forces quoting, a quote in name and schema, blanks,
    // an empty name and a name already in quotes.
    const TableRef cases[] = {
        {"", "orders"},        {"sales", "orders"},      {"", "a.b"},
        {"my.schema", "t\"x"}, {"", "name with blanks"}, {"", ""},
        {"s", "\"quoted\""},
    };
    for (const TableRef& t : cases) {
        EXPECT_EQ(TableRef::Parse(t.text()), t) << t.text();
    }
    EXPECT_EQ((TableRef{"", "a.b"}).text(), "\"a.b\"");
    EXPECT_EQ((TableRef{"sales", "orders"}).text(), "sales.orders");
    // Text not of that form is one name, whole.
    EXPECT_EQ(TableRef::Parse("x\"y"), (TableRef{"", "x\"y"}));
    EXPECT_EQ(TableRef::Parse("a.b.c"), (TableRef{"", "a.b.c"}));
}

}  // namespace
}  // namespace corvane::db
