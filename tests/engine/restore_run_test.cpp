#include "engine/restore_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../db/db_test_support.h"
#include "../jobs/fake_clock.h"
#include "db/alias_params.h"
#include "db/connection.h"
#include "db/transfer.h"
#include "engine/backup_run.h"
#include "engine/backup_set.h"
#include "engine/set_verify.h"
#include "test_support.h"

namespace corvane::engine {
namespace {

using corvane::testing::FakeClock;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;
namespace fs = std::filesystem;

// Every row of a table, ordered, as text: what a round trip must keep.
std::string Dump(db::Connection& c, const std::string& table, const std::string& order) {
    corvane::testing::CollectRows rows;
    const Status s = c.query(
        "SELECT * FROM " + c.quoteTable(db::TableRef::Parse(table)) + " ORDER BY " + order, rows);
    EXPECT_TRUE(s.ok()) << s.message();
    std::string out;
    for (const auto& r : rows.rows) {
        for (const dataset::Value& v : r) out += (v.isNull() ? "<null>" : v.toText()) + "|";
        out += "\n";
    }
    return out;
}

// A query's rows as text.
std::string Values(db::Connection& c, const std::string& sql) {
    corvane::testing::CollectRows rows;
    const Status s = c.query(sql, rows);
    EXPECT_TRUE(s.ok()) << s.message();
    std::string out;
    for (const auto& r : rows.rows) {
        for (const dataset::Value& v : r) out += (v.isNull() ? "<null>" : v.toText()) + "|";
        out += "\n";
    }
    return out;
}

struct Engine {
    std::string alias;
    db::ConnectParams params;
    std::string blobType;
};

// A SQLite database under the alias "Lite"; the servers' runs databases join
// the alias file as "Pg" and "My" for the tests that use them.
class RestoreRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        lite_ = {"Lite", corvane::testing::SqliteTestParams(dir_.file("lite.db")), "BLOB"};
        WriteWholeFile(dir_.file("aliases.ini"),
                       "[Lite]\nDRIVER=SQLITE\nPATH=" + dir_.file("lite.db") + "\n");
        db::AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
        fs::create_directories(dir_.file("sets"));
    }
    void TearDown() override { db::AliasSession::Default().setAliasFile({}); }

    // The server's runs database (CORVANE_TEST_RUNS_DATABASE) under its alias,
    // added to the alias file; nullopt when the server or that database is
    // not there.
    std::optional<Engine> serverEngine(corvane::testing::TestEngine which) {
        const char* runs = std::getenv("CORVANE_TEST_RUNS_DATABASE");
        auto params = corvane::testing::ServerTestParams(which);
        if (!params || runs == nullptr) return std::nullopt;
        for (std::string& line : params->params) {
            if (line.rfind("DATABASE NAME=", 0) == 0) line = std::string("DATABASE NAME=") + runs;
        }
        const bool pg = which == corvane::testing::TestEngine::kPostgreSql;
        Engine e{pg ? "Pg" : "My", *params, pg ? "BYTEA" : "LONGBLOB"};
        std::string section = "[" + e.alias + "]\nDRIVER=" + (pg ? "POSTGRESQL" : "MYSQL") + "\n";
        for (const auto& p : e.params.params) section += p + "\n";
        WriteWholeFile(dir_.file("aliases.ini"),
                       corvane::testing::ReadWholeFile(dir_.file("aliases.ini")) + section);
        return e;
    }
    // Why serverEngine(which) gave nothing.
    static std::string noServerEngine(corvane::testing::TestEngine which) {
        if (!corvane::testing::ServerTestParams(which))
            return corvane::testing::NoTestServer(which);
        return "no runs database on the test server (CORVANE_TEST_RUNS_DATABASE not set)";
    }

    std::unique_ptr<db::Connection> connect(const Engine& e) {
        auto c = db::OpenConnection(e.params);
        EXPECT_TRUE(c.ok()) << c.status().message();
        return c.ok() ? std::move(*c) : nullptr;
    }
    void exec(db::Connection& c, const std::vector<std::string>& sql) {
        for (const std::string& s : sql) {
            const Status st = c.execute(s);
            ASSERT_TRUE(st.ok()) << s << ": " << st.message();
        }
    }
    // Drops every table of the database: the runs' databases belong to these tests.
    void dropAll(db::Connection& c) {
        auto tables = c.listTables();
        ASSERT_TRUE(tables.ok()) << tables.status().message();
        const bool my = c.quoteIdentifier("x") == "`x`";
        const bool pg = !my && c.alias() != "litetest";
        if (my) exec(c, {"SET FOREIGN_KEY_CHECKS = 0"});
        for (const auto& t : *tables) {
            exec(c, {"DROP TABLE IF EXISTS " + c.quoteTable(t) + (pg ? " CASCADE" : "")});
        }
        if (my) exec(c, {"SET FOREIGN_KEY_CHECKS = 1"});
    }
    BackupJob backupJob(const Engine& e) {
        BackupJob j;
        j.alias = e.alias;
        j.folder = dir_.file("sets");
        j.types = "每日備份";
        j.retention = "7天";
        j.user = e.params.user;
        j.password = e.params.password;
        return j;
    }
    RestoreJob restoreJob(const Engine& e, const std::string& set) {
        RestoreJob j;
        j.alias = e.alias;
        j.setFolder = set;
        j.user = e.params.user;
        j.password = e.params.password;
        j.archiverPath = CORVANE_RAR_PATH;
        return j;
    }

    TempDir dir_;
    FakeClock clock_{QDateTime(QDate(2024, 3, 7), QTime(21, 5, 30))};
    Engine lite_;
};

// One instance per engine; a server's instance skips when the server is not there.
class RestoreRunEngineTest : public RestoreRunTest,
                             public ::testing::WithParamInterface<corvane::testing::TestEngine> {
protected:
    void SetUp() override {
        RestoreRunTest::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam() == corvane::testing::TestEngine::kSqlite) {
            engine_ = lite_;
            return;
        }
        auto e = serverEngine(GetParam());
        if (!e) GTEST_SKIP() << noServerEngine(GetParam());
        engine_ = *e;
    }

    Engine engine_;
};
INSTANTIATE_TEST_SUITE_P(Engines, RestoreRunEngineTest,
                         ::testing::ValuesIn(corvane::testing::kAllTestEngines),
                         corvane::testing::TestEngineParamName);

// The same, on the servers only.
class RestoreRunServerTest : public RestoreRunEngineTest {};
INSTANTIATE_TEST_SUITE_P(Servers, RestoreRunServerTest,
                         ::testing::ValuesIn(corvane::testing::kServerTestEngines),
                         corvane::testing::TestEngineParamName);

// Back up, empty the database, restore: the same rows in every table, awkward
// names and volumes included, the indexes back; the one-file archive too.
TEST_P(RestoreRunEngineTest, EverySetRestoresToTheSameRows) {
    const Engine& e = engine_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    dropAll(*c);
    const std::string odd = c->quoteIdentifier("it's \"odd\".name");
    exec(*c, {"CREATE TABLE weird (id INT PRIMARY KEY, v VARCHAR(20))",
              "CREATE TABLE weird_VX001 (id INT PRIMARY KEY, v VARCHAR(20))",
              "CREATE TABLE " + odd + " (id INT PRIMARY KEY, b " + e.blobType + ", t TEXT)",
              "CREATE INDEX weird_v ON weird (v)", "INSERT INTO weird VALUES (1, 'a'), (2, NULL)",
              "INSERT INTO weird_VX001 VALUES (7, 'volume? no')",
              "INSERT INTO " + odd + " VALUES (1, NULL, '中文 tab\there'), (2, NULL, '')"});
    if (e.alias == "Lite") {
        // Names too long for a file name (270 bytes), alike in their first
        // 80 characters: shortened, each to a name of its own.
        std::string start;
        for (int i = 0; i < 80; ++i) start += "表";
        for (const char* end : {"甲甲甲甲甲甲甲甲甲甲", "乙乙乙乙乙乙乙乙乙乙"}) {
            const std::string name = c->quoteIdentifier(start + end);
            exec(*c, {"CREATE TABLE " + name + " (id INT PRIMARY KEY, v TEXT)",
                      "INSERT INTO " + name + " VALUES (1, '" + end + "')"});
        }
    }
    if (e.alias == "My") {
        // Large enough for volumes, compressed: random hex keeps half its size.
        exec(*c, {"CREATE TABLE big (id INT PRIMARY KEY, pad VARCHAR(600))",
                  "INSERT INTO big SELECT seq, HEX(RANDOM_BYTES(300)) FROM seq_1_to_30000"});
    }
    // MySQL and SQLite make missing tables from the saved script: types,
    // defaults and keys come back exactly.
    auto script = c->createTableScript(db::TableRef::Parse("weird"));
    ASSERT_TRUE(script.ok());
    std::vector<std::pair<std::string, std::string>> before;
    auto tables = c->listTables();
    ASSERT_TRUE(tables.ok());
    for (const auto& t : *tables) before.emplace_back(t.text(), Dump(*c, t.text(), "1"));

    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "one archive" : "plain");
        BackupJob bj = backupJob(e);
        bj.withIndexes = true;
        bj.oneArchive = packed;
        bj.archiverPath = CORVANE_RAR_PATH;
        RunObserver quiet;
        auto backup = BackupDatabase(bj, {}, clock_, quiet);
        ASSERT_TRUE(backup.ok()) << backup.status().message();
        if (e.alias == "My" && !packed) {
            EXPECT_TRUE(fs::exists(backup->setFolder + VolumeFileName("big", 1)));
        }
        auto check = VerifySet(backup->setFolder, CORVANE_RAR_PATH);
        ASSERT_TRUE(check.ok()) << check.status().message();
        EXPECT_TRUE(check->ok()) << check->problems.front().file << ": "
                                 << check->problems.front().what;
        EXPECT_EQ(check->tables, static_cast<int>(before.size()));
        dropAll(*c);
        auto restored = RestoreSet(restoreJob(e, backup->setFolder), quiet);
        ASSERT_TRUE(restored.ok()) << restored.status().message();
        EXPECT_TRUE(restored->ok()) << restored->failures.front().reason;
        EXPECT_EQ(restored->tables, static_cast<int>(before.size()));
        for (const auto& [table, rows] : before) EXPECT_EQ(Dump(*c, table, "1"), rows) << table;
        auto indexes = c->tableIndexes(db::TableRef::Parse("weird"));
        ASSERT_TRUE(indexes.ok());
        EXPECT_TRUE(std::any_of(indexes->begin(), indexes->end(), [](const db::IndexInfo& i) {
            return i.columns == std::vector<std::string>{"v"};
        }));
        EXPECT_FALSE(fs::exists(backup->setFolder + "temp"));
        if (e.alias != "Pg") {
            auto again = c->createTableScript(db::TableRef::Parse("weird"));
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(*again, *script);
        }
        fs::remove_all(backup->setFolder);
    }
    dropAll(*c);
}

// Restoring into a SQLite alias whose file is not there makes the database,
// and values of mixed storage classes come back each in its own class.
TEST_F(RestoreRunTest, ASqliteFileThatIsNotThereIsMade) {
    const Engine& lite = lite_;
    auto classes = [&]() {
        auto c = connect(lite);
        std::string out;
        if (!c) return out;
        corvane::testing::CollectRows rows;
        const Status s =
            c->query("SELECT quote(k), quote(v), quote(t) FROM mixed ORDER BY k", rows);
        EXPECT_TRUE(s.ok()) << s.message();
        for (const auto& r : rows.rows) {
            for (const dataset::Value& v : r) out += v.toText() + "|";
            out += "\n";
        }
        return out;
    };
    {
        auto c = connect(lite);
        ASSERT_TRUE(c);
        exec(*c, {"CREATE TABLE mixed (k INTEGER PRIMARY KEY, v, t TEXT)",
                  "INSERT INTO mixed VALUES (1, 1, 'a'), (2, '1', x'61'), (3, 1.5, NULL),"
                  " (4, x'00', 'b')"});
    }
    const std::string before = classes();
    ASSERT_NE(before.find("X'61'"), std::string::npos) << before;

    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(lite), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    fs::rename(dir_.file("lite.db"), dir_.file("before.db"));
    auto restored = RestoreSet(restoreJob(lite, backup->setFolder), quiet);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_TRUE(restored->ok()) << restored->failures.front().reason;
    EXPECT_TRUE(fs::is_regular_file(dir_.file("lite.db")));
    EXPECT_EQ(classes(), before);
}

// A set with a damaged file in the middle changes nothing, on every engine:
// the whole set is checked before the first table is touched.
TEST_P(RestoreRunEngineTest, ADamagedFileChangesNothing) {
    const Engine& e = engine_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    dropAll(*c);
    exec(*c, {"CREATE TABLE good (id INT PRIMARY KEY)", "CREATE TABLE hurt (id INT)",
              "CREATE TABLE later (id INT)", "INSERT INTO good VALUES (1), (2)",
              "INSERT INTO hurt VALUES (5)", "INSERT INTO later VALUES (7)"});
    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(e), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    {
        std::fstream f(backup->setFolder + "hurt.cds",
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-60, std::ios::end);
        char byte = 0;
        f.read(&byte, 1);
        f.seekp(-60, std::ios::end);
        byte = static_cast<char>(byte ^ 0x40);
        f.write(&byte, 1);
    }
    exec(*c, {"DELETE FROM good", "INSERT INTO good VALUES (9)", "DELETE FROM later"});
    auto restored = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    std::string why = restored.ok()
                          ? (restored->failures.empty() ? std::string("restored")
                                                        : restored->failures.front().reason)
                          : restored.status().message();
    EXPECT_TRUE(!restored.ok() || !restored->ok());
    EXPECT_NE(why.find("hurt.cds"), std::string::npos) << why;
    EXPECT_EQ(Dump(*c, "good", "1"), "9|\n");
    EXPECT_EQ(Dump(*c, "hurt", "1"), "5|\n");
    EXPECT_EQ(Dump(*c, "later", "1"), "");
    dropAll(*c);
}

// A row the target refuses: PostgreSQL restores the set as one transaction
// and undoes all of it; SQLite (one transaction, a savepoint per table) and
// MariaDB (table by table) undo only the refused tables, which keep their
// old rows, and go on. A table the restore makes from its saved script (and
// fills by the engine's path for new tables) whose key the rows break stays
// empty (MariaDB, whose DDL commits) or is gone again, and the reason still
// names the duplicate.
TEST_P(RestoreRunEngineTest, ARefusedRowUndoesTheRunOrItsTable) {
    const Engine& e = engine_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    dropAll(*c);
    exec(*c,
         {"CREATE TABLE good (id INT PRIMARY KEY)", "CREATE TABLE clash (id INT, v INT)",
          "CREATE TABLE fresh (id INT, v INT)", "INSERT INTO good VALUES (1), (2)",
          "INSERT INTO clash VALUES (1, 1), (2, 1)", "INSERT INTO fresh VALUES (1, 4), (2, 4)"});
    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(e), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    exec(*c, {"DELETE FROM good", "INSERT INTO good VALUES (9)", "DELETE FROM clash",
              "INSERT INTO clash VALUES (3, 3)", "CREATE UNIQUE INDEX clash_v ON clash (v)",
              "DROP TABLE fresh"});
    fs::remove(backup->setFolder + e.alias + ".manifest");  // edited by hand
    WriteWholeFile(backup->setFolder + "fresh.Sql",
                   "CREATE TABLE fresh (id INT, v INT, UNIQUE (v));\n-- made by hand\n");
    struct Failures final : RunObserver {
        void tableFailed(const std::string& table, const std::string&) override {
            seen.push_back(table);
        }
        std::vector<std::string> seen;
    } failures;
    RestoreJob rj = restoreJob(e, backup->setFolder);
    rj.withIndexes = false;
    auto restored = RestoreSet(rj, failures);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_FALSE(restored->ok());
    auto freshIsGone = [&c]() {
        auto tables = c->listTables();
        return tables.ok() && std::none_of(tables->begin(), tables->end(),
                                           [](const db::TableRef& t) { return t.name == "fresh"; });
    };
    if (e.alias == "Pg") {
        EXPECT_EQ(failures.seen, (std::vector<std::string>{"clash"}));
        EXPECT_TRUE(restored->undone);
        EXPECT_EQ(restored->tables, 0);
        EXPECT_EQ(Dump(*c, "good", "1"), "9|\n");
        EXPECT_TRUE(freshIsGone()) << "the table the undone run made is gone";
    } else {
        EXPECT_EQ(failures.seen, (std::vector<std::string>{"clash", "fresh"}));
        ASSERT_EQ(restored->failures.size(), 2u);
        EXPECT_NE(restored->failures[1].reason.find(e.alias == "My" ? "Duplicate entry"
                                                                    : "UNIQUE constraint"),
                  std::string::npos)
            << restored->failures[1].reason;
        EXPECT_FALSE(restored->undone);
        EXPECT_EQ(restored->tables, 1);
        EXPECT_EQ(Dump(*c, "good", "1"), "1|\n2|\n");
        if (e.alias == "My") {
            EXPECT_EQ(Dump(*c, "fresh", "1"), "");
        } else {
            EXPECT_TRUE(freshIsGone());
        }
    }
    EXPECT_EQ(Dump(*c, "clash", "1"), "3|3|\n");
    dropAll(*c);
}

// Restoring into the same database after rows changed, with keys between the
// tables (one cascading), a trigger on a restored table, and on PostgreSQL a
// table in a second schema and an inheritance child whose name sorts before
// its parent: every table equals the source, every key is there and holds,
// the trigger did not fire and is still there.
TEST_P(RestoreRunEngineTest, KeysTriggersAndChildTablesComeBackAsTheyWere) {
    const Engine& e = engine_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    dropAll(*c);
    const bool pg = e.alias == "Pg", my = e.alias == "My";
    if (pg) exec(*c, {"DROP SCHEMA IF EXISTS sales CASCADE", "CREATE SCHEMA sales"});
    exec(*c, {"CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(20))",
              "CREATE TABLE audit (what VARCHAR(40))",
              std::string("CREATE TABLE ") + c->quoteIdentifier("order") +
                  " (id INT PRIMARY KEY, customer INT, CONSTRAINT order_customer_fkey "
                  "FOREIGN KEY (customer) REFERENCES customers (id) ON DELETE CASCADE)",
              "INSERT INTO customers VALUES (1, 'ann'), (2, 'bob')",
              "INSERT INTO " + c->quoteIdentifier("order") + " VALUES (10, 1), (11, 2)"});
    if (pg) {
        exec(*c, {"CREATE TABLE sales.items (id INT PRIMARY KEY, customer INT "
                  "REFERENCES customers (id))",
                  "INSERT INTO sales.items VALUES (100, 2)", "CREATE TABLE zparent (id INT)",
                  "CREATE TABLE achild () INHERITS (zparent)", "INSERT INTO zparent VALUES (1)",
                  "INSERT INTO achild VALUES (2)",
                  "CREATE OR REPLACE FUNCTION note() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$BEGIN INSERT INTO audit VALUES ('fired'); RETURN NEW; END$$",
                  "CREATE TRIGGER noted AFTER INSERT ON customers FOR EACH ROW "
                  "EXECUTE FUNCTION note()"});
    } else if (my) {
        exec(*c, {"CREATE TRIGGER noted AFTER INSERT ON customers FOR EACH ROW "
                  "INSERT INTO audit VALUES ('fired')"});
    } else {
        exec(*c, {"CREATE TRIGGER noted AFTER INSERT ON customers BEGIN "
                  "INSERT INTO audit VALUES ('fired'); END"});
    }
    std::vector<std::pair<std::string, std::string>> before;
    auto tables = c->listTables();
    ASSERT_TRUE(tables.ok());
    for (const auto& t : *tables) before.emplace_back(t.text(), Dump(*c, t.text(), "1"));

    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(e), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    const std::string order = c->quoteIdentifier("order");
    exec(*c, {"DELETE FROM " + order + " WHERE id = 10", "UPDATE customers SET name = 'x'",
              "INSERT INTO customers VALUES (3, 'cy')", "INSERT INTO " + order + " VALUES (12, 3)",
              "DELETE FROM audit"});
    if (pg) {
        exec(*c, {"DELETE FROM sales.items", "INSERT INTO achild VALUES (3)"});
    }
    auto restored = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    ASSERT_TRUE(restored->ok()) << restored->failures.front().reason;
    EXPECT_TRUE(restored->warnings.empty()) << restored->warnings.front();
    for (const auto& [table, rows] : before) {
        if (table == "audit") continue;
        EXPECT_EQ(Dump(*c, table, "1"), rows) << table;
    }
    EXPECT_EQ(Dump(*c, "audit", "1"), "") << "the trigger fired for restored rows";
    // The keys and the trigger are still there, and the keys hold.
    corvane::testing::CollectRows keys;
    if (pg) {
        ASSERT_TRUE(c->query("SELECT conname, convalidated FROM pg_constraint "
                             "WHERE contype = 'f' ORDER BY 1",
                             keys)
                        .ok());
        ASSERT_EQ(keys.rows.size(), 2u);
        EXPECT_EQ(keys.rows[0][0].toText(), "items_customer_fkey");
        EXPECT_EQ(keys.rows[1][0].toText(), "order_customer_fkey");
        EXPECT_EQ(keys.rows[1][1].toText(), "True");
        EXPECT_FALSE(c->execute("INSERT INTO sales.items VALUES (101, 99)").ok());
    } else if (my) {
        ASSERT_TRUE(c->query("SELECT CONSTRAINT_NAME FROM information_schema."
                             "REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE()",
                             keys)
                        .ok());
        ASSERT_EQ(keys.rows.size(), 1u);
    } else {
        ASSERT_TRUE(c->query("SELECT * FROM pragma_foreign_key_list('order')", keys).ok());
        ASSERT_EQ(keys.rows.size(), 1u);
    }
    exec(*c, {"INSERT INTO customers VALUES (4, 'dee')"});
    EXPECT_EQ(Dump(*c, "audit", "1"), "fired|\n") << "the trigger is gone";
    dropAll(*c);
    if (pg) exec(*c, {"DROP SCHEMA sales CASCADE", "DROP FUNCTION note()"});
}

// A set restores into another database (here: an empty one, another alias),
// each table or the chosen ones; the outcome names the alias that wrote the
// set. PostgreSQL makes the missing schema, the exact column types and the
// foreign key from the saved script, and keeps "Ab" apart from "ab".
TEST_P(RestoreRunEngineTest, IntoAnotherOrAnEmptyDatabase) {
    const Engine& e = engine_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    dropAll(*c);
    const bool pg = e.alias == "Pg";
    exec(*c, {"CREATE TABLE parent (id INT PRIMARY KEY, n VARCHAR(10))",
              "CREATE TABLE kid (id INT PRIMARY KEY, parent INT REFERENCES parent (id))",
              "INSERT INTO parent VALUES (1, 'one')", "INSERT INTO kid VALUES (5, 1)"});
    if (pg) {
        exec(*c, {"DROP SCHEMA IF EXISTS sales CASCADE", "CREATE SCHEMA sales",
                  "CREATE TABLE sales.typed (a timestamptz, b jsonb, c smallint, d real, "
                  "e text[], f numeric(8,2) DEFAULT 1.5 CHECK (f > 0))",
                  "INSERT INTO sales.typed VALUES ('2024-03-07 21:05:00+00', '{\"k\": 1}', 3, "
                  "1.5, '{x,y}', 2.25)",
                  "CREATE TABLE \"Ab\" (id INT)", "CREATE TABLE ab (id INT)",
                  "INSERT INTO \"Ab\" VALUES (1)", "INSERT INTO ab VALUES (2)"});
    }
    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(e), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    dropAll(*c);
    if (pg) exec(*c, {"DROP SCHEMA sales CASCADE"});

    // Another alias of the same database: the set of e.alias goes in.
    std::string aliases;
    {
        std::ifstream in(dir_.file("aliases.ini"));
        aliases.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string other = e.alias + "Copy";
    std::string section = aliases.substr(aliases.find("[" + e.alias + "]"));
    section =
        section.substr(0, section.find("\n[", 1) == std::string::npos ? section.size()
                                                                      : section.find("\n[", 1) + 1);
    WriteWholeFile(dir_.file("aliases.ini"),
                   aliases + "\n[" + other + "]" + section.substr(section.find('\n')));
    RestoreJob rj = restoreJob(e, backup->setFolder);
    rj.alias = other;

    rj.tables = {"parent", "nosuch"};
    auto unknown = RestoreSet(rj, quiet);
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.status().message().find("no table nosuch"), std::string::npos)
        << unknown.status().message();

    rj.tables = {"parent"};
    auto some = RestoreSet(rj, quiet);
    ASSERT_TRUE(some.ok()) << some.status().message();
    EXPECT_TRUE(some->ok()) << some->failures.front().reason;
    EXPECT_EQ(some->sourceAlias, e.alias);
    EXPECT_EQ(some->tables, 1);
    EXPECT_EQ(Dump(*c, "parent", "1"), "1|one|\n");

    rj.tables.clear();
    auto all = RestoreSet(rj, quiet);
    ASSERT_TRUE(all.ok()) << all.status().message();
    EXPECT_TRUE(all->ok()) << all->failures.front().reason;
    EXPECT_TRUE(all->warnings.empty()) << all->warnings.front();
    EXPECT_EQ(Dump(*c, "kid", "1"), "5|1|\n");
    if (pg) {
        corvane::testing::CollectRows types;
        ASSERT_TRUE(c->query("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                             "WHERE attrelid = 'sales.typed'::regclass AND attnum > 0 "
                             "ORDER BY attnum",
                             types)
                        .ok());
        std::string got;
        for (const auto& r : types.rows) got += r[0].toText() + ";";
        EXPECT_EQ(got, "timestamp with time zone;jsonb;smallint;real;text[];numeric(8,2);");
        EXPECT_EQ(Dump(*c, "sales.typed", "1"), Dump(*c, "sales.typed", "1"));  // readable
        EXPECT_FALSE(c->execute("INSERT INTO sales.typed (f) VALUES (-1)").ok());
        EXPECT_FALSE(c->execute("INSERT INTO kid VALUES (6, 99)").ok())
            << "the foreign key was not made";
        EXPECT_EQ(Dump(*c, "\"Ab\"", "1"), "1|\n");
        EXPECT_EQ(Dump(*c, "ab", "1"), "2|\n");
        exec(*c, {"DROP SCHEMA sales CASCADE"});
    }
    dropAll(*c);
    WriteWholeFile(dir_.file("aliases.ini"), aliases);
}

// What the set holds is checked against the target before anything changes
// or is reported: a script of two statements is refused naming its file; a
// column the target lacks is named in a warning.
TEST_P(RestoreRunEngineTest, ScriptsAreOneStatementAndLostColumnsAreNamed) {
    const Engine& e = engine_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    dropAll(*c);
    exec(*c, {"CREATE TABLE victim (id INT)", "INSERT INTO victim VALUES (1)",
              "CREATE TABLE wide (id INT, extra INT)", "INSERT INTO wide VALUES (1, 2)"});
    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(e), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    exec(*c, {"DROP TABLE wide", "CREATE TABLE wide (id INT)", "DROP TABLE victim"});
    fs::remove(backup->setFolder + e.alias + ".manifest");  // edited by hand
    WriteWholeFile(backup->setFolder + "victim.Sql",
                   "CREATE TABLE victim (id INT); DROP TABLE wide");
    auto refused = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("victim.Sql"), std::string::npos)
        << refused.status().message();
    EXPECT_EQ(Dump(*c, "wide", "1"), "") << "wide must still exist and be unchanged";

    WriteWholeFile(backup->setFolder + "victim.Sql", "CREATE TABLE victim (id INT) -- ok;");
    auto warned = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_TRUE(warned.ok()) << warned.status().message();
    EXPECT_TRUE(warned->ok()) << warned->failures.front().reason;
    ASSERT_EQ(warned->warnings.size(), 1u);
    EXPECT_NE(warned->warnings[0].find("wide: the set's column extra"), std::string::npos)
        << warned->warnings[0];
    EXPECT_EQ(Dump(*c, "victim", "1"), "1|\n");

    // A script the target refuses: the table comes from the data file's
    // fields, said in a warning, and the run's transaction goes on.
    exec(*c, {"DROP TABLE victim"});
    WriteWholeFile(backup->setFolder + "victim.Sql",
                   "CREATE TABLE victim (id INT CHECK (no_such_column > 0))");
    auto made = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_TRUE(made.ok()) << made.status().message();
    EXPECT_TRUE(made->ok()) << made->failures.front().reason;
    bool said = false;
    for (const std::string& w : made->warnings) {
        said = said || w.find("victim: made from its data file's fields") != std::string::npos;
    }
    EXPECT_TRUE(said) << "warnings: " << made->warnings.size();
    EXPECT_EQ(Dump(*c, "victim", "1"), "1|\n");
    EXPECT_EQ(Dump(*c, "wide", "1"), "1|\n");
    dropAll(*c);
}

// The archives of a set unpack into a folder the run makes and removes on
// its own: a user's "temp" folder beside the set, and a link named like the
// run's folder pointing elsewhere, are left alone.
TEST_F(RestoreRunTest, UnpackingTouchesNothingButItsOwnFolder) {
    const Engine& e = lite_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    exec(*c, {"CREATE TABLE t (id INT)", "INSERT INTO t VALUES (1)"});
    BackupJob bj = backupJob(e);
    bj.oneArchive = true;
    bj.archiverPath = CORVANE_RAR_PATH;
    RunObserver quiet;
    auto backup = BackupDatabase(bj, {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    fs::create_directories(backup->setFolder + "temp");
    WriteWholeFile(backup->setFolder + "temp/mine.txt", "keep");
    fs::create_directories(dir_.file("elsewhere"));
    WriteWholeFile(dir_.file("elsewhere/theirs.txt"), "keep");
    fs::create_directory_symlink(dir_.file("elsewhere"), backup->setFolder + "templink");
    exec(*c, {"DELETE FROM t"});
    auto restored = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_TRUE(restored->ok());
    EXPECT_EQ(Dump(*c, "t", "1"), "1|\n");
    EXPECT_TRUE(fs::exists(backup->setFolder + "temp/mine.txt"));
    EXPECT_TRUE(fs::exists(dir_.file("elsewhere/theirs.txt")));
    for (const auto& entry : fs::directory_iterator(backup->setFolder)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".corvane-restore", 0), std::string::npos)
            << entry.path();
    }

    // The same set on a read-only file system: it unpacks elsewhere.
    const std::string media = dir_.file("media");
    fs::create_directories(media);
    if (::geteuid() != 0 ||
        std::system(("mount -t tmpfs -o size=16m tmpfs '" + media + "' 2>/dev/null").c_str()) !=
            0) {
        GTEST_SKIP() << "read-only media need root and mount";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { (void)std::system(("umount '" + path + "'").c_str()); }
    } unmount{media};
    fs::copy(backup->setFolder, media + "/set", fs::copy_options::recursive);
    ASSERT_EQ(std::system(("mount -o remount,ro '" + media + "'").c_str()), 0);
    exec(*c, {"DELETE FROM t"});
    auto readOnly = RestoreSet(restoreJob(e, media + "/set"), quiet);
    ASSERT_TRUE(readOnly.ok()) << readOnly.status().message();
    EXPECT_TRUE(readOnly->ok());
    EXPECT_EQ(Dump(*c, "t", "1"), "1|\n");
}

// Two aliases backed up as one archive each into one folder, with tables of
// the same names, and a copy of a table's file under another name: each
// restore takes its own set's rows, once.
// Backup, verify and restore agree on what a set is: a database without
// tables gives a complete set, which verifies clean and restores nothing.
TEST_F(RestoreRunTest, ASetOfADatabaseWithoutTablesIsCompleteAndRestoresNothing) {
    const Engine& e = lite_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    dropAll(*c);
    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(e), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    EXPECT_EQ(backup->tables, 0);
    auto check = VerifySet(backup->setFolder, CORVANE_RAR_PATH);
    ASSERT_TRUE(check.ok()) << check.status().message();
    EXPECT_TRUE(check->ok());
    auto restored = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_TRUE(restored->ok());
    EXPECT_EQ(restored->tables, 0);
}

TEST_F(RestoreRunTest, AFolderOfSeveralSetsRestoresEachItsOwn) {
    const Engine& e = lite_;
    std::string aliases;
    {
        std::ifstream in(dir_.file("aliases.ini"));
        aliases.assign(std::istreambuf_iterator<char>(in), {});
    }
    WriteWholeFile(dir_.file("aliases.ini"),
                   aliases + "\n[Other]\nDRIVER=SQLITE\nPATH=" + dir_.file("other.db") + "\n");
    Engine other{"Other", corvane::testing::SqliteTestParams(dir_.file("other.db")), "BLOB"};
    auto c = connect(e);
    auto o = connect(other);
    ASSERT_TRUE(c && o);
    exec(*c, {"CREATE TABLE t (id INT)", "INSERT INTO t VALUES (1)"});
    exec(*o, {"CREATE TABLE t (id INT)", "INSERT INTO t VALUES (2), (3)"});
    RunObserver quiet;
    // Backups now refuse a folder that holds another alias's set; older
    // versions wrote both into one, and such folders must still restore.
    const std::string set = dir_.file("sets") + "/";
    std::filesystem::create_directories(set);
    for (const Engine* x : std::vector<const Engine*>{&e, &other}) {
        BackupJob bj = backupJob(*x);
        bj.folder = dir_.file("own-" + x->alias);
        std::filesystem::create_directories(bj.folder);
        bj.autoDir = false;
        bj.oneArchive = true;
        bj.archiverPath = CORVANE_RAR_PATH;
        auto backup = BackupDatabase(bj, {}, clock_, quiet);
        ASSERT_TRUE(backup.ok()) << backup.status().message();
        for (const auto& f : std::filesystem::directory_iterator(bj.folder)) {
            std::filesystem::rename(f.path(), set + f.path().filename().string());
        }
    }
    ASSERT_TRUE(db::SaveTableToCds(*c, db::TableRef{"", "t"}, set + "t (copy).cds").ok());
    exec(*c, {"DELETE FROM t"});
    exec(*o, {"DELETE FROM t"});
    auto mine = RestoreSet(restoreJob(e, set), quiet);
    ASSERT_TRUE(mine.ok()) << mine.status().message();
    EXPECT_TRUE(mine->ok());
    EXPECT_EQ(Dump(*c, "t", "1"), "1|\n");
    auto theirs = RestoreSet(restoreJob(other, set), quiet);
    ASSERT_TRUE(theirs.ok()) << theirs.status().message();
    EXPECT_EQ(Dump(*o, "t", "1"), "2|\n3|\n");
    WriteWholeFile(dir_.file("aliases.ini"), aliases);
}

// The output of a command (stdout), for the engines' own schema dumps.
std::string Capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

// A schema dump's statements as sorted lines, comments and blank lines left
// out: equal when two databases hold the same objects, whatever their order.
std::vector<std::string> SortedLines(const std::string& dump) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < dump.size()) {
        std::size_t end = dump.find('\n', start);
        if (end == std::string::npos) end = dump.size();
        std::string line = dump.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.rfind("--", 0) == 0 || line.rfind("/*!", 0) == 0) continue;
        // pg_dump's guard lines carry a key of their own per run.
        if (line.rfind("\\restrict ", 0) == 0 || line.rfind("\\unrestrict ", 0) == 0) continue;
        // The server's own settings around a dump, not objects.
        if (line.rfind("SET ", 0) == 0 || line.rfind("SELECT pg_catalog.set_config", 0) == 0) {
            continue;
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Back up a database of every kind of object, empty the database, restore:
// the engine's own schema dump of the restored database holds the same
// statements as the source's, and the rows are equal.
TEST_P(RestoreRunEngineTest, AnEmptyDatabaseBecomesTheSource) {
    const Engine& e = engine_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    dropAll(*c);
    std::string schemaDump;  // the command that prints the schema
    std::vector<std::string> build, empty;
    if (e.alias == "Pg") {
        exec(*c, {"DROP SCHEMA IF EXISTS sales CASCADE"});
        build = {
            "CREATE SCHEMA sales",
            "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')",
            "CREATE DOMAIN posint AS integer DEFAULT 1 NOT NULL CHECK (VALUE > 0)",
            "CREATE SEQUENCE sales.ticket START 100 INCREMENT 5",
            "SELECT nextval('sales.ticket')",
            "CREATE FUNCTION sales.twice(x integer) RETURNS integer LANGUAGE sql "
            "IMMUTABLE AS 'SELECT x * 2'",
            "CREATE TABLE customers (id serial PRIMARY KEY, name text NOT NULL, m mood, "
            "p posint, created timestamptz DEFAULT now(), doc jsonb, tags text[], "
            "UNIQUE (name))",
            "CREATE TABLE sales.orders (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
            "customer integer REFERENCES customers (id) ON DELETE CASCADE, "
            "qty smallint CHECK (qty > 0), price real, total numeric(10,2) "
            "GENERATED ALWAYS AS (qty * 2) STORED, note varchar(20) DEFAULT 'x''y', "
            "t integer DEFAULT nextval('sales.ticket'))",
            "CREATE TABLE sales.events (id integer, at date NOT NULL, label text COLLATE "
            "\"C\") "
            "PARTITION BY RANGE (at)",
            "CREATE TABLE sales.events_2023 PARTITION OF sales.events FOR VALUES FROM "
            "('2023-01-01') TO ('2024-01-01') PARTITION BY LIST (id)",
            "CREATE TABLE sales.events_2023_a PARTITION OF sales.events_2023 FOR VALUES IN (1)",
            "CREATE TABLE sales.events_2024 PARTITION OF sales.events FOR VALUES FROM "
            "('2024-01-01') TO ('2025-01-01')",
            "INSERT INTO sales.events VALUES (1, '2023-05-01', 'b'), (2, '2024-02-02', 'a')",
            "CREATE TABLE zparent (id integer CHECK (id > 0), n text)",
            "CREATE TABLE achild (extra integer) INHERITS (zparent)",
            "INSERT INTO zparent VALUES (1, 'p')",
            "INSERT INTO achild VALUES (2, 'c', 3)",
            "CREATE INDEX orders_big ON sales.orders (qty) WHERE qty > 10",
            "CREATE INDEX customers_lower ON customers (lower(name))",
            "CREATE INDEX customers_hash ON customers USING hash (name)",
            "CREATE VIEW big_orders AS SELECT * FROM sales.orders WHERE qty > 10",
            "CREATE VIEW big_names AS SELECT c.name FROM customers c JOIN big_orders o "
            "ON o.customer = c.id",
            "CREATE FUNCTION sales.stamp() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
            "NEW.note := 'stamped'; RETURN NEW; END$$",
            "CREATE TRIGGER stamp BEFORE INSERT ON sales.orders FOR EACH ROW "
            "EXECUTE FUNCTION sales.stamp()",
            "INSERT INTO customers (name, m, p, doc, tags) VALUES ('ann', 'ok', 3, "
            "'{\"a\": 1}', '{x,y}'), ('bob', NULL, 1, NULL, NULL)",
            "INSERT INTO sales.orders (customer, qty, price) VALUES (1, 5, 1.5), (2, 20, 2.5)",
            // Big enough that its keys are built after its rows; the tables
            // above get theirs with the table.
            "CREATE TABLE sales.lines (id integer PRIMARY KEY, code text UNIQUE)",
            "INSERT INTO sales.lines SELECT i, 'c' || i FROM generate_series(1, 12000) i",
        };
        empty = {"DROP SCHEMA sales CASCADE", "DROP VIEW IF EXISTS big_names, big_orders",
                 "DROP TABLE customers CASCADE", "DROP DOMAIN posint", "DROP TYPE mood"};
        const auto pg = *corvane::testing::PostgresTestParams();
        schemaDump = "PGPASSWORD='" + e.params.password +
                     "' pg_dump --schema-only "
                     "--no-owner --no-privileges -h '" +
                     db::Param(pg, "SERVER NAME") + "' -p '" + db::Param(pg, "PORT") + "' -U '" +
                     e.params.user + "' '" + db::Param(e.params, "DATABASE NAME") + "'";
    } else if (e.alias == "My") {
        build = {
            "CREATE TABLE customers (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20) "
            "NOT NULL DEFAULT 'x', UNIQUE KEY by_name (name))",
            "CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, customer INT, "
            "qty SMALLINT CHECK (qty > 0), y YEAR, total INT AS (qty * 2) STORED, "
            "KEY by_qty (qty), CONSTRAINT orders_customer FOREIGN KEY (customer) "
            "REFERENCES customers (id))",
            "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2",
            "CREATE PROCEDURE touch() BEGIN UPDATE customers SET name = name; END",
            "CREATE VIEW big_orders AS SELECT * FROM orders WHERE qty > 10",
            "CREATE VIEW big_names AS SELECT c.name FROM customers c JOIN big_orders o "
            "ON o.customer = c.id",
            "CREATE TRIGGER stamp BEFORE INSERT ON orders FOR EACH ROW SET NEW.qty = "
            "twice(NEW.qty)",
            "CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE "
            "DO DELETE FROM orders WHERE qty < 0",
            "INSERT INTO customers (name) VALUES ('ann'), ('bob')",
            "INSERT INTO orders (customer, qty, y) VALUES (1, 5, 2024), (2, 20, NULL)",
            "DELETE FROM customers WHERE name = 'zzz'",
        };
        empty = {"DROP VIEW big_names, big_orders", "DROP FUNCTION twice", "DROP PROCEDURE touch",
                 "DROP EVENT tidy"};
        const auto my = *corvane::testing::MySqlTestParams();
        schemaDump =
            "mariadb-dump --no-defaults --skip-dump-date --no-data --routines "
            "--triggers --events -h '" +
            db::Param(my, "SERVER NAME") + "' -P '" + db::Param(my, "PORT") + "' -u '" +
            e.params.user + "' -p'" + e.params.password + "' '" +
            db::Param(e.params, "DATABASE NAME") + "'";
    } else {
        build = {
            "CREATE TABLE customers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
            "DEFAULT 'x' UNIQUE)",
            "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INT REFERENCES customers, "
            "qty INT CHECK (qty > 0), total INT GENERATED ALWAYS AS (qty * 2) STORED)",
            "CREATE INDEX orders_big ON orders (qty) WHERE qty > 10",
            "CREATE INDEX customers_lower ON customers (lower(name))",
            "CREATE VIEW big_orders AS SELECT * FROM orders WHERE qty > 10",
            "CREATE VIEW big_names AS SELECT c.name FROM customers c JOIN big_orders o "
            "ON o.customer = c.id",
            "CREATE TRIGGER stamp AFTER INSERT ON orders BEGIN UPDATE orders SET qty = "
            "qty + 1 WHERE id = NEW.id; END",
            "INSERT INTO customers (name) VALUES ('ann'), ('bob'), ('cy')",
            "DELETE FROM customers WHERE name = 'cy'",
            "INSERT INTO orders (customer, qty) VALUES (1, 5), (2, 20)",
        };
        empty = {"DROP VIEW big_names", "DROP VIEW big_orders"};
        schemaDump = "sqlite3 '" + dir_.file("lite.db") + "' .schema";
    }
    exec(*c, build);
    const std::string source = Capture(schemaDump);
    ASSERT_FALSE(source.empty());
    std::vector<std::pair<std::string, std::string>> rows;
    for (const std::string t : {"customers", e.alias == "Pg" ? "sales.orders" : "orders"}) {
        rows.emplace_back(t, Dump(*c, t, "1"));
    }
    if (e.alias == "Pg") {
        for (const std::string t : {"sales.events", "sales.events_2023_a", "zparent", "achild"}) {
            rows.emplace_back(t, Dump(*c, t, "1"));
        }
    }

    // Where the counters stand.
    std::vector<std::pair<std::string, std::string>> positions;
    if (e.alias == "Pg") {
        for (const std::string q : {"SELECT last_value, is_called FROM sales.ticket",
                                    "SELECT last_value FROM customers_id_seq",
                                    "SELECT last_value FROM sales.orders_id_seq"}) {
            positions.emplace_back(q, Values(*c, q));
        }
    } else if (e.alias == "Lite") {
        const std::string q = "SELECT * FROM sqlite_sequence ORDER BY 1";
        positions.emplace_back(q, Values(*c, q));
    }

    BackupJob bj = backupJob(e);
    bj.withIndexes = true;
    RunObserver quiet;
    auto backup = BackupDatabase(bj, {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    exec(*c, empty);
    dropAll(*c);
    auto restored = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    ASSERT_TRUE(restored->ok()) << restored->failures.front().reason;
    for (const std::string& w : restored->warnings) ADD_FAILURE() << w;
    for (const auto& [t, dump] : rows) EXPECT_EQ(Dump(*c, t, "1"), dump) << t;
    for (const auto& [query, value] : positions) EXPECT_EQ(Values(*c, query), value) << query;
    const std::vector<std::string> a = SortedLines(source);
    const std::vector<std::string> b = SortedLines(Capture(schemaDump));
    std::vector<std::string> onlySource, onlyRestored;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlySource));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyRestored));
    for (const std::string& l : onlySource) ADD_FAILURE() << "only in the source: " << l;
    for (const std::string& l : onlyRestored) ADD_FAILURE() << "only restored: " << l;

    exec(*c, empty);
    dropAll(*c);
}

// The server drops the restore's connection as the second table starts: the
// failure carries the server's own words, on PostgreSQL nothing changed, on
// MariaDB the first table stays restored and each later one is named.
TEST_P(RestoreRunServerTest, ALostConnectionIsNamedWithItsReason) {
    const Engine& e = engine_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    dropAll(*c);
    exec(*c,
         {"CREATE TABLE a1 (id INT)", "CREATE TABLE b2 (id INT)", "CREATE TABLE c3 (id INT)",
          "INSERT INTO a1 VALUES (1)", "INSERT INTO b2 VALUES (2)", "INSERT INTO c3 VALUES (3)"});
    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(e), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    exec(*c, {"DELETE FROM a1", "DELETE FROM b2", "DELETE FROM c3"});
    const bool pg = e.alias == "Pg";
    struct Killer final : RunObserver {
        db::Connection* admin = nullptr;
        bool pg = false;
        std::vector<std::pair<std::string, std::string>> failed;
        void tableStarted(const std::string& table, int, int) override {
            if (table != "b2") return;
            const Status s = admin->execute(
                pg ? "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                     "datname = current_database() AND pid <> pg_backend_pid()"
                   : "BEGIN NOT ATOMIC FOR p IN (SELECT ID FROM information_schema."
                     "PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID()) DO "
                     "KILL CONNECTION p.ID; END FOR; END");
            EXPECT_TRUE(s.ok()) << s.message();
        }
        void tableFailed(const std::string& table, const std::string& reason) override {
            failed.emplace_back(table, reason);
        }
    } killer;
    killer.admin = c.get();
    killer.pg = pg;
    auto restored = RestoreSet(restoreJob(e, backup->setFolder), killer);
    const std::string why = !restored.ok()          ? restored.status().message()
                            : killer.failed.empty() ? std::string("restored")
                                                    : killer.failed.front().second;
    EXPECT_TRUE(!restored.ok() || !restored->ok());
    if (pg) {
        EXPECT_TRUE(why.find("terminat") != std::string::npos ||
                    why.find("closed the connection") != std::string::npos)
            << why;
        ASSERT_EQ(killer.failed.size(), 1u);
        EXPECT_EQ(killer.failed.front().first, "b2");
        EXPECT_EQ(Dump(*c, "a1", "1"), "");
    } else {
        ASSERT_TRUE(restored.ok()) << restored.status().message();
        ASSERT_GE(killer.failed.size(), 1u);
        EXPECT_EQ(killer.failed.front().first, "b2");
        EXPECT_TRUE(why.find("gone away") != std::string::npos ||
                    why.find("Lost connection") != std::string::npos ||
                    why.find("killed") != std::string::npos)
            << why;
        EXPECT_EQ(Dump(*c, "a1", "1"), "1|\n");
    }
    dropAll(*c);
}

// A job pointed at the backup folder, or at an incomplete set, changes
// nothing; the set's files are exactly those of the tables it lists.
TEST_F(RestoreRunTest, NoCompleteSetNoRestore) {
    const Engine& e = lite_;
    auto c = connect(e);
    ASSERT_TRUE(c);
    exec(*c, {"CREATE TABLE t (id INT)", "INSERT INTO t VALUES (1)"});
    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(e), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok());
    exec(*c, {"DELETE FROM t", "INSERT INTO t VALUES (2)"});

    auto parent = RestoreSet(restoreJob(e, dir_.file("sets")), quiet);
    ASSERT_FALSE(parent.ok());
    EXPECT_NE(parent.status().message().find("no complete backup set"), std::string::npos)
        << parent.status().message();

    fs::remove(backup->setFolder + "Lite_Info.Ini");
    EXPECT_FALSE(RestoreSet(restoreJob(e, backup->setFolder), quiet).ok());

    // A table file the set does not list (left by an earlier run, of a table
    // dropped since) is not loaded; a listed table without its file is a
    // set that is not whole, and nothing changes.
    // A set edited by hand: without its manifest, which would refuse it at once.
    fs::remove(backup->setFolder + "Lite.manifest");
    SetDescription one;
    one.files = 1;
    ASSERT_TRUE(WriteSetDescription(backup->setFolder, "Lite", one).ok());
    exec(*c, {"CREATE TABLE stray (id INT)", "INSERT INTO stray VALUES (5)"});
    ASSERT_TRUE(
        db::SaveTableToCds(*c, db::TableRef{"", "stray"}, backup->setFolder + "stray.cds").ok());
    exec(*c, {"DELETE FROM stray"});
    auto listed = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_TRUE(listed.ok()) << listed.status().message();
    EXPECT_EQ(listed->tables, 1);
    EXPECT_EQ(Dump(*c, "stray", "1"), "");
    exec(*c, {"DELETE FROM t", "INSERT INTO t VALUES (2)"});
    fs::remove(backup->setFolder + "t.cds");
    auto missing = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.status().message().find("no data file of its table t"), std::string::npos)
        << missing.status().message();

    // Without the list (a set written before it was kept): no data file at all.
    fs::remove(backup->setFolder + "Lite.schema");
    fs::remove(backup->setFolder + "stray.cds");
    auto empty = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.status().message().find("no data files"), std::string::npos);
    EXPECT_EQ(Dump(*c, "t", "1"), "2|\n");
}

// A MariaDB set made in server mode: the server loads each .csv back into a
// table made from its .Sql, and the indexes come from .Idx.
// MariaDB tables loaded by several connections at once come back as one
// connection brings them: every table equal to the source (a child loaded
// before or beside its parent, a trigger that must not fire, a table made
// from its script), a refused table named with its old rows kept, the bar
// at 100 at the end; the work really is shared. A stop ends the run after
// the tables being loaded, and the tables not begun keep their rows.
TEST_F(RestoreRunTest, MySqlTablesLoadSideBySideAsOneByOne) {
    auto my = serverEngine(corvane::testing::TestEngine::kMariaDb);
    if (!my) GTEST_SKIP() << noServerEngine(corvane::testing::TestEngine::kMariaDb);
    auto c = connect(*my);
    ASSERT_TRUE(c);
    dropAll(*c);
    exec(*c,
         {"CREATE TABLE big (id INT PRIMARY KEY, pad VARCHAR(100))",
          "INSERT INTO big SELECT seq, MD5(seq) FROM seq_1_to_40000",
          "CREATE TABLE parent (id INT PRIMARY KEY)",
          "CREATE TABLE child (id INT PRIMARY KEY, p INT, FOREIGN KEY (p) REFERENCES parent (id))",
          "INSERT INTO parent SELECT seq FROM seq_1_to_500",
          "INSERT INTO child SELECT seq, 1 + seq % 500 FROM seq_1_to_3000",
          "CREATE TABLE clash (id INT, v INT)", "INSERT INTO clash VALUES (1, 1), (2, 1)",
          "CREATE TABLE fresh (id INT PRIMARY KEY, v VARCHAR(10) DEFAULT 'x')",
          "INSERT INTO fresh VALUES (1, 'a'), (2, NULL)", "CREATE TABLE noted (n INT)",
          "CREATE TABLE watched (id INT)", "INSERT INTO watched VALUES (1), (2), (3)",
          "CREATE TRIGGER watch AFTER INSERT ON watched FOR EACH ROW "
          "INSERT INTO noted VALUES (NEW.id)"});
    const std::vector<std::string> same{"big", "child", "fresh", "noted", "parent", "watched"};
    std::map<std::string, std::string> before;
    for (const std::string& t : same) before[t] = Dump(*c, t, "1");
    RunObserver quiet;
    auto backup = BackupDatabase(backupJob(*my), {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    // First the parent and its child are missing: both are made from their
    // scripts, the child's key naming a parent made on another connection.
    auto change = [&](bool dropKeyed) {
        exec(*c,
             {"SET FOREIGN_KEY_CHECKS = 0", "DELETE FROM big WHERE id > 100",
              dropKeyed ? "DROP TABLE child" : "DELETE FROM child",
              dropKeyed ? "DROP TABLE parent" : "DELETE FROM parent WHERE id > 3",
              "DELETE FROM clash", "INSERT INTO clash VALUES (3, 3)", "DROP TABLE IF EXISTS fresh",
              "DELETE FROM watched", "SET FOREIGN_KEY_CHECKS = 1"});
        exec(*c,
             {"DROP INDEX IF EXISTS clash_v ON clash", "CREATE UNIQUE INDEX clash_v ON clash (v)"});
    };
    change(true);

    struct Seen final : RunObserver {
        void tableStarted(const std::string& table, int index, int count) override {
            std::lock_guard lock(m);
            started.push_back(table);
            indexes.push_back(index);
            this->count = count;
        }
        void totalProgress(int percent) override { last = percent; }
        void tableFailed(const std::string& table, const std::string&) override {
            std::lock_guard lock(m);
            failed.push_back(table);
        }
        void tableRestored(const std::string&, std::uint64_t, std::uint64_t, bool) override {
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        }
        bool stopRequested() override { return stopAfter >= 0 && ++asked > stopAfter; }
        std::mutex m;
        std::vector<std::string> started, failed;
        std::vector<int> indexes;
        std::set<std::thread::id> threads;
        int count = 0, last = -1, stopAfter = -1, asked = 0;
    } seen;
    RestoreJob rj = restoreJob(*my, backup->setFolder);
    rj.jobs = 3;
    auto restored = RestoreSet(rj, seen);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_EQ(seen.failed, std::vector<std::string>{"clash"});
    ASSERT_EQ(restored->failures.size(), 1u);
    EXPECT_NE(restored->failures[0].reason.find("Duplicate entry"), std::string::npos)
        << restored->failures[0].reason;
    EXPECT_EQ(restored->tables, 6);
    for (const std::string& t : same) EXPECT_EQ(Dump(*c, t, "1"), before[t]) << t;
    EXPECT_EQ(Dump(*c, "clash", "1"), "3|3|\n");
    EXPECT_EQ(seen.count, 7);
    EXPECT_EQ(seen.indexes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(seen.started.front(), "big") << "the largest table goes first";
    EXPECT_EQ(seen.last, 100);
    EXPECT_GE(seen.threads.size(), 2u) << "one connection did all the work";
    EXPECT_TRUE(restored->warnings.empty()) << restored->warnings.front();

    EXPECT_EQ(Values(*c,
                     "SELECT REFERENCED_TABLE_NAME FROM "
                     "information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                     "CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = 'child'"),
              "parent|\n")
        << "the child's key was made with it";

    // A stop asked while the first tables load: the run fails, and what was
    // not begun keeps what the database had.
    change(false);
    seen.stopAfter = 0;
    seen.started.clear();
    auto stopped = RestoreSet(rj, seen);
    ASSERT_FALSE(stopped.ok());
    EXPECT_NE(stopped.status().message().find("stopped after table"), std::string::npos)
        << stopped.status().message();
    EXPECT_LT(seen.started.size(), 7u);
    for (const std::string t : {"big", "child", "parent", "watched"}) {
        if (std::find(seen.started.begin(), seen.started.end(), t) == seen.started.end()) {
            EXPECT_NE(Dump(*c, t, "1"), before[t]) << t << " was not begun, yet changed";
        }
    }
    dropAll(*c);
}

TEST_F(RestoreRunTest, MySqlServerModeSetRestores) {
    const char* files = std::getenv("CORVANE_TEST_MYSQL_FILES");
    auto my = serverEngine(corvane::testing::TestEngine::kMariaDb);
    if (!my) GTEST_SKIP() << noServerEngine(corvane::testing::TestEngine::kMariaDb);
    if (files == nullptr) GTEST_SKIP() << "no files folder of the MariaDB test server";
    auto c = connect(*my);
    ASSERT_TRUE(c);
    dropAll(*c);
    exec(*c, {"CREATE TABLE srv (id INT PRIMARY KEY, v VARCHAR(20), KEY by_v (v))",
              "INSERT INTO srv VALUES (1, 'tab\there'), (2, NULL), (3, 'back\\\\slash')"});
    const std::string before = Dump(*c, "srv", "1");
    const std::string root = std::string(files) + "/" + corvane::testing::UniqueTableName("rs");
    fs::create_directories(root);
    fs::permissions(root, fs::perms::all);
    struct Cleanup {
        std::string path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{root};
    BackupJob bj = backupJob(*my);
    bj.folder = root;
    bj.autoDir = false;
    bj.serverMode = true;
    bj.withIndexes = true;
    RunObserver quiet;
    auto backup = BackupDatabase(bj, {}, clock_, quiet);
    ASSERT_TRUE(backup.ok()) << backup.status().message();
    // Made again from .Sql, with its trigger; the rows of the set.
    exec(*c,
         {"DROP TABLE srv", "CREATE TABLE srv (other INT)", "INSERT INTO srv VALUES (7)",
          "CREATE TABLE seen (n INT)",
          "CREATE TRIGGER srv_seen AFTER INSERT ON srv FOR EACH ROW INSERT INTO seen VALUES (1)"});
    auto restored = RestoreSet(restoreJob(*my, backup->setFolder), quiet);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_TRUE(restored->ok()) << restored->failures.front().reason;
    EXPECT_EQ(Dump(*c, "srv", "1"), before);
    EXPECT_EQ(Dump(*c, "seen", "1"), "");
    exec(*c, {"INSERT INTO srv (id) VALUES (4)"});
    EXPECT_EQ(Dump(*c, "seen", "1"), "1|\n") << "the trigger did not move to the new table";

    // A load the server refuses: the table keeps what it had.
    fs::remove(backup->setFolder + "My.manifest");  // edited by hand
    WriteWholeFile(backup->setFolder + "srv.Sql",
                   "CREATE TABLE srv (id INT PRIMARY KEY, v VARCHAR(20), CHECK (id < 2))");
    exec(*c, {"DELETE FROM srv WHERE id <> 4"});
    auto refused = RestoreSet(restoreJob(*my, backup->setFolder), quiet);
    ASSERT_TRUE(refused.ok()) << refused.status().message();
    ASSERT_EQ(refused->failures.size(), 1u);
    EXPECT_EQ(Dump(*c, "srv", "1"), "4|<null>|\n");
    dropAll(*c);
}

}  // namespace
}  // namespace corvane::engine
