// Backups whose tables are read by several connections at once: one point
// in time for all of them, the same set as one reader writes, and a failure
// or a stop that ends every reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../db/db_test_support.h"
#include "../jobs/fake_clock.h"
#include "dataset/cds_reader.h"
#include "db/alias_params.h"
#include "db/connection.h"
#include "engine/backup_run.h"
#include "engine/backup_set.h"
#include "test_support.h"
#include "util/process.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeClock;
using corvane::testing::TempDir;
using corvane::testing::TestEngine;
using corvane::testing::WriteWholeFile;

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every row of a table's .cds files in a set (its volumes and its own
// file), each row as its values' texts joined by tabs, sorted.
std::vector<std::string> RowsInSet(const std::string& set, const std::string& table) {
    std::vector<std::string> paths;
    for (const std::string& name : FilesIn(set)) {
        if (TableBaseOf(name) == table && name.ends_with(".cds")) paths.push_back(set + name);
    }
    std::vector<std::string> rows;
    EXPECT_FALSE(paths.empty()) << table;
    if (paths.empty()) return rows;
    // The volumes come before the table's own file.
    std::stable_partition(paths.begin(), paths.end(),
                          [&](const std::string& p) { return !p.ends_with("/" + table + ".cds"); });
    auto reader = dataset::CdsReader::OpenSequence(paths);
    EXPECT_TRUE(reader.ok()) << reader.status().message();
    if (!reader.ok()) return rows;
    while ((*reader)->next()) {
        std::string line;
        for (const dataset::Value& v : (*reader)->row().values()) {
            line += (v.isNull() ? "<null>" : v.toText()) + "\t";
        }
        rows.push_back(std::move(line));
    }
    EXPECT_TRUE((*reader)->status().ok()) << (*reader)->status().message();
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The sum of a table's second column over its rows in a set.
std::int64_t SumOfSecondColumn(const std::string& set, const std::string& table) {
    std::int64_t sum = 0;
    for (const std::string& row : RowsInSet(set, table)) {
        const std::size_t tab = row.find('\t');
        sum += std::stoll(row.substr(tab + 1, row.find('\t', tab + 1) - tab - 1));
    }
    return sum;
}

// Records the order in which tables start and end.
class Events : public RunObserver {
public:
    void tableStarted(const std::string& table, int index, int count) override {
        std::lock_guard lock(mutex_);
        seen.push_back("start " + table);
        indexes.push_back(index);
        counts.push_back(count);
        if (onStart) onStart(table);
    }
    void totalProgress(int percent) override {
        std::lock_guard lock(mutex_);
        seen.push_back("done");
        percents.push_back(percent);
    }
    bool stopRequested() override {
        std::lock_guard lock(mutex_);
        return stopAfter > 0 && seen.size() >= stopAfter;
    }

    std::function<void(const std::string&)> onStart;
    std::size_t stopAfter = 0;
    std::vector<std::string> seen;
    std::vector<int> indexes, counts, percents;

private:
    std::mutex mutex_;
};

// A backup of the test server's database by several readers. The database
// is shared with other tests: every table but the test's own is excluded.
class BackupReadersTest : public ::testing::TestWithParam<TestEngine> {
protected:
    void SetUp() override {
        params_ = corvane::testing::ServerTestParams(GetParam());
        if (!params_) GTEST_SKIP() << corvane::testing::NoTestServer(GetParam());
        std::string aliases = "[Db]\nDRIVER=" + params_->driver + "\n";
        for (const auto& p : params_->params) aliases += p + "\n";
        WriteWholeFile(dir_.file("aliases.ini"), aliases);
        db::AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
        auto c = db::OpenConnection(*params_);
        ASSERT_TRUE(c.ok()) << c.status().message();
        admin_ = std::move(*c);
    }
    void TearDown() override {
        for (const std::string& t : made_) (void)admin_->execute("DROP TABLE IF EXISTS " + t);
        db::AliasSession::Default().setAliasFile({});
    }

    bool pg() const { return GetParam() == TestEngine::kPostgreSql; }

    void exec(const std::vector<std::string>& sql) {
        for (const std::string& s : sql) ASSERT_TRUE(admin_->execute(s).ok()) << s;
    }
    // A table of n rows (id, amount 100, a pad of 100 letters), its
    // statistics up to date for the readers' order.
    void makeTable(const std::string& t, int n) {
        made_.push_back(t);
        const std::string rows =
            pg() ? "SELECT g, 100, repeat('x', 100) FROM generate_series(1, " + std::to_string(n) +
                       ") g"
                 : "SELECT seq, 100, REPEAT('x', 100) FROM seq_1_to_" + std::to_string(n);
        exec({"CREATE TABLE " + t + " (id INT PRIMARY KEY, amount BIGINT NOT NULL, pad TEXT)"});
        if (n > 0) exec({"INSERT INTO " + t + " " + rows});
        exec({(pg() ? "ANALYZE " : "ANALYZE TABLE ") + t});
    }

    // Every table of the database but the test's own.
    std::vector<std::string> othersTables() {
        std::vector<std::string> others;
        auto listed = admin_->listTables();
        EXPECT_TRUE(listed.ok()) << listed.status().message();
        if (!listed.ok()) return others;
        for (const db::TableRef& t : *listed) {
            if (std::find(made_.begin(), made_.end(), t.name) == made_.end() || !t.schema.empty()) {
                others.push_back(t.text());
            }
        }
        return others;
    }

    BackupJob job(const std::string& folder, int jobs) {
        BackupJob j;
        j.alias = "Db";
        j.folder = dir_.file(folder);
        j.user = params_->user;
        j.password = params_->password;
        j.types = "每日備份";
        j.retention = "7天";
        j.jobs = jobs;
        fs::create_directories(j.folder);
        return j;
    }

    TempDir dir_;
    FakeClock clock_{QDateTime(QDate(2024, 3, 7), QTime(21, 5, 30))};
    std::optional<db::ConnectParams> params_;
    std::unique_ptr<db::Connection> admin_;
    std::vector<std::string> made_;
};
INSTANTIATE_TEST_SUITE_P(Servers, BackupReadersTest,
                         ::testing::ValuesIn(corvane::testing::kServerTestEngines),
                         corvane::testing::TestEngineParamName);

// Transfers between two tables go on while two readers read one table each:
// the set holds both tables as of one instant, so their sum is the one every
// committed transfer keeps. Readers that each took a snapshot of their own,
// even a few milliseconds apart, would see some transfer in one table and
// not in the other.
TEST_P(BackupReadersTest, TransfersDuringTheBackupKeepTheSumOfTheSet) {
    constexpr int kRows = 200000;
    const std::string a = corvane::testing::UniqueTableName("from");
    const std::string b = corvane::testing::UniqueTableName("into");
    makeTable(a, kRows);
    makeTable(b, kRows);

    // Several writers, so that commits come often enough to land between
    // two readers' snapshots taken one round trip apart. Each takes its
    // rows in the same table order: no deadlocks.
    constexpr int kWriters = 3;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> commits{0};
    std::atomic<bool> writerFailed{false};
    std::mutex errorMutex;
    Status writerError;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        auto c = db::OpenConnection(*params_);
        ASSERT_TRUE(c.ok()) << c.status().message();
        writers.emplace_back([&, w, c = std::move(*c)] {
            std::mt19937 random(7 + w);
            std::uniform_int_distribution<int> row(1, kRows), amount(1, 50);
            while (!stop) {
                const std::int64_t k = amount(random);
                const std::vector<dataset::Value> out{dataset::Value(k),
                                                      dataset::Value(row(random))};
                const std::vector<dataset::Value> in{dataset::Value(k),
                                                     dataset::Value(row(random))};
                Status s = c->begin();
                if (s.ok()) {
                    s = c->execute("UPDATE " + a + " SET amount = amount - ? WHERE id = ?", out);
                }
                if (s.ok()) {
                    s = c->execute("UPDATE " + b + " SET amount = amount + ? WHERE id = ?", in);
                }
                if (s.ok()) s = c->commit();
                if (!s.ok()) {
                    std::lock_guard lock(errorMutex);
                    if (writerError.ok()) writerError = s;
                    writerFailed = true;
                    return;
                }
                ++commits;
            }
        });
    }
    // The transfers are under way before the backup starts.
    while (commits < 100 && !writerFailed) std::this_thread::yield();

    Events events;
    std::uint64_t atFirstTable = 0;
    events.onStart = [&](const std::string&) {
        if (atFirstTable == 0) atFirstTable = commits;
    };
    auto outcome = BackupDatabase(job("sets", 2), othersTables(), clock_, events);
    const std::uint64_t atEnd = commits;
    stop = true;
    for (std::thread& w : writers) w.join();
    ASSERT_TRUE(writerError.ok()) << writerError.message();
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    EXPECT_TRUE(outcome->warnings.empty()) << outcome->warnings.front();
    // Both tables were read at once, and written to while they were.
    ASSERT_EQ(events.seen.size(), 4u);
    EXPECT_TRUE(events.seen[0].starts_with("start") && events.seen[1].starts_with("start"))
        << events.seen[1];
    EXPECT_EQ(events.indexes, (std::vector<int>{0, 1}));
    EXPECT_EQ(events.percents, (std::vector<int>{0, 100}));
    EXPECT_GT(atEnd, atFirstTable);

    const std::int64_t total =
        SumOfSecondColumn(outcome->setFolder, a) + SumOfSecondColumn(outcome->setFolder, b);
    EXPECT_EQ(total, 2LL * kRows * 100);
    EXPECT_EQ(outcome->rows, 2u * kRows);
}

// Two readers write the set one reader writes: the same files, the same rows.
TEST_P(BackupReadersTest, TwoReadersWriteTheSetOneReaderWrites) {
    const std::string big = corvane::testing::UniqueTableName("big");
    const std::string mid = corvane::testing::UniqueTableName("mid");
    const std::string odd = corvane::testing::UniqueTableName("odd");
    const std::string none = corvane::testing::UniqueTableName("none");
    makeTable(big, 60000);
    makeTable(mid, 5000);
    makeTable(none, 0);
    made_.push_back(odd);
    exec({"CREATE TABLE " + odd + " (id INT PRIMARY KEY, name VARCHAR(20), born DATE)",
          "CREATE INDEX " + odd + "_by_name ON " + odd + " (name)",
          "INSERT INTO " + odd +
              " VALUES (1, 'tab\there', '1999-12-31'), (2, NULL, NULL), (3, '雪', '2024-02-29')"});
    const std::vector<std::string> others = othersTables();

    std::map<int, BackupOutcome> outcomes;
    for (int jobs : {1, 2}) {
        BackupJob j = job("sets" + std::to_string(jobs), jobs);
        j.withIndexes = true;
        RunObserver quiet;
        auto outcome = BackupDatabase(j, others, clock_, quiet);
        ASSERT_TRUE(outcome.ok()) << jobs << ": " << outcome.status().message();
        EXPECT_TRUE(outcome->warnings.empty()) << outcome->warnings.front();
        outcomes[jobs] = *outcome;
    }
    const std::string one = outcomes[1].setFolder, two = outcomes[2].setFolder;
    EXPECT_EQ(FilesIn(one), FilesIn(two));
    EXPECT_EQ(outcomes[1].tables, 4);
    EXPECT_EQ(outcomes[2].tables, 4);
    EXPECT_EQ(outcomes[1].rows, outcomes[2].rows);
    EXPECT_EQ(outcomes[2].rows, 65003u);
    for (const std::string& t : {big, mid, odd, none}) {
        EXPECT_EQ(RowsInSet(one, t), RowsInSet(two, t)) << t;
    }
    EXPECT_EQ(RowsInSet(two, odd).size(), 3u);
    EXPECT_TRUE(fs::exists(two + odd + ".Idx"));
    for (const auto& [jobs, outcome] : outcomes) {
        auto d = ReadSetDescription(outcome.setFolder, "Db");
        ASSERT_TRUE(d.ok()) << d.status().message();
        EXPECT_EQ(d->files, 4);
    }

    // Packed into one archive, the set holds every reader's files.
    BackupJob packed = job("packed", 2);
    packed.withIndexes = true;
    packed.oneArchive = true;
    packed.archiverPath = CORVANE_RAR_PATH;
    RunObserver quiet;
    auto outcome = BackupDatabase(packed, others, clock_, quiet);
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    EXPECT_EQ(FilesIn(outcome->setFolder),
              (std::vector<std::string>{"Db.manifest", "Db.rar", "Db_Info.Ini"}));
    const std::string out = dir_.file("unpacked");
    auto r = util::RunCapturingOutput(CORVANE_RAR_PATH,
                                      {"e", "-o+", outcome->setFolder + "Db.rar", out});
    ASSERT_TRUE(r.succeeded()) << r.output;
    std::vector<std::string> expected;
    for (const std::string& name : FilesIn(one)) {
        if (name != "Db.manifest" && name != "Db_Info.Ini") expected.push_back(name);
    }
    EXPECT_EQ(FilesIn(out), expected);
    for (const std::string& t : {big, mid, odd, none}) {
        EXPECT_EQ(RowsInSet(out + "/", t), RowsInSet(one, t)) << t;
    }
}

// A table dropped while the others are read, or a stop, ends every reader:
// the run fails with that cause, and the set of the same minute that was
// already in the folder stays as it was.
TEST_P(BackupReadersTest, AFailureOrAStopEndsEveryReaderAndKeepsTheLastSet) {
    const std::string big = corvane::testing::UniqueTableName("big");
    const std::string mid = corvane::testing::UniqueTableName("mid");
    const std::string gone = corvane::testing::UniqueTableName("gone");
    makeTable(big, 150000);
    makeTable(mid, 120000);
    makeTable(gone, 10);
    const std::vector<std::string> others = othersTables();
    BackupJob j = job("sets", 2);
    j.autoDir = true;
    RunObserver quiet;
    auto good = BackupDatabase(j, others, clock_, quiet);
    ASSERT_TRUE(good.ok()) << good.status().message();
    const std::vector<std::string> before = FilesIn(good->setFolder);

    struct Case {
        const char* what;
        bool drop;              // the smallest table goes as it starts
        std::size_t stopAfter;  // the observer asks to stop once this many events were seen
        std::string cause;      // in the run's error
    };
    const Case cases[] = {
        {"dropped", true, 0, gone},
        {"stopped", false, 1, "stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dropper = db::OpenConnection(*params_);
        ASSERT_TRUE(dropper.ok()) << dropper.status().message();
        // Should a reader hold the table, the drop gives up instead of waiting for it.
        if (!pg()) {
            ASSERT_TRUE((*dropper)->execute("SET SESSION lock_wait_timeout = 10").ok());
        }
        Status dropped = Status::Failed("not dropped");
        Events events;
        events.stopAfter = c.stopAfter;
        if (c.drop) {
            events.onStart = [&](const std::string& table) {
                if (table == gone) dropped = (*dropper)->execute("DROP TABLE " + gone);
            };
        }
        auto outcome = BackupDatabase(j, others, clock_, events);
        ASSERT_FALSE(outcome.ok());
        if (c.drop) {
            ASSERT_TRUE(dropped.ok()) << dropped.message();
            // The big tables started first and were still being read.
            EXPECT_EQ(events.seen.front(), "start " + big);
        }
        const std::string& message = outcome.status().message();
        EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        if (c.drop) {
            EXPECT_EQ(message.find("stopped"), std::string::npos) << message;
        }
        EXPECT_EQ(FilesIn(j.folder),
                  std::vector<std::string>{fs::path(good->setFolder).parent_path().filename()});
        EXPECT_EQ(FilesIn(good->setFolder), before);
        EXPECT_TRUE(ReadSetDescription(good->setFolder, "Db").ok());
        EXPECT_EQ(RowsInSet(good->setFolder, gone).size(), 10u);
    }
}

}  // namespace
}  // namespace corvane::engine
