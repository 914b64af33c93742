#include "db/odbc/odbc_driver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/alias_params.h"
#include "db/engine_kind.h"
#include "db/session.h"
#include "db/table.h"
#include "db/transfer.h"
#include "db_test_support.h"
#include "test_support.h"

// MDBTools keeps glib allocations it never frees; LeakSanitizer reads this
// list when the tests run under it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libmdbodbc.so\n"
           "leak:libmdb.so\n"
           "leak:libglib-2.0.so\n";
}

namespace corvane::db {
namespace {

using corvane::testing::CollectRows;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::UniqueTableName;
using corvane::testing::WriteWholeFile;
using dataset::FieldDef;
using dataset::FieldType;
using dataset::Value;
using Rows = std::vector<std::vector<Value>>;

// unixODBC reads $ODBCSYSINI once per process and keeps it, while it reads
// $ODBCINI on every call. So the whole test binary gets one system folder,
// set before any test runs, with the drivers the tests use; tests write its
// odbc.ini and point $ODBCINI at a file of their own. No test ever reads or
// writes the machine's ~/.odbc.ini or /etc/odbc.ini.
class OdbcConfiguration : public ::testing::Environment {
public:
    void SetUp() override {
        // The driver manager and the drivers load unixODBC's installer library
        // and unload it again, and with it the list that holds its cache of
        // odbc.ini values, which leak checkers then report. Kept loaded, the
        // list stays reachable.
        ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
        dir_ = std::make_unique<TempDir>();
        WriteWholeFile(dir_->file("odbcinst.ini"),
                       "[SQLite3]\nDriver=libsqlite3odbc.so\n"
                       "[PostgreSQL Unicode]\nDriver=psqlodbcw.so\n"
                       "[FreeTDS]\nDriver=libtdsodbc.so\n"
                       "[SQL Server]\nDriver=libtdsodbc.so\n"
                       "[Corvane Access Test]\nDriver=libmdbodbc.so\n");
        WriteWholeFile(dir_->file("odbc.ini"), "");
        WriteWholeFile(dir_->file("user.ini"), "");
        system_ = std::make_unique<ScopedEnv>("ODBCSYSINI", dir_->path().string());
        user_ = std::make_unique<ScopedEnv>("ODBCINI", dir_->file("user.ini"));
    }
    void TearDown() override {
        user_.reset();
        system_.reset();
        dir_.reset();
    }

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ScopedEnv> system_;
    std::unique_ptr<ScopedEnv> user_;
};

[[maybe_unused]] ::testing::Environment* const kOdbcConfiguration =
    ::testing::AddGlobalTestEnvironment(new OdbcConfiguration);

// A private alias file and user data source file per test; the system file
// is emptied before and after.
class OdbcTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* system = std::getenv("ODBCSYSINI");
        ASSERT_NE(system, nullptr);
        systemFile_ = std::string(system) + "/odbc.ini";
        WriteWholeFile(systemFile_, "");
        WriteWholeFile(dir_.file("odbc.ini"), "");
        WriteWholeFile(dir_.file("aliases.ini"), "");
        userFile_.emplace("ODBCINI", dir_.file("odbc.ini"));
        AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
    }
    void TearDown() override {
        AliasSession::Default().setAliasFile({});
        WriteWholeFile(systemFile_, "");
    }

    // Adds a user data source; names are fresh per test, so the driver
    // manager's short-lived cache of odbc.ini values never answers for another.
    std::string addDataSource(const std::string& prefix, const std::string& lines) {
        const std::string name = UniqueTableName(prefix);
        userLines_ += "[" + name + "]\n" + lines;
        WriteWholeFile(dir_.file("odbc.ini"), userLines_);
        return name;
    }

    std::string addSqliteDataSource() {
        return addDataSource("lite", "Driver=SQLite3\nDatabase=" + dir_.file("data.db") + "\n");
    }

    // A PostgreSQL data source on the test server; nullopt without one.
    std::optional<std::string> addPostgresDataSource() {
        auto pg = corvane::testing::PostgresTestParams();
        if (!pg) return std::nullopt;
        pgUser_ = pg->user;
        pgPassword_ = pg->password;
        // Booleans as SQL_BIT rather than the driver's default "1"/"0" text.
        return addDataSource(
            "pg", "Driver=PostgreSQL Unicode\nServername=" + Param(*pg, "SERVER NAME") +
                      "\nPort=" + Param(*pg, "PORT") + "\nDatabase=" + Param(*pg, "DATABASE NAME") +
                      "\nBoolsAsChar=0\n");
    }

    // Opens an alias as a run would: its parameters, and the run's credentials.
    Result<std::unique_ptr<Connection>> open(const std::string& alias, const std::string& user = {},
                                             const std::string& password = {}) {
        std::vector<std::string> extra;
        if (!user.empty()) extra = {"USER NAME=" + user, "PASSWORD=" + password};
        ConnectParams params = ConnectParamsFor(alias, extra);
        params.connectTimeoutSeconds = 5;
        return OpenConnection(params);
    }

    static void exec(Connection& c, const std::string& sql, const std::vector<Value>& args = {}) {
        Status s = c.execute(sql, args);
        ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
    }

    static CollectRows exportRows(Connection& c, const TableRef& table) {
        CollectRows rows;
        Status s = c.exportTable(table, rows);
        EXPECT_TRUE(s.ok()) << s.message();
        return rows;
    }

    // Inserts rows (bound), checks they read back as given, saves the table
    // to a .cds file, empties it and loads the file: the same fields and
    // rows come back, and no transaction is left open.
    void roundTripThroughCds(Connection& conn, const TableRef& table, const Rows& rows) {
        const std::string t = conn.quoteTable(table);
        std::string marks;
        for (std::size_t k = 0; k < rows.front().size(); ++k) marks += k ? ", ?" : "?";
        for (const auto& r : rows) exec(conn, "INSERT INTO " + t + " VALUES (" + marks + ")", r);
        CollectRows before = exportRows(conn, table);
        ASSERT_EQ(before.rows.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            for (std::size_t k = 0; k < rows[i].size(); ++k) {
                EXPECT_EQ(before.rows[i][k], rows[i][k]) << "row " << i << ", column " << k;
            }
        }

        const std::string file = dir_.file("odd.cds");
        auto saved = SaveTableToCds(conn, table, file);
        ASSERT_TRUE(saved.ok()) << saved.status().message();
        EXPECT_EQ(*saved, rows.size());
        exec(conn, "DELETE FROM " + t);
        auto loaded = LoadCdsIntoTable(conn, table, file);
        ASSERT_TRUE(loaded.ok()) << loaded.status().message();
        EXPECT_EQ(loaded->rowsLoaded, rows.size());
        EXPECT_EQ(loaded->rowsRejected, 0u) << loaded->firstError;
        CollectRows after = exportRows(conn, table);
        EXPECT_EQ(after.fields, before.fields);
        EXPECT_TRUE(after.rows == before.rows);
        EXPECT_FALSE(conn.inTransaction());
    }

    TempDir dir_;
    std::string systemFile_;
    std::string userLines_;
    std::optional<ScopedEnv> userFile_;
    std::string pgUser_, pgPassword_;
};

std::string Blob(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
}

dataset::DateTime Stamp(int y, unsigned m, unsigned d, int h, int mi, int s, int us) {
    return dataset::DateTime::FromParts(dataset::Date::FromYmd(y, m, d),
                                        dataset::Time::FromHms(h, mi, s, us));
}

// Names and types of the fields, for one readable comparison.
std::vector<std::string> Shapes(const dataset::FieldDefs& fields) {
    std::vector<std::string> out;
    for (const FieldDef& f : fields) {
        std::string s = f.name + ":" + std::string(dataset::FieldTypeName(f.type));
        if (f.size) s += "(" + std::to_string(f.size) + ")";
        if (f.precision)
            s += "(" + std::to_string(f.precision) + "," + std::to_string(f.scale) + ")";
        out.push_back(s);
    }
    return out;
}

TEST_F(OdbcTest, ConnectParamsFollowTheAliasScope) {
    const std::string lite = addSqliteDataSource();
    // A data source that an alias of the alias file hides.
    const std::string shadowed = addDataSource("shadow", "Driver=PostgreSQL Unicode\n");
    WriteWholeFile(dir_.file("aliases.ini"),
                   "[" + shadowed + "]\nDRIVER=SQLITE\nPATH=" + dir_.file("native.db") + "\n");

    ConnectParams p = ConnectParamsFor(lite, {"USER NAME=u", "PASSWORD=p"});
    EXPECT_TRUE(p.odbcDataSource);
    EXPECT_EQ(p.driver, "SQLite3");
    EXPECT_EQ(ParamValue(p.params, "Database"), dir_.file("data.db"));
    EXPECT_EQ(p.user, "u");
    EXPECT_EQ(p.password, "p");

    p = ConnectParamsFor(shadowed, {});
    EXPECT_FALSE(p.odbcDataSource);
    EXPECT_EQ(p.driver, "SQLITE");
    EXPECT_EQ(ParamValue(p.params, "PATH"), dir_.file("native.db"));

    auto c = open(lite);
    ASSERT_TRUE(c.ok()) << c.status().message();
    EXPECT_EQ((*c)->alias(), lite);
    EXPECT_EQ((*c)->quoteIdentifier("a\"b"), "\"a\"\"b\"");
    // The hiding alias opens with the native driver, which makes its file.
    auto native = open(shadowed);
    ASSERT_TRUE(native.ok()) << native.status().message();
    EXPECT_TRUE(std::filesystem::exists(dir_.file("native.db")));
}

// Every common type and awkward values, through the SQLite ODBC driver.
TEST_F(OdbcTest, SqliteTableRoundTripsThroughCds) {
    const std::string alias = addSqliteDataSource();
    auto c = open(alias);
    ASSERT_TRUE(c.ok()) << c.status().message();
    Connection& conn = **c;
    const TableRef table{"", "odd \"name\".x y"};
    const std::string t = conn.quoteTable(table);
    exec(conn, "CREATE TABLE " + t +
                   " (id INTEGER PRIMARY KEY AUTOINCREMENT, big BIGINT, dbl DOUBLE, dec TEXT, name "
                   "VARCHAR(20),"
                   " short VARCHAR(5), memo TEXT, data BLOB, day DATE, stamp TIMESTAMP,"
                   " flag BOOLEAN)");
    EXPECT_EQ(Shapes(*conn.tableColumns(table)),
              (std::vector<std::string>{"id:ftAutoInc", "big:ftLargeint", "dbl:ftFloat",
                                        "dec:ftMemo", "name:ftString(20)", "short:ftString(5)",
                                        "memo:ftMemo", "data:ftBlob", "day:ftDate",
                                        "stamp:ftTimeStamp", "flag:ftBoolean"}));

    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::string unicode = "Grüße 😀 — ñ";
    const std::string memo(20000, 'm');
    // The driver reads reals through 15-digit text: doubles that need 17
    // digits do not come back (the PostgreSQL test has those).
    const Rows rows = {
        {1, Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(),
         Value()},
        {2, 0, 0.0, "", "", "", "", "", dataset::Date::FromYmd(1970, 1, 1),
         Stamp(1970, 1, 1, 0, 0, 0, 0), false},
        {3, kMax, 0.1, "123456789012345678901234567890.1234567890", unicode, std::string(50, 'x'),
         unicode + memo, Blob(1 << 20), dataset::Date::FromYmd(2024, 2, 29),
         Stamp(2024, 2, 29, 12, 34, 56, 123456), true},
        {4, kMin, -1.5e300, "-0.0000000001", "tab\tquote'\"", "12345", memo + unicode,
         std::string("\0\1\2", 3), dataset::Date::FromYmd(1900, 12, 31),
         Stamp(1900, 1, 1, 0, 0, 0, 1), false},
    };
    ASSERT_NO_FATAL_FAILURE(roundTripThroughCds(conn, table, rows));
}

// The same through the PostgreSQL driver, where every double comes back bit
// for bit and decimals keep all 30 digits.
TEST_F(OdbcTest, PostgresTableRoundTripsThroughCds) {
    const auto alias = addPostgresDataSource();
    if (!alias) GTEST_SKIP() << "no PostgreSQL test server";
    auto c = open(*alias, pgUser_, pgPassword_);
    ASSERT_TRUE(c.ok()) << c.status().message();
    Connection& conn = **c;
    const TableRef table{"", UniqueTableName("odd \"name\".x y")};
    const std::string t = conn.quoteTable(table);
    exec(conn, "CREATE TABLE " + t +
                   " (id serial PRIMARY KEY, big bigint, small smallint, num numeric(30,10),"
                   " dbl double precision, fixed char(5), name varchar(20), memo text,"
                   " data bytea, day date, clock time, stamp timestamp, flag boolean)");
    EXPECT_EQ(
        Shapes(*conn.tableColumns(table)),
        (std::vector<std::string>{"id:ftAutoInc", "big:ftLargeint", "small:ftSmallint",
                                  "num:ftFMTBcd(30,10)", "dbl:ftFloat", "fixed:ftFixedChar(5)",
                                  "name:ftString(20)", "memo:ftMemo", "data:ftBlob", "day:ftDate",
                                  "clock:ftTime", "stamp:ftTimeStamp", "flag:ftBoolean"}));

    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::string unicode = "Grüße 😀 — ñ";
    const std::string memo(20000, 'm');
    const Rows rows = {
        {1, Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(),
         Value(), Value(), Value()},
        {2, 0, 0, dataset::Decimal{"0.0000000000"}, 0.0, "     ", "", "", "",
         dataset::Date::FromYmd(1970, 1, 1), dataset::Time::FromHms(0, 0, 0),
         Stamp(1970, 1, 1, 0, 0, 0, 0), false},
        {3, kMax, 32767, dataset::Decimal{"12345678901234567890.1234567890"}, 0.1 + 0.2, "ab   ",
         unicode, unicode + memo, Blob(1 << 20), dataset::Date::FromYmd(2024, 2, 29),
         dataset::Time::FromHms(23, 59, 59, 999999), Stamp(2024, 2, 29, 12, 34, 56, 123456), true},
        {4, kMin, -32768, dataset::Decimal{"-0.0000000001"},
         std::numeric_limits<double>::denorm_min(), "x'\"y ", "tab\tquote'\"", memo + unicode,
         std::string("\0\1\2", 3), dataset::Date::FromYmd(1900, 12, 31),
         dataset::Time::FromHms(0, 0, 0, 1), Stamp(1900, 1, 1, 0, 0, 0, 1), false},
        {5, 1, 1, dataset::Decimal{"99999999999999999999.9999999999"},
         std::numeric_limits<double>::max(), "12345", "x", "y", "z",
         dataset::Date::FromYmd(9999, 12, 31), dataset::Time::FromHms(12, 0, 0),
         Stamp(9999, 12, 31, 23, 59, 59, 999999), true},
        // numeric and double NaN, the double infinities.
        {6, Value(), Value(), dataset::Decimal{"NaN"}, std::numeric_limits<double>::quiet_NaN(),
         Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value()},
        {7, Value(), Value(), Value(), std::numeric_limits<double>::infinity(), Value(), Value(),
         Value(), Value(), Value(), Value(), Value(), Value()},
        {8, Value(), Value(), Value(), -std::numeric_limits<double>::infinity(), Value(), Value(),
         Value(), Value(), Value(), Value(), Value(), Value()},
    };
    ASSERT_NO_FATAL_FAILURE(roundTripThroughCds(conn, table, rows));

    // The serial column's sequence was moved past the loaded values.
    exec(conn, "INSERT INTO " + t + " (big) VALUES (7)");
    CollectRows next;
    ASSERT_TRUE(conn.query("SELECT max(id) FROM " + t, next).ok());
    EXPECT_EQ(next.rows.at(0).at(0), Value(9));
    exec(conn, "DROP TABLE " + t);
}

// One instance per engine behind an ODBC data source: SQLite, and the
// PostgreSQL test server, whose instance skips when the server is not there.
class OdbcEngineTest : public OdbcTest,
                       public ::testing::WithParamInterface<corvane::testing::TestEngine> {
protected:
    void SetUp() override {
        OdbcTest::SetUp();
        if (HasFatalFailure()) return;
        pg_ = GetParam() == corvane::testing::TestEngine::kPostgreSql;
        if (!pg_) {
            alias_ = addSqliteDataSource();
            return;
        }
        auto pg = addPostgresDataSource();
        if (!pg) GTEST_SKIP() << corvane::testing::NoTestServer(GetParam());
        alias_ = *pg;
    }

    bool pg_ = false;
    std::string alias_;
};
INSTANTIATE_TEST_SUITE_P(Engines, OdbcEngineTest,
                         ::testing::Values(corvane::testing::TestEngine::kSqlite,
                                           corvane::testing::TestEngine::kPostgreSql),
                         corvane::testing::TestEngineParamName);

// Refused rows are counted with the engine's reason, and the load takes no
// row at all: the table stays as it was.
TEST_P(OdbcEngineTest, RefusedRowsAreCountedAndNoRowLoads) {
    const dataset::FieldDefs fields{{"ID", FieldType::ftLargeint},
                                    {"NAME", FieldType::ftString, 10}};
    const std::string file = dir_.file("dups.cds");
    // A duplicate key, and a name that is no number for the integer column
    // of the second table.
    corvane::testing::WriteCdsFile(
        file, fields, {{1, "a"}, {2, "b"}, {1, "again"}, {3, Value()}, {2, "twice"}, {4, "d"}});
    auto c = open(alias_, pgUser_, pgPassword_);
    ASSERT_TRUE(c.ok()) << c.status().message();
    Connection& conn = **c;
    const TableRef table{"", UniqueTableName("dups")};
    exec(conn, "CREATE TABLE " + conn.quoteTable(table) +
                   " (id bigint PRIMARY KEY, name varchar(10) NOT NULL)");

    exec(conn, "INSERT INTO " + conn.quoteTable(table) + " VALUES (9, 'old')");
    auto report = LoadCdsIntoTable(conn, table, file);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsRead, 6u);
    EXPECT_EQ(report->rowsLoaded, 0u);
    EXPECT_EQ(report->rowsRejected, 3u);
    EXPECT_FALSE(report->firstError.empty());
    EXPECT_EQ(exportRows(conn, table).rows, (Rows{{9, "old"}}));

    // Inside the caller's transaction, which must then roll back.
    exec(conn, "DELETE FROM " + conn.quoteTable(table));
    ASSERT_TRUE(conn.begin().ok());
    report = LoadCdsIntoTable(conn, table, file);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 0u);
    EXPECT_TRUE(report->callerMustRollBack);
    EXPECT_TRUE(conn.inTransaction());
    ASSERT_TRUE(conn.rollback().ok());
    EXPECT_TRUE(exportRows(conn, table).rows.empty());

    // A value that cannot be an integer is refused before it is sent.
    const TableRef numbers{"", UniqueTableName("numbers")};
    exec(conn, "CREATE TABLE " + conn.quoteTable(numbers) + " (id bigint, name bigint)");
    report = LoadCdsIntoTable(conn, numbers, file);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 0u);  // only the NULL name fits, and that is not enough
    EXPECT_EQ(report->rowsRejected, 5u);
    EXPECT_TRUE(exportRows(conn, numbers).rows.empty());
    EXPECT_NE(report->firstError.find("row 1, field NAME"), std::string::npos)
        << report->firstError;
    exec(conn, "DROP TABLE " + conn.quoteTable(table));
    exec(conn, "DROP TABLE " + conn.quoteTable(numbers));
}

// Values of an ftVariant field (a SQLite column of mixed classes) go into
// another engine's typed columns converted for each column: numbers as their
// text into text, everything as bytes into bytes. A value its column cannot
// take is a refused row, named, never a changed one.
TEST_F(OdbcTest, VariantFieldsLoadConvertedForTheColumn) {
    const std::string alias = addSqliteDataSource();
    auto c = open(alias);
    ASSERT_TRUE(c.ok()) << c.status().message();
    Connection& conn = **c;
    const dataset::FieldDefs fields{{"ID", FieldType::ftLargeint},
                                    {"TXT", FieldType::ftVariant},
                                    {"BIN", FieldType::ftVariant}};
    const std::string file = dir_.file("variant.cds");
    const std::string bytes("\0\xff", 2);
    corvane::testing::WriteCdsFile(
        file, fields,
        {{1, std::int64_t{1}, std::int64_t{1}}, {2, 2.5, "a"}, {3, "x", dataset::Bytes{bytes}}});
    const TableRef table{"", UniqueTableName("variant")};
    exec(conn, "CREATE TABLE " + conn.quoteTable(table) +
                   " (id bigint PRIMARY KEY, txt varchar(20), bin blob)");
    auto report = LoadCdsIntoTable(conn, table, file);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 3u);
    EXPECT_EQ(exportRows(conn, table).rows,
              (Rows{{1, "1", "1"}, {2, "2.5", "a"}, {3, "x", bytes}}));

    // Bytes that are no text cannot go into a text column: the load is refused, named.
    const std::string bad = dir_.file("variant-bad.cds");
    corvane::testing::WriteCdsFile(bad, fields, {{4, dataset::Bytes{"\xff"}, Value()}});
    report = LoadCdsIntoTable(conn, table, bad);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 0u);
    EXPECT_EQ(report->rowsRejected, 1u);
    EXPECT_NE(report->firstError.find("row 1, field TXT"), std::string::npos) << report->firstError;
    EXPECT_EQ(exportRows(conn, table).rows.size(), 3u);
}

TEST_P(OdbcEngineTest, CataloguesOfTablesKeysAndIndexes) {
    // SQLite leaves its primary key unnamed.
    const std::string primaryName = pg_ ? "pk" : "";
    const std::string uniqueName = pg_ ? "u" : "sqlite_autoindex_";
    auto c = open(alias_, pgUser_, pgPassword_);
    ASSERT_TRUE(c.ok()) << c.status().message();
    Connection& conn = **c;
    const std::string name = UniqueTableName("keys");
    const TableRef table{"", name};
    const std::string t = conn.quoteTable(table);
    const std::string suffix = name.substr(4);
    exec(conn, "CREATE TABLE " + t +
                   " (a integer NOT NULL, b integer NOT NULL, c varchar(12), d integer,"
                   " CONSTRAINT " +
                   conn.quoteIdentifier("pk" + suffix) + " PRIMARY KEY (b, a), CONSTRAINT " +
                   conn.quoteIdentifier("u" + suffix) + " UNIQUE (c))");
    exec(conn, "CREATE INDEX " + conn.quoteIdentifier("ix" + suffix) + " ON " + t + " (d, a)");
    exec(conn, "CREATE VIEW " + conn.quoteIdentifier("v" + suffix) + " AS SELECT a FROM " + t);

    auto tables = conn.listTables();
    ASSERT_TRUE(tables.ok()) << tables.status().message();
    auto has = [&](const std::string& n) {
        return std::any_of(tables->begin(), tables->end(),
                           [&](const TableRef& r) { return r.name == n && r.schema.empty(); });
    };
    EXPECT_TRUE(has(name));
    EXPECT_FALSE(has("v" + suffix));  // views are not tables
    EXPECT_FALSE(has("sqlite_sequence"));

    auto indexes = conn.tableIndexes(table);
    ASSERT_TRUE(indexes.ok()) << indexes.status().message();
    ASSERT_EQ(indexes->size(), 3u);
    const std::string primary = primaryName.empty() ? "" : primaryName + suffix;
    EXPECT_EQ((*indexes)[0], (IndexInfo{primary, {"b", "a"}, IndexInfo::Kind::kPrimary}));
    EXPECT_EQ((*indexes)[1], (IndexInfo{"ix" + suffix, {"d", "a"}, IndexInfo::Kind::kPlain}));
    EXPECT_EQ((*indexes)[2].columns, (std::vector<std::string>{"c"}));
    EXPECT_EQ((*indexes)[2].kind, IndexInfo::Kind::kUnique);
    EXPECT_TRUE((*indexes)[2].name.starts_with(uniqueName)) << (*indexes)[2].name;

    // The script makes the same columns and key again.
    auto script = conn.createTableScript(table);
    ASSERT_TRUE(script.ok()) << script.status().message();
    const auto columns = conn.tableColumns(table);
    exec(conn, "DROP VIEW " + conn.quoteIdentifier("v" + suffix));
    exec(conn, "DROP TABLE " + t);
    exec(conn, *script);
    EXPECT_EQ(*conn.tableColumns(table), *columns) << *script;
    EXPECT_EQ(conn.tableIndexes(table)->front().columns, (std::vector<std::string>{"b", "a"}));
    exec(conn, "DROP TABLE " + t);

    auto missing = conn.tableColumns(TableRef{"", name + "_missing"});
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.status().message().find(alias_), std::string::npos);
}

// Results larger than one fetch block, and values longer than their
// buffers, come whole and in order.
TEST_P(OdbcEngineTest, QueriesStreamInBlocks) {
    const std::string sql =
        pg_ ? "SELECT n, repeat('x', n) FROM generate_series(1, 2500) n WHERE n > ?"
            : "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2500) "
              "SELECT n, printf('%.*c', n, 'x') FROM s WHERE n > ?";
    auto c = open(alias_, pgUser_, pgPassword_);
    ASSERT_TRUE(c.ok()) << c.status().message();
    CollectRows rows;
    const std::vector<Value> args{Value(std::int64_t{10})};
    Status s = (*c)->query(sql, args, rows);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_EQ(rows.rows.size(), 2490u);
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i + 11);
        ASSERT_EQ(rows.rows[i][0].toText(), std::to_string(n));
        ASSERT_EQ(rows.rows[i][1], Value(std::string(static_cast<std::size_t>(n), 'x')));
    }
    // A sink that stops the query stops it with its own error.
    CollectRows stop;
    stop.failAt = 3;
    EXPECT_EQ((*c)->query(sql, args, stop).message(), "the sink is full");
    EXPECT_EQ((*c)->execute("SELECT ?", std::vector<Value>{1, 2}).code(),
              StatusCode::kInvalidArgument);
}

TEST_F(OdbcTest, MssqlAliasAgainstAClosedPortFailsNamingTheAlias) {
    const int port = corvane::testing::ClosedLoopbackPort();
    WriteWholeFile(dir_.file("aliases.ini"),
                   "[Ledger]\nDRIVER=MSSQL\nSERVER NAME=127.0.0.1\nPORT=" + std::to_string(port) +
                       "\nDATABASE NAME=books\n");
    EXPECT_EQ(DetectEngineKind("Ledger"), EngineKind::kMsSql);
    Session db("OdbcLedger");
    db.PrepareForRun("Ledger", "sa", "Sec;ret}pw");
    const auto started = std::chrono::steady_clock::now();
    Status s = db.Open();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.message().starts_with("Ledger: ")) << s.message();
    EXPECT_NE(s.message().find("127.0.0.1"), std::string::npos) << s.message();
    EXPECT_EQ(s.message().find("Sec;ret"), std::string::npos) << s.message();
    EXPECT_LT(elapsed, std::chrono::seconds(16));  // the default login time-out, 15 s
}

TEST_F(OdbcTest, WrongPasswordIsAClearErrorWithoutThePassword) {
    const auto alias = addPostgresDataSource();
    if (!alias) GTEST_SKIP() << "no PostgreSQL test server";
    const std::string wrong = "no;t}the{pw";
    auto c = open(*alias, pgUser_, wrong);
    ASSERT_FALSE(c.ok());
    const std::string& m = c.status().message();
    EXPECT_TRUE(m.starts_with(*alias + ": cannot connect to data source")) << m;
    EXPECT_NE(m.find("password authentication failed"), std::string::npos) << m;
    EXPECT_EQ(m.find("no;t"), std::string::npos) << m;
    EXPECT_EQ(m.find(pgPassword_), std::string::npos) << m;

    // A data source whose driver cannot be loaded, and one that is not there.
    const std::string broken = addDataSource("broken", "Driver=/nonexistent/libnothing.so\n");
    c = open(broken);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.status().message().starts_with(broken + ": ")) << c.status().message();
    ConnectParams missing;
    missing.alias = "NoSuchSource";
    missing.odbcDataSource = true;
    auto none = OpenConnection(missing);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.status().message().starts_with("NoSuchSource: ")) << none.status().message();
}

// An Access data source is of the Access kind; its tables come from the driver's
// catalogue, and a database that cannot be opened has none.
TEST_F(OdbcTest, AccessDataSourceHasTablesOnlyWhenItOpens) {
    const std::string alias = addDataSource(
        "access", "Driver=Corvane Access Test\nDatabase=" + dir_.file("missing.mdb") + "\n");
    EXPECT_EQ(DetectEngineKind(alias), EngineKind::kAccess);
    Session db("OdbcAccess");
    db.PrepareForRun(alias, "", "");
    EXPECT_FALSE(db.Open().ok());
    TMTable t(db);
    t.TableName = "Orders";
    auto has = t.HasTable("Orders");
    ASSERT_TRUE(has.ok());
    EXPECT_FALSE(*has);
}

// A real Access file through the MDBTools driver, which only reads:
// tests/data/fruit.mdb (see tests/data/README.md), whose table Fruit has 37
// rows of 11 columns.
TEST_F(OdbcTest, AccessDataSourceReadsARealDatabase) {
    const std::string file = CORVANE_TEST_DATA_DIR "/fruit.mdb";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    const std::string alias =
        addDataSource("access", "Driver=Corvane Access Test\nDatabase=" + file + "\n");
    Session db("OdbcMdb");
    db.PrepareForRun(alias, "", "");
    Status s = db.Open();
    ASSERT_TRUE(s.ok()) << s.message();
    Connection& conn = *db.connection();
    auto tables = conn.listTables();
    ASSERT_TRUE(tables.ok()) << tables.status().message();
    EXPECT_EQ(*tables, (std::vector<TableRef>{{"", "Dried"},
                                              {"", "Fruit"},
                                              {"", "Fruit Salad"},
                                              {"", "Muffin/Bread"},
                                              {"", "Veggie Salad"}}));
    TMTable t(db);
    EXPECT_TRUE(*t.HasTable("FRUIT SALAD"));
    EXPECT_FALSE(*t.HasTable("Vegetables"));

    const TableRef fruit{"", "Fruit"};
    auto columns = conn.tableColumns(fruit);
    ASSERT_TRUE(columns.ok()) << columns.status().message();
    ASSERT_EQ(columns->size(), 11u);
    EXPECT_EQ((*columns)[10].name, "Vit E");
    EXPECT_EQ((*columns)[10].type, FieldType::ftInteger);
    const std::string path = dir_.file("fruit.cds");
    auto saved = SaveTableToCds(conn, fruit, path);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    EXPECT_EQ(*saved, 37u);
    EXPECT_EQ(exportRows(conn, fruit).rows.front(),
              (std::vector<Value>{"Apple", 2, 0, 0, 12, 2, 15, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace corvane::db
