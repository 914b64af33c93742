#include "engine/backup_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../db/db_test_support.h"
#include "../jobs/fake_clock.h"
#include "dataset/cds_reader.h"
#include "db/alias_params.h"
#include "db/connection.h"
#include "engine/backup_set.h"
#include "test_support.h"

namespace corvane::engine {
namespace {

using corvane::testing::FakeClock;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Asks to stop once the given number of tables has started (the stop
// then lands inside or right after that table).
class StopAfter final : public RunObserver {
public:
    explicit StopAfter(std::size_t tables) : stopAt_(tables) {}
    void tableStarted(const std::string& table, int, int) override { seen.push_back(table); }
    bool stopRequested() override { return seen.size() >= stopAt_; }
    std::vector<std::string> seen;

private:
    std::size_t stopAt_;
};

// A job's database under an alias of a private alias file.
class BackupRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string aliases = "[Lite]\nDRIVER=SQLITE\nPATH=" + dir_.file("lite.db") + "\n";
        if (auto pg = corvane::testing::PostgresTestParams()) {
            aliases += "[Pg]\nDRIVER=POSTGRESQL\n";
            for (const auto& p : pg->params) aliases += p + "\n";
            pg_ = pg;
        }
        if (auto my = corvane::testing::MySqlTestParams()) {
            aliases += "[My]\nDRIVER=MYSQL\n";
            for (const auto& p : my->params) aliases += p + "\n";
            my_ = my;
        }
        WriteWholeFile(dir_.file("aliases.ini"), aliases);
        db::AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
    }
    void TearDown() override { db::AliasSession::Default().setAliasFile({}); }

    void exec(const db::ConnectParams& params, const std::vector<std::string>& sql) {
        auto c = db::OpenConnection(params);
        ASSERT_TRUE(c.ok()) << c.status().message();
        for (const std::string& s : sql) ASSERT_TRUE((*c)->execute(s).ok()) << s;
    }
    BackupJob job(const std::string& alias) {
        BackupJob j;
        j.alias = alias;
        j.folder = dir_.file("sets");
        j.types = "每日備份";
        j.retention = "7天";
        std::filesystem::create_directories(j.folder);
        return j;
    }

    TempDir dir_;
    FakeClock clock_{QDateTime(QDate(2024, 3, 7), QTime(21, 5, 30))};
    std::optional<db::ConnectParams> pg_, my_;
};

TEST_F(BackupRunTest, EveryTableLandsInADatedSetWithItsDescriptionLast) {
    exec(corvane::testing::SqliteTestParams(dir_.file("lite.db")),
         {"CREATE TABLE Orders (id INTEGER PRIMARY KEY, item TEXT)",
          "CREATE INDEX by_item ON Orders (item)", "INSERT INTO Orders VALUES (1, 'a'), (2, 'b')",
          "CREATE TABLE \"odd.name\" (x INT)", "CREATE TABLE sysconstraints (x INT)",
          "CREATE TABLE vw_report (x INT)", "CREATE TABLE apples (x INT)"});
    RunObserver quiet;
    auto outcome = BackupDatabase(job("Lite"), {"SYSCONSTRAINTS"}, clock_, quiet);
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    EXPECT_EQ(outcome->setFolder, dir_.file("sets") + "/Lite_240307_2105/");
    EXPECT_EQ(outcome->tables, 3);
    const std::string set = outcome->setFolder;
    // A name with a dot is written in the table list's quoted form, escaped.
    for (const char* f : {"apples.cds", "%22odd%2Ename%22.cds", "Orders.cds", "Orders.Idx"}) {
        EXPECT_TRUE(std::filesystem::exists(set + f)) << f;
    }
    EXPECT_FALSE(std::filesystem::exists(set + "vw_report.cds"));
    EXPECT_FALSE(std::filesystem::exists(set + "sysconstraints.cds"));
    auto orders = dataset::VerifyCdsFile(set + "Orders.cds");
    ASSERT_TRUE(orders.ok()) << orders.status().message();
    EXPECT_EQ(orders->rows, 2u);
    auto d = ReadSetDescription(set, "Lite");
    ASSERT_TRUE(d.ok()) << d.status().message();
    EXPECT_EQ(d->files, 3);
    EXPECT_EQ(d->date, QDate(2024, 3, 7));
    EXPECT_EQ(d->voidDate, QDate(2024, 3, 14));
    EXPECT_EQ(d->types, "每日備份");
}

TEST_F(BackupRunTest, AStopOrAFailedConnectionLeavesNoDescription) {
    exec(corvane::testing::SqliteTestParams(dir_.file("lite.db")),
         {"CREATE TABLE a (x INT)", "CREATE TABLE b (x INT)", "CREATE TABLE c (x INT)"});
    StopAfter stop(2);
    auto outcome = BackupDatabase(job("Lite"), {}, clock_, stop);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.status().message().find("stopped"), std::string::npos);
    EXPECT_EQ(stop.seen, (std::vector<std::string>{"a", "b"}));
    const std::string set = dir_.file("sets") + "/Lite_240307_2105/";
    EXPECT_TRUE(std::filesystem::exists(set + "a.cds"));
    EXPECT_FALSE(std::filesystem::exists(set + "c.cds"));
    EXPECT_FALSE(ReadSetDescription(set, "Lite").ok());

    // An alias nobody knows: nothing is written at all.
    RunObserver quiet;
    auto missing = BackupDatabase(job("Nobody"), {}, clock_, quiet);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.status().message().find("Nobody"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("sets") + "/Nobody_240307_2105"));
}

// The servers' snapshot statements and the whole path through their drivers.
TEST_F(BackupRunTest, ServersBackUpInOneSnapshot) {
    int ran = 0;
    for (const auto& [alias, params] : {std::pair{"Pg", pg_}, std::pair{"My", my_}}) {
        if (!params) continue;
        ++ran;
        const std::string t = corvane::testing::UniqueTableName("run");
        exec(*params, {"CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10))",
                       "INSERT INTO " + t + " VALUES (1, 'x'), (2, NULL)"});
        BackupJob j = job(alias);
        j.user = params->user;
        j.password = params->password;
        RunObserver quiet;
        auto outcome = BackupDatabase(j, {}, clock_, quiet);
        exec(*params, {"DROP TABLE " + t});
        ASSERT_TRUE(outcome.ok()) << alias << ": " << outcome.status().message();
        auto data = dataset::VerifyCdsFile(outcome->setFolder + t + ".cds");
        ASSERT_TRUE(data.ok()) << alias << ": " << data.status().message();
        EXPECT_EQ(data->rows, 2u) << alias;
        EXPECT_TRUE(std::filesystem::exists(outcome->setFolder + t + ".Idx")) << alias;
        EXPECT_TRUE(ReadSetDescription(outcome->setFolder, alias).ok()) << alias;
        std::filesystem::remove_all(outcome->setFolder);
    }
    if (ran == 0) GTEST_SKIP() << "no test servers";
}

}  // namespace
}  // namespace corvane::engine
