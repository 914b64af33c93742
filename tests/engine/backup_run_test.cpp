#include "engine/backup_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../db/db_test_support.h"
#include "../jobs/fake_clock.h"
#include "dataset/cds_reader.h"
#include "db/alias_params.h"
#include "db/connection.h"
#include "engine/backup_set.h"
#include "engine/set_commit.h"
#include "test_support.h"
#include "util/process.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeClock;
using corvane::testing::ReadWholeFile;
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

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A job's database under an alias of a private alias file.
class BackupRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string aliases = "[Lite]\nDRIVER=SQLITE\nPATH=" + dir_.file("lite.db") +
                              "\n[Other]\nDRIVER=SQLITE\nPATH=" + dir_.file("lite.db") +
                              "\n[Gone]\nDRIVER=SQLITE\nPATH=" + dir_.file("gone.db") + "\n";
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

TEST_F(BackupRunTest, AStoppedRunKeepsTheLastGoodSetAndLeavesNothingOfItsOwn) {
    exec(corvane::testing::SqliteTestParams(dir_.file("lite.db")),
         {"CREATE TABLE a (x INT)", "CREATE TABLE b (x INT)", "CREATE TABLE c (x INT)"});
    // A complete set of the same minute: the stopped run writes a folder of
    // its own, and takes it away again.
    RunObserver done;
    ASSERT_TRUE(BackupDatabase(job("Lite"), {}, clock_, done).ok());
    StopAfter stop(2);
    auto outcome = BackupDatabase(job("Lite"), {}, clock_, stop);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.status().message().find("stopped"), std::string::npos);
    EXPECT_EQ(stop.seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(FilesIn(dir_.file("sets")), std::vector<std::string>{"Lite_240307_2105"});
    const std::string set = dir_.file("sets") + "/Lite_240307_2105/";
    EXPECT_TRUE(ReadSetDescription(set, "Lite").ok());
    EXPECT_TRUE(std::filesystem::exists(set + "c.cds"));

    // An alias nobody knows: nothing is written at all.
    RunObserver quiet;
    auto missing = BackupDatabase(job("Nobody"), {}, clock_, quiet);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.status().message().find("Nobody"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("sets") + "/Nobody_240307_2105"));
}

// The servers' snapshot statements and the whole path through their drivers.
class BackupRunServerTest : public BackupRunTest,
                            public ::testing::WithParamInterface<corvane::testing::TestEngine> {};
INSTANTIATE_TEST_SUITE_P(Servers, BackupRunServerTest,
                         ::testing::ValuesIn(corvane::testing::kServerTestEngines),
                         corvane::testing::TestEngineParamName);

TEST_P(BackupRunServerTest, BacksUpInOneSnapshot) {
    const bool pg = GetParam() == corvane::testing::TestEngine::kPostgreSql;
    const std::string alias = pg ? "Pg" : "My";
    const std::optional<db::ConnectParams>& params = pg ? pg_ : my_;
    if (!params) GTEST_SKIP() << corvane::testing::NoTestServer(GetParam());
    const std::string t = corvane::testing::UniqueTableName("run");
    exec(*params, {"CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10))",
                   "INSERT INTO " + t + " VALUES (1, 'x'), (2, NULL)"});
    BackupJob j = job(alias);
    j.user = params->user;
    j.password = params->password;
    RunObserver quiet;
    auto outcome = BackupDatabase(j, {}, clock_, quiet);
    exec(*params, {"DROP TABLE " + t});
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    auto data = dataset::VerifyCdsFile(outcome->setFolder + t + ".cds");
    ASSERT_TRUE(data.ok()) << data.status().message();
    EXPECT_EQ(data->rows, 2u);
    EXPECT_TRUE(std::filesystem::exists(outcome->setFolder + t + ".Idx"));
    EXPECT_TRUE(ReadSetDescription(outcome->setFolder, alias).ok());
    std::filesystem::remove_all(outcome->setFolder);
}

// Records what a run shows.
class Recorder final : public RunObserver {
public:
    void tableStarted(const std::string& table, int, int) override { current_ = table; }
    void tableProgress(std::uint64_t rows, std::uint64_t, int percent) override {
        if (!only.empty() && current_ != only) return;
        lastRows = rows;
        if (percent >= 0) percents.push_back(percent);
    }
    // The one table whose progress is kept (tests running at the same time
    // may have tables of their own in the database); empty: every table's.
    std::string only;
    void packing(bool active) override { packings.push_back(active); }
    std::uint64_t lastRows = 0;
    std::vector<int> percents;
    std::vector<bool> packings;

private:
    std::string current_;
};

// A large MySQL table is read as one stream into volumes and the main file;
// together they hold every row once, each file whole and named for its table.
TEST_F(BackupRunTest, LargeMySqlTablesGoIntoVolumes) {
    if (!my_) GTEST_SKIP() << "no MariaDB test server";
    const std::string t = corvane::testing::UniqueTableName("vol");
    exec(*my_,
         {"CREATE TABLE " + t + " (id INT PRIMARY KEY, pad VARCHAR(600))",
          "INSERT INTO " + t + " SELECT seq, REPEAT(CHAR(65 + seq % 26), 500) FROM seq_1_to_30000",
          "ANALYZE TABLE " + t});
    BackupJob j = job("My");
    j.user = my_->user;
    j.password = my_->password;
    // Volumes split by bytes on disk; these rows would compress to almost none.
    j.compressLevel = dataset::kNoCompression;
    // One reader, so each table's progress follows its start.
    j.jobs = 1;
    Recorder recorder;
    recorder.only = t;
    auto outcome = BackupDatabase(j, {}, clock_, recorder);
    exec(*my_, {"DROP TABLE " + t});
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    std::uint64_t rows = 0;
    int volumes = 0;
    for (const std::string& name : FilesIn(outcome->setFolder)) {
        if (name.rfind(t, 0) != 0 || name.find(".cds") == std::string::npos) continue;
        auto info = dataset::VerifyCdsFile(outcome->setFolder + name);
        ASSERT_TRUE(info.ok()) << info.status().message();
        EXPECT_EQ(info->tableName, t);
        if (name != t + ".cds") {
            EXPECT_EQ(name, VolumeFileName(t, ++volumes));
            EXPECT_LE(std::filesystem::file_size(outcome->setFolder + name),
                      kVolumeBytes + 2 * 1024 * 1024);
        }
        rows += info->rows;
    }
    EXPECT_EQ(rows, 30000u);
    EXPECT_GE(volumes, 2);
    EXPECT_EQ(recorder.lastRows, 30000u);
    ASSERT_FALSE(recorder.percents.empty());  // the server's estimate drives the read bar
    EXPECT_TRUE(std::is_sorted(recorder.percents.begin(), recorder.percents.end()));
}

// In server mode the MariaDB server writes each table itself; with COMP1 the
// run packs exactly the files it wrote, and the description stays outside.
TEST_F(BackupRunTest, MySqlServerModeSetPackedIntoOneArchive) {
    const char* files = std::getenv("CORVANE_TEST_MYSQL_FILES");
    if (!my_ || files == nullptr) GTEST_SKIP() << "no MariaDB test server with a files folder";
    const std::string t = corvane::testing::UniqueTableName("srv");
    exec(*my_, {"CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10), KEY by_v (v))",
                "INSERT INTO " + t + " VALUES (1, 'x'), (2, NULL)"});
    // A folder the server may write in, used without AUTODIR, so the run
    // shares it with a file of someone else's.
    const std::string root = std::string(files) + "/" + corvane::testing::UniqueTableName("set");
    std::filesystem::create_directories(root);
    std::filesystem::permissions(root, std::filesystem::perms::all);
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{root};
    BackupJob j = job("My");
    j.folder = root;
    j.autoDir = false;
    j.user = my_->user;
    j.password = my_->password;
    j.serverMode = true;
    j.withIndexes = true;
    j.oneArchive = true;
    j.archiverPath = CORVANE_RAR_PATH;
    WriteWholeFile(root + "/notes.Sql", "someone else's file\n");
    Recorder recorder;
    auto outcome = BackupDatabase(j, {}, clock_, recorder);
    exec(*my_, {"DROP TABLE " + t});
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    EXPECT_EQ(recorder.packings, (std::vector<bool>{true, false}));
    const std::string set = outcome->setFolder;
    EXPECT_EQ(FilesIn(set),
              (std::vector<std::string>{"My.manifest", "My.rar", "My_Info.Ini", "notes.Sql"}));
    const std::string out = dir_.file("out");
    auto r = util::RunCapturingOutput(CORVANE_RAR_PATH, {"e", "-o+", set + "My.rar", out});
    ASSERT_TRUE(r.succeeded()) << r.output;
    const std::string csv = ReadWholeFile(out + "/" + t + ".csv");
    EXPECT_NE(csv.find("1\tx\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("2\t\\N\n"), std::string::npos) << csv;
    EXPECT_NE(ReadWholeFile(out + "/" + t + ".Sql").find("CREATE TABLE"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(out + "/" + t + ".Idx"));
}

// A set archive that cannot be made fails the run, and the run takes away
// what it wrote: no description file, no table files filling the disk.
TEST_F(BackupRunTest, AFailingArchiverFailsTheRunAndLeavesNothing) {
    exec(corvane::testing::SqliteTestParams(dir_.file("lite.db")),
         {"CREATE TABLE a (x INT)", "INSERT INTO a VALUES (1)"});
    const std::string failing = dir_.file("rar.sh");
    WriteWholeFile(failing, "#!/bin/sh\necho 'disk full' >&2\nexit 5\n");
    std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
    for (const std::string& archiver : {failing, dir_.file("no-such-archiver")}) {
        BackupJob j = job("Lite");
        j.oneArchive = true;
        j.archiverPath = archiver;
        RunObserver quiet;
        auto outcome = BackupDatabase(j, {}, clock_, quiet);
        ASSERT_FALSE(outcome.ok()) << archiver;
        const std::string& message = outcome.status().message();
        EXPECT_NE(message.find("Lite.rar"), std::string::npos) << message;
        // What the archiver said comes along.
        if (archiver == failing) {
            EXPECT_NE(message.find("disk full"), std::string::npos) << message;
        }
        EXPECT_TRUE(FilesIn(dir_.file("sets")).empty());
    }
    // The real archiver: the set holds the archive and the description only.
    BackupJob j = job("Lite");
    j.oneArchive = true;
    j.archiverPath = CORVANE_RAR_PATH;
    RunObserver quiet;
    auto outcome = BackupDatabase(j, {}, clock_, quiet);
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    EXPECT_EQ(FilesIn(outcome->setFolder),
              (std::vector<std::string>{"Lite.manifest", "Lite.rar", "Lite_Info.Ini"}));
}

// A SQLite alias whose file is not there has nothing to back up: the run
// fails naming the alias and the file, and makes neither the file (an empty
// database) nor a set folder. A folder in the file's place fails the same way.
TEST_F(BackupRunTest, AMissingSqliteFileFailsAndMakesNothing) {
    const std::string missing = dir_.file("gone.db");
    RunObserver quiet;
    auto outcome = BackupDatabase(job("Gone"), {}, clock_, quiet);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.status().message(),
              "Gone: cannot open the database file \"" + missing + "\": no such file");
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(FilesIn(dir_.file("sets")).empty());

    std::filesystem::create_directory(missing);
    outcome = BackupDatabase(job("Gone"), {}, clock_, quiet);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.status().message().find("is not a regular file"), std::string::npos)
        << outcome.status().message();
    EXPECT_TRUE(FilesIn(dir_.file("sets")).empty());
}

// A folder holds the set of one alias, and one backup writes into it at a
// time: a second alias, or a second run while the first still writes, is
// refused with a message that says why and what to do, and the set already
// there stays whole.
TEST_F(BackupRunTest, AFolderTakesOneAliasAndOneRunAtATime) {
    exec(corvane::testing::SqliteTestParams(dir_.file("lite.db")),
         {"CREATE TABLE a (x INT)", "INSERT INTO a VALUES (1)"});
    BackupJob lite = job("Lite");
    lite.autoDir = false;
    RunObserver quiet;
    ASSERT_TRUE(BackupDatabase(lite, {}, clock_, quiet).ok());
    const std::string folder = dir_.file("sets") + "/";
    const std::vector<std::string> before = FilesIn(folder);

    BackupJob other = lite;
    other.alias = "Other";
    auto refused = BackupDatabase(other, {}, clock_, quiet);
    ASSERT_FALSE(refused.ok());
    const std::string& why = refused.status().message();
    EXPECT_NE(why.find("holds the backup set of Lite"), std::string::npos) << why;
    EXPECT_NE(why.find("AUTODIR"), std::string::npos) << why;
    EXPECT_EQ(FilesIn(folder), before);
    // With a folder of its own per run the second alias is welcome.
    other.autoDir = true;
    EXPECT_TRUE(BackupDatabase(other, {}, clock_, quiet).ok());

    auto held = LockSetFolder(folder, "test", SetAccess::kWrite);
    ASSERT_TRUE(held.ok());
    auto busy = BackupDatabase(lite, {}, clock_, quiet);
    ASSERT_FALSE(busy.ok());
    EXPECT_NE(busy.status().message().find("is working with the set in " + folder),
              std::string::npos)
        << busy.status().message();
    EXPECT_TRUE(ReadSetDescription(folder, "Lite").ok());

    // A commit of Lite's set that a kill cut short before any file was in
    // place makes the folder Lite's all the same: finished, then refused.
    lite.folder = dir_.file("cut");
    fs::create_directories(lite.folder);
    ASSERT_TRUE(BackupDatabase(lite, {}, clock_, quiet).ok());
    const std::string staging = lite.folder + "/" + std::string(kStagingFolderName);
    fs::create_directory(staging);
    for (const std::string& name : FilesIn(lite.folder)) {
        if (name != std::string(kStagingFolderName)) {
            fs::rename(lite.folder + "/" + name, staging + "/" + name);
        }
    }
    other.folder = lite.folder;
    other.autoDir = false;
    auto cut = BackupDatabase(other, {}, clock_, quiet);
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.status().message().find("holds the backup set of Lite"), std::string::npos)
        << cut.status().message();
    EXPECT_TRUE(ReadSetDescription(lite.folder, "Lite").ok());
    EXPECT_FALSE(fs::exists(lite.folder + "/Other_Info.Ini"));
}

}  // namespace
}  // namespace corvane::engine
