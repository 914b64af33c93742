/*
 * Tests TMTable against sessions prepared from a private alias file. TableFixture writes that file
 * and points the default alias session at it before each test. Each test prepares a Session for
 * one alias, then makes tables on it with tableOn. The tests cover statement rewriting per engine
 * kind, Oracle without a connection, and SQLite loads and saves of .cds files. They also cover the
 * statement trace file and, when test servers exist, MariaDB and PostgreSQL. A separate
 * parameterized suite checks how a connection reports being killed by the server.
 */
#include "db/table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "dataset/cds_writer.h"
#include "db/alias_params.h"
#include "db/engine_kind.h"
#include "db/session.h"
#include "db_test_support.h"
#include "test_support.h"

namespace corvane::db {
namespace {

using corvane::testing::ReadWholeFile;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Aliases of every kind the tests need, in a private alias file.
class TableFixture : public ::testing::Test {
protected:
    // The SQLite PATH lies inside this test's TempDir, so each test starts with a new database
    // file.
    void SetUp() override {
        std::string aliases =
            "[My]\nDRIVER=MYSQL\n[Ms]\nDRIVER=MSSQL\n[Ora]\nDRIVER=ORACLE\n"
            "[Lite]\nDRIVER=SQLITE\nPATH=" +
            dir_.file("lite.db") + "\n";
        // The server sections are written only when the test helpers return parameters. Tests
        // using Pg or MyServer skip on their own otherwise.
        if (auto pg = corvane::testing::PostgresTestParams()) {
            aliases += "[Pg]\nDRIVER=POSTGRESQL\n";
            for (const auto& p : pg->params) aliases += p + "\n";
        }
        if (auto my = corvane::testing::MySqlTestParams()) {
            aliases += "[MyServer]\nDRIVER=MYSQL\n";
            for (const auto& p : my->params) aliases += p + "\n";
        }
        WriteWholeFile(dir_.file("aliases.ini"), aliases);
        // The tests resolve their aliases through the default session, so this has to run before
        // any Session is prepared.
        AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
    }
    // Clears the alias file so that later suites do not look up aliases in this test's temporary
    // directory.
    void TearDown() override { AliasSession::Default().setAliasFile({}); }

    // Only TableName is set. The table takes its engine kind and connection from whatever alias
    // the session was last prepared for.
    static TMTable tableOn(Session& session, const std::string& tableName) {
        TMTable t(session);
        t.TableName = tableName;
        return t;
    }

    TempDir dir_;
};

// One Session is prepared again for each case, and a fresh table is made after each PrepareForRun.
// For My, names like TB_Item are lowercased and each lone backslash or pair of backslashes is
// doubled. Ms keeps the text as it is. Both replace [TABLENAME].
TEST_F(TableFixture, PrepareStatementRewritesForMySqlOnly) {
    Session dtb("DTB");
    struct Case {
        const char* alias;
        const char* statement;
        const char* prepared;
    };
    const Case cases[] = {
        {"Ms", "Delete From [TABLENAME]", "Delete From ORDERS"},
        {"My", "Delete From [TABLENAME]", "Delete From ORDERS"},
        {"My", "select * from TB_Item where x in (select id from TB_Item )",
         "select * from tb_item where x in (select id from tb_item )"},
        {"Ms", "select * from TB_Item", "select * from TB_Item"},
        {"My", "load 'C:\\a\\b'", "load 'C:\\\\a\\\\b'"},
        {"Ms", "load 'C:\\a\\b'", "load 'C:\\a\\b'"},
        {"My", "x\\\\y", "x\\\\\\\\y"},  // a pair becomes four
        {"My", "x\\\\\\y", "x\\\\\\y"},  // a run of three stays
        {"My", "\\", "\\"},
    };
    for (const Case& c : cases) {
        dtb.PrepareForRun(c.alias, "", "");
        TMTable t = tableOn(dtb, "ORDERS");
        EXPECT_EQ(t.PrepareStatement(c.statement), c.prepared) << c.alias << ": " << c.statement;
    }
    // The kind is the session's alias's, decided when the run is prepared.
    const std::pair<const char*, EngineKind> kinds[] = {
        {"My", EngineKind::kMySql}, {"Lite", EngineKind::kSqLite}, {"", EngineKind::kParadox}};
    // An empty alias gives kParadox. Both kind() and dialect() must follow the alias of the latest
    // PrepareForRun, not the one the session first had.
    for (const auto& [alias, kind] : kinds) {
        dtb.PrepareForRun(alias, "", "");
        EXPECT_EQ(tableOn(dtb, "T").kind(), kind) << alias;
        EXPECT_EQ(tableOn(dtb, "T").dialect().kind(), kind) << alias;
    }
}

// Open is never called here. For Oracle, HasTable answers true for any name without a query.
// Statements fail with a message that starts with the alias.
TEST_F(TableFixture, OracleHasEveryTableAndNothingRunsWithoutAConnection) {
    Session dtb("DTB");
    dtb.PrepareForRun("Ora", "", "");
    TMTable t = tableOn(dtb, "X");
    EXPECT_TRUE(*t.HasTable("anything"));
    EXPECT_FALSE(t.ExecuteStatement("select 1").ok());
    EXPECT_NE(t.ExecuteStatement("select 1").message().find("Ora: not connected"),
              std::string::npos);
}

// The table operations against a real SQLite file.
class SqliteTable : public TableFixture {
protected:
    // Skips when the SQLite file cannot be opened. The table name holds an apostrophe, doubled
    // quotes and a dot to test quoting. Row 2 has a NULL QTY.
    void SetUp() override {
        TableFixture::SetUp();
        dtb_.PrepareForRun("Lite", "", "");
        Status s = dtb_.Open();
        if (!s.ok()) GTEST_SKIP() << s.message();
        exec(
            "CREATE TABLE \"it's \"\"odd\"\".t\" (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL, QTY "
            "INTEGER)");
        exec("INSERT INTO \"it's \"\"odd\"\".t\" VALUES (1, 'a', 10), (2, 'b', NULL), (7, 'c', 3)");
    }
    // ASSERT inside a void helper returns only from the helper, so the calling test goes on after
    // a failed statement.
    void exec(const std::string& sql) { ASSERT_TRUE(dtb_.connection()->execute(sql).ok()) << sql; }
    // Counts the rows by reading the whole table through ForEachRow. The sink's begin resets n, so
    // the count does not carry over between reads.
    std::int64_t count(const std::string& table) {
        TMTable t = tableOn(dtb_, table);
        struct Count : RowSink {
            std::int64_t n = 0;
            Status begin(const dataset::FieldDefs&) override {
                n = 0;
                return Status::Ok();
            }
            Status row(const ResultRow&) override {
                ++n;
                return Status::Ok();
            }
        } sink;
        EXPECT_TRUE(t.ForEachRow(sink).ok());
        return sink.n;
    }

    Session dtb_{"DTB"};
    // The quoted-name text TableRef gives for an empty schema. It serves as TableName and in the
    // expected trace, so it must name the table SetUp created.
    const std::string odd_ = TableRef{"", "it's \"odd\".t"}.text();
};

// Saves the three rows, then checks that a bad load changes nothing. It deletes all rows, reloads
// the saved file, and finally drops the table twice.
TEST_F(SqliteTable, SavesAndReloadsInOneTransaction) {
    TMTable t = tableOn(dtb_, odd_);
    EXPECT_TRUE(*t.HasTable(odd_));
    EXPECT_FALSE(*t.HasTable("missing"));
    ASSERT_TRUE(t.SaveToDataFile(dir_.file("odd.cds")).ok());

    // A file with a row that breaks NOT NULL loads nothing: the old rows stay.
    {
        // Row 21 has a null NAME, which breaks NOT NULL. The valid row 20 must not stay either, so
        // the count remains 3.
        auto w = dataset::CdsWriter::Create(
            dir_.file("bad.cds"), odd_,
            {{"ID", dataset::FieldType::ftAutoInc}, {"NAME", dataset::FieldType::ftMemo}});
        ASSERT_TRUE((*w)->appendRow({dataset::Value(20), dataset::Value("ok")}).ok());
        ASSERT_TRUE((*w)->appendRow({dataset::Value(21), dataset::Value()}).ok());
        ASSERT_TRUE((*w)->finish().ok());
    }
    auto bad = t.LoadFromDataFile(dir_.file("bad.cds"));
    ASSERT_TRUE(bad.ok()) << bad.status().message();
    EXPECT_EQ(bad->rowsRejected, 1u);
    EXPECT_FALSE(bad->firstError.empty());
    EXPECT_EQ(count(odd_), 3);

    ASSERT_TRUE(t.ExecuteStatement("Delete From [TABLENAME]").ok());
    EXPECT_EQ(count(odd_), 0);
    std::int64_t lastProgress = 0, lastCount = 0;
    // The callback gets a progress value and a count. After the three-row load, the last call must
    // report 3 for both.
    t.OnLoadingCds = [&](std::int64_t p, std::int64_t c) {
        lastProgress = p;
        lastCount = c;
    };
    auto report = t.LoadFromDataFile(dir_.file("odd.cds"));
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 3u);
    EXPECT_EQ(count(odd_), 3);
    EXPECT_EQ(lastCount, 3);
    EXPECT_EQ(lastProgress, 3);

    // An empty or missing file loads nothing and is no error.
    WriteWholeFile(dir_.file("empty.cds"), "");
    EXPECT_EQ(t.LoadFromDataFile(dir_.file("empty.cds"))->rowsLoaded, 0u);
    EXPECT_EQ(t.LoadFromDataFile(dir_.file("none.cds"))->rowsLoaded, 0u);

    ASSERT_TRUE(t.DropTable().ok());
    EXPECT_FALSE(*t.HasTable(odd_));
    EXPECT_TRUE(t.DropTable().ok());  // dropping a missing table is no error
}

// CORVANE_SQL_TRACE names the trace file. TraceStatement masks its third argument with asterisks.
// ExecuteStatement traces the statement with [TABLENAME] already replaced. The file must be
// readable by its owner only.
TEST_F(SqliteTable, StatementTraceIsPrivateAndHoldsNoPassword) {
    const std::string trace = dir_.file("trace.txt");
    const ScopedEnv env("CORVANE_SQL_TRACE", trace);
    TraceStatement("DTB.T", "CREATE USER x IDENTIFIED BY 'hunter22'", "hunter22");
    TMTable t = tableOn(dtb_, odd_);
    ASSERT_TRUE(t.ExecuteStatement("UPDATE [TABLENAME] SET QTY = 1").ok());
    const std::string text = ReadWholeFile(trace);
    EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
    EXPECT_NE(text.find("IDENTIFIED BY '********'"), std::string::npos) << text;
    EXPECT_NE(text.find(" ] UPDATE " + odd_ + " SET QTY = 1\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TableFixture, HasTableAndCsvLoadOnTheServers) {
    // MariaDB only. The server writes the OUTFILE itself, into the folder named by
    // CORVANE_TEST_MYSQL_FILES.
    if (!corvane::testing::MySqlTestParams()) GTEST_SKIP() << "no MariaDB test server";
    const auto my = *corvane::testing::MySqlTestParams();
    Session dtb("DTB");
    dtb.PrepareForRun("MyServer", my.user, my.password);
    ASSERT_TRUE(dtb.Open().ok());
    const std::string name = corvane::testing::UniqueTableName("csv");
    TMTable t = tableOn(dtb, name);
    ASSERT_TRUE(
        t.ExecuteStatement("CREATE TABLE [TABLENAME] (ID INT PRIMARY KEY, NAME VARCHAR(20))").ok());
    EXPECT_TRUE(*t.HasTable(name));
    EXPECT_FALSE(*t.HasTable(name + "x"));
    ASSERT_TRUE(t.ExecuteStatement("INSERT INTO [TABLENAME] VALUES (1, 'it''s'), (2, NULL)").ok());

    // The server writes and reads the text file itself.
    const char* files = std::getenv("CORVANE_TEST_MYSQL_FILES");
    ASSERT_NE(files, nullptr);
    const std::string csv = std::string(files) + "/" + name + ".CSV";
    ASSERT_TRUE(t.ExecuteStatement("SELECT * FROM [TABLENAME] INTO OUTFILE '" + csv + "'").ok());
    ASSERT_TRUE(t.ExecuteStatement("DELETE FROM [TABLENAME]").ok());
    ASSERT_TRUE(t.LoadCsvFile(std::string(files) + "/" + name + ".txt").ok());
    struct Rows : RowSink {
        std::vector<std::string> names;
        Status begin(const dataset::FieldDefs&) override { return Status::Ok(); }
        Status row(const ResultRow& r) override {
            // Column 1 is NAME. A NULL is recorded as the text NULL so that it can be told apart
            // from an empty string.
            names.push_back(r.isNull(1) ? "NULL" : std::string(r.getBytes(1)));
            return Status::Ok();
        }
    } rows;
    ASSERT_TRUE(t.OpenStatement("SELECT ID, NAME FROM [TABLENAME] ORDER BY ID").ok());
    ASSERT_TRUE(t.ForEachRow(rows).ok());
    EXPECT_EQ(rows.names, (std::vector<std::string>{"it's", "NULL"}));
    ASSERT_TRUE(t.DropTable().ok());
    EXPECT_FALSE(*t.HasTable(name));
}

// The table name includes a new schema. HasTable must look in that schema, so the bare name is not
// found in the default one.
TEST_F(TableFixture, PostgresHasTableLooksInTheTablesSchema) {
    const auto pg = corvane::testing::PostgresTestParams();
    if (!pg) GTEST_SKIP() << "no PostgreSQL test server";
    Session dtb("DTB");
    dtb.PrepareForRun("Pg", pg->user, pg->password);
    ASSERT_TRUE(dtb.Open().ok());
    const std::string schema = corvane::testing::UniqueTableName("sch");
    TMTable t = tableOn(dtb, schema + ".orders");
    ASSERT_TRUE(t.ExecuteStatement("CREATE SCHEMA " + schema).ok());
    ASSERT_TRUE(t.ExecuteStatement("CREATE TABLE " + schema + ".orders (id int)").ok());
    EXPECT_TRUE(*t.HasTable(schema + ".orders"));
    EXPECT_FALSE(*t.HasTable("orders"));  // not in the default schema
    ASSERT_TRUE(t.DropTable().ok());
    EXPECT_FALSE(*t.HasTable(schema + ".orders"));
    ASSERT_TRUE(t.ExecuteStatement("DROP SCHEMA " + schema).ok());
}

}  // namespace
}  // namespace corvane::db

namespace corvane::db {
namespace {

// A connection the server drops under us gives an error naming the alias,
// not a hang or a crash, and the next query says so too.
class DroppedConnection : public ::testing::TestWithParam<corvane::testing::TestEngine> {};
// One instance for each engine in kServerTestEngines. Each instance skips when its server is not
// configured.
INSTANTIATE_TEST_SUITE_P(Servers, DroppedConnection,
                         ::testing::ValuesIn(corvane::testing::kServerTestEngines),
                         corvane::testing::TestEngineParamName);

// The killer ends the victim's server session using the id the victim reports for itself. Every
// later query on the victim must fail with a message that starts with the alias and does not
// contain the password.
TEST_P(DroppedConnection, IsAClearError) {
    const auto params = corvane::testing::ServerTestParams(GetParam());
    if (!params) GTEST_SKIP() << corvane::testing::NoTestServer(GetParam());
    const bool pg = GetParam() == corvane::testing::TestEngine::kPostgreSql;
    const char* ownId = pg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
    const std::string killStatement =
        pg ? "SELECT pg_terminate_backend(CAST(? AS integer))" : "KILL ?";
    auto victim = OpenConnection(*params);
    auto killer = OpenConnection(*params);
    ASSERT_TRUE(victim.ok() && killer.ok()) << params->alias;
    corvane::testing::CollectRows id;
    ASSERT_TRUE((*victim)->query(ownId, id).ok());
    // Binds the victim's id to the single placeholder. PostgreSQL needs the cast to integer.
    const std::vector<dataset::Value> ids{id.rows.at(0).at(0)};
    const Status killed = (*killer)->execute(killStatement, ids);
    ASSERT_TRUE(killed.ok()) << killed.message();
    // Two attempts, so that the query after the first failure also gets a clear error rather than
    // a hang.
    for (int attempt = 0; attempt < 2; ++attempt) {
        corvane::testing::CollectRows rows;
        Status st = (*victim)->query("SELECT 1", rows);
        EXPECT_FALSE(st.ok()) << params->alias;
        EXPECT_EQ(st.message().rfind(params->alias + ": ", 0), 0u) << st.message();
        EXPECT_EQ(st.message().find(params->password), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane::db
