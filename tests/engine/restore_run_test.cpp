#include "engine/restore_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../db/db_test_support.h"
#include "../jobs/fake_clock.h"
#include "db/alias_params.h"
#include "db/connection.h"
#include "engine/backup_run.h"
#include "engine/backup_set.h"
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

struct Engine {
    std::string alias;
    db::ConnectParams params;
    std::string blobType;
};

class RestoreRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string aliases = "[Lite]\nDRIVER=SQLITE\nPATH=" + dir_.file("lite.db") + "\n";
        engines_.push_back(
            {"Lite", corvane::testing::SqliteTestParams(dir_.file("lite.db")), "BLOB"});
        const char* runs = std::getenv("CORVANE_TEST_RUNS_DATABASE");
        auto withRunsDatabase = [&](db::ConnectParams p) {
            for (std::string& line : p.params) {
                if (line.rfind("DATABASE NAME=", 0) == 0)
                    line = std::string("DATABASE NAME=") + runs;
            }
            return p;
        };
        if (auto pg = corvane::testing::PostgresTestParams(); pg && runs) {
            engines_.push_back({"Pg", withRunsDatabase(*pg), "BYTEA"});
        }
        if (auto my = corvane::testing::MySqlTestParams(); my && runs) {
            engines_.push_back({"My", withRunsDatabase(*my), "LONGBLOB"});
        }
        for (std::size_t i = 1; i < engines_.size(); ++i) {
            aliases += "[" + engines_[i].alias +
                       "]\nDRIVER=" + (engines_[i].alias == "Pg" ? "POSTGRESQL" : "MYSQL") + "\n";
            for (const auto& p : engines_[i].params.params) aliases += p + "\n";
        }
        WriteWholeFile(dir_.file("aliases.ini"), aliases);
        db::AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
        fs::create_directories(dir_.file("sets"));
    }
    void TearDown() override { db::AliasSession::Default().setAliasFile({}); }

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
        for (const auto& t : *tables) exec(c, {"DROP TABLE " + c.quoteTable(t)});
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
    std::vector<Engine> engines_;
};

// Back up, empty the database, restore: the same rows in every table, awkward
// names and volumes included, the indexes back; the one-file archive too.
TEST_F(RestoreRunTest, EverySetRestoresToTheSameRows) {
    for (const Engine& e : engines_) {
        SCOPED_TRACE(e.alias);
        auto c = connect(e);
        ASSERT_TRUE(c);
        dropAll(*c);
        const std::string odd = c->quoteIdentifier("it's \"odd\".name");
        exec(*c,
             {"CREATE TABLE weird (id INT PRIMARY KEY, v VARCHAR(20))",
              "CREATE TABLE weird_VX001 (id INT PRIMARY KEY, v VARCHAR(20))",
              "CREATE TABLE " + odd + " (id INT PRIMARY KEY, b " + e.blobType + ", t TEXT)",
              "CREATE INDEX weird_v ON weird (v)", "INSERT INTO weird VALUES (1, 'a'), (2, NULL)",
              "INSERT INTO weird_VX001 VALUES (7, 'volume? no')",
              "INSERT INTO " + odd + " VALUES (1, NULL, '中文 tab\there'), (2, NULL, '')"});
        if (e.alias == "My") {
            // Large enough for volumes.
            exec(*c, {"CREATE TABLE big (id INT PRIMARY KEY, pad VARCHAR(600))",
                      "INSERT INTO big SELECT seq, REPEAT('x', 500) FROM seq_1_to_20000"});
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
}

// Restoring into a SQLite alias whose file is not there makes the database,
// and values of mixed storage classes come back each in its own class.
TEST_F(RestoreRunTest, ASqliteFileThatIsNotThereIsMade) {
    const Engine& lite = engines_.front();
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

// A table whose rows the database refuses, or whose file is damaged, keeps its
// old rows; the other tables are restored and the outcome names the failures.
// A table the restore makes from its saved script (and fills by the engine's
// path for new tables) whose key the rows break stays empty, and the reason
// still names the duplicate.
TEST_F(RestoreRunTest, AFailingTableKeepsItsOldRows) {
    for (const Engine& e : engines_) {
        SCOPED_TRACE(e.alias);
        auto c = connect(e);
        ASSERT_TRUE(c);
        dropAll(*c);
        exec(*c, {"CREATE TABLE good (id INT PRIMARY KEY)", "CREATE TABLE clash (id INT, v INT)",
                  "CREATE TABLE hurt (id INT)", "CREATE TABLE fresh (id INT, v INT)",
                  "INSERT INTO good VALUES (1), (2)", "INSERT INTO clash VALUES (1, 1), (2, 1)",
                  "INSERT INTO hurt VALUES (5)", "INSERT INTO fresh VALUES (1, 4), (2, 4)"});
        RunObserver quiet;
        auto backup = BackupDatabase(backupJob(e), {}, clock_, quiet);
        ASSERT_TRUE(backup.ok()) << backup.status().message();
        // Damage a block of hurt.cds: the reader must notice before the table changes.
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
        // The target now holds other rows, and a key the saved rows break.
        exec(*c, {"DELETE FROM good", "INSERT INTO good VALUES (9)", "DELETE FROM clash",
                  "INSERT INTO clash VALUES (3, 3)", "CREATE UNIQUE INDEX clash_v ON clash (v)",
                  "DELETE FROM hurt", "INSERT INTO hurt VALUES (6)", "DROP TABLE fresh"});
        // PostgreSQL makes missing tables from the data file, not the script.
        const bool scripted = e.alias != "Pg";
        WriteWholeFile(backup->setFolder + "fresh.Sql",
                       "CREATE TABLE fresh (id INT, v INT, UNIQUE (v))");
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
        const std::vector<std::string> failed =
            scripted ? std::vector<std::string>{"clash", "fresh", "hurt"}
                     : std::vector<std::string>{"clash", "hurt"};
        EXPECT_EQ(failures.seen, failed);
        ASSERT_EQ(restored->failures.size(), failed.size());
        if (e.alias == "My") {
            EXPECT_NE(restored->failures[1].reason.find("Duplicate entry"), std::string::npos)
                << restored->failures[1].reason;
        }
        EXPECT_NE(restored->failures.back().reason.find("hurt.cds"), std::string::npos)
            << restored->failures.back().reason;
        EXPECT_EQ(restored->tables, scripted ? 1 : 2);
        EXPECT_EQ(Dump(*c, "good", "1"), "1|\n2|\n");
        EXPECT_EQ(Dump(*c, "clash", "1"), "3|3|\n");
        EXPECT_EQ(Dump(*c, "hurt", "1"), "6|\n");
        EXPECT_EQ(Dump(*c, "fresh", "1"), scripted ? "" : "1|4|\n2|4|\n");
        dropAll(*c);
    }
}

// A job pointed at the backup folder, or at an incomplete set, changes nothing.
TEST_F(RestoreRunTest, NoCompleteSetNoRestore) {
    const Engine& e = engines_.front();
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

    // A description but no data file of the set's kind.
    ASSERT_TRUE(WriteSetDescription(backup->setFolder, "Lite", SetDescription{}).ok());
    fs::remove(backup->setFolder + "t.cds");
    auto empty = RestoreSet(restoreJob(e, backup->setFolder), quiet);
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.status().message().find("no data files"), std::string::npos);
    EXPECT_EQ(Dump(*c, "t", "1"), "2|\n");
}

// A MariaDB set made in server mode: the server loads each .csv back into a
// table made from its .Sql, and the indexes come from .Idx.
TEST_F(RestoreRunTest, MySqlServerModeSetRestores) {
    const char* files = std::getenv("CORVANE_TEST_MYSQL_FILES");
    auto my = std::find_if(engines_.begin(), engines_.end(),
                           [](const Engine& e) { return e.alias == "My"; });
    if (my == engines_.end() || files == nullptr) GTEST_SKIP() << "no MariaDB test server";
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
    exec(*c, {"DROP TABLE srv", "CREATE TABLE srv (other INT)"});  // dropped and re-made from .Sql
    auto restored = RestoreSet(restoreJob(*my, backup->setFolder), quiet);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_TRUE(restored->ok()) << restored->failures.front().reason;
    EXPECT_EQ(Dump(*c, "srv", "1"), before);
    dropAll(*c);
}

}  // namespace
}  // namespace corvane::engine
