/*
 * Tests RunEngine and RunBackupJob against a real SQLite database reached through the alias shop.
 * The fixture writes an alias file for shop and points the default alias session at it until
 * teardown. It also creates the items table and a data folder for the job table and the activity
 * log. Each test posts backup or restore rows to a JobTable and runs them through a RunEngine that
 * shares the table, log, messages, fake clock, a counting power switch and an observer. It then
 * checks the log lines, the LASTBACK text, the set folders on disk and the power-off count.
 */
#include "engine/run_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "../db/db_test_support.h"
#include "../jobs/fake_clock.h"
#include "db/alias_params.h"
#include "engine/backup_set.h"
#include "i18n/message_defaults.h"
#include "test_support.h"

namespace corvane::engine {
namespace {

using corvane::testing::FakeClock;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Entry i of the log's kept entries (negative: from the end).
std::string MessageAt(jobs::ActivityLog& log, int i) {
    // A failed or empty entry list gives readable text, so a failing EXPECT prints it instead of
    // indexing out of range.
    auto entries = log.entries();
    if (!entries.ok() || entries->empty())
        return "(no entries: " + entries.status().message() + ")";
    const int n = static_cast<int>(entries->size());
    // A negative index counts from the end: with 5 entries, -1 is entry 4 and -3 is entry 2; any
    // index outside 0..n-1 gives a placeholder.
    const int at = i < 0 ? n + i : i;
    return at >= 0 && at < n ? (*entries)[static_cast<std::size_t>(at)].text : "(no such entry)";
}

// No room left on the disk: every write that would grow a file fails.
class FullDisk final : public util::FileOps {
public:
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
        struct stat st {};
        // Only a write ending past the current size fails. On a 100-byte file, 10 bytes at offset
        // 95 end at 105 and fail with ENOSPC, while the same bytes at offset 80 go to the normal
        // write; a failed fstat also lets the write through.
        if (::fstat(fd, &st) == 0 && offset + static_cast<off_t>(size) > st.st_size) {
            errno = ENOSPC;
            return -1;
        }
        return util::FileOps::pwrite(fd, data, size, offset);
    }
};

class CountingSwitch final : public PowerSwitch {
public:
    // Counts power-off requests and reports success, so a job with AUTOSHUT set turns nothing off
    // in a test.
    Status powerOff() override {
        ++calls;
        return Status::Ok();
    }
    int calls = 0;
};

class RunEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The alias file names shop as a SQLite database inside the temporary folder, and the next
        // line makes the default alias session read that file.
        WriteWholeFile(dir_.file("aliases.ini"),
                       "[shop]\nDRIVER=SQLITE\nPATH=" + dir_.file("shop.db") + "\n");
        db::AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
        auto c = db::OpenConnection(corvane::testing::SqliteTestParams(dir_.file("shop.db")));
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE((*c)->execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)").ok());
        std::filesystem::create_directories(dir_.file("data"));
    }
    // Clears the default session's alias file so no later test reads this test's temporary file.
    void TearDown() override { db::AliasSession::Default().setAliasFile({}); }

    // A daily backup job of `alias` into the sets folder; its row number.
    int addJob(jobs::JobTable& table, const std::string& alias, bool autoShut) {
        table.newBackupJob();
        EXPECT_TRUE(table.setField("DBNAME", dataset::Value(alias)).ok());
        EXPECT_TRUE(table.setField("PATH", dataset::Value(dir_.file("sets"))).ok());
        // The 3-day retention gives a set written on 2024-03-07 a void date of 2024-03-10.
        EXPECT_TRUE(table.setField("RECVOID", dataset::Value(std::string("3天"))).ok());
        EXPECT_TRUE(table.setField("AUTOSHUT", dataset::Value(autoShut)).ok());
        EXPECT_TRUE(table.post().ok());
        // Rows are numbered from 1 and the posted job is the last row, so the row count is its
        // number; the first job is row 1, as the alert test expects.
        return table.rowCount();
    }

    TempDir dir_;
    // Points XDG_CONFIG_HOME into the temporary folder so any configuration the run reads or
    // writes stays there.
    const ScopedEnv config_{"XDG_CONFIG_HOME", dir_.file("config")};
    // 21:05 on 2024-03-07 is the time every LASTBACK text shows unless a test moves the clock.
    FakeClock clock_{QDateTime(QDate(2024, 3, 7), QTime(21, 5, 0))};
    jobs::HeadlessPrompts prompts_;
    i18n::TMemos messages_ = i18n::MainFormMessages();
    CountingSwitch power_;
    // A plain RunObserver for tests that do not watch progress.
    RunObserver quiet_;
};

TEST_F(RunEngineTest, ABackupLogsRecordsAndDeletesExpiredSets) {
    jobs::ActivityLog log(dir_.file("data"), clock_);
    jobs::JobTable table(dir_.file("data"), clock_, prompts_, messages_);
    const int row = addJob(table, "shop", /*autoShut=*/true);
    RunEngine engine(table, log, messages_, clock_, power_, quiet_);

    engine.runBackup(row);
    ASSERT_TRUE(engine.lastRunOk());
    const std::string first = engine.lastSetFolder();
    EXPECT_TRUE(ReadSetDescription(first, "shop").ok());
    EXPECT_EQ(MessageAt(log, 0), "shop 開始備份");
    EXPECT_EQ(MessageAt(log, 1).rfind("shop 備份完成 時間 0分", 0), 0u) << MessageAt(log, 1);
    // LASTBACK holds the outcome text and the fake clock's time to the minute.
    EXPECT_EQ(table.text(row, "LASTBACK"), "備份完成 2024-03-07 21:05");
    // This job has AUTOSHUT set, so a good run asks the switch once.
    EXPECT_EQ(power_.calls, 1);
    EXPECT_FALSE(engine.running());

    // Five days on, the first set has expired; the new one is written, then the old goes.
    clock_.set(QDateTime(QDate(2024, 3, 12), QTime(21, 5, 0)));
    engine.runBackup(row);
    ASSERT_TRUE(engine.lastRunOk());
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(engine.lastSetFolder()));
}

// As the scheduler starts it: the database work on a thread of its own,
// the caller's loop free meanwhile, the result stored back on the caller's
// thread before it hears of the end.
TEST_F(RunEngineTest, AStartedRunWorksOnItsOwnThreadAndEndsOnTheCallers) {
    jobs::ActivityLog log(dir_.file("data"), clock_);
    jobs::JobTable table(dir_.file("data"), clock_, prompts_, messages_);
    const int row = addJob(table, "shop", /*autoShut=*/true);
    // tableStarted is called during the database work; the observer notes whether that happens on
    // a thread other than the test's.
    struct ThreadOf final : RunObserver {
        std::atomic<bool> elsewhere = false;
        std::thread::id caller = std::this_thread::get_id();
        void tableStarted(const std::string&, int, int) override {
            elsewhere = std::this_thread::get_id() != caller;
        }
    } observer;
    RunEngine engine(table, log, messages_, clock_, power_, observer);

    bool ended = false;
    std::string lastBackAtEnd;
    QEventLoop loop;
    // The end callback must already see LASTBACK written, and it quits the loop, the only way
    // loop.exec() returns before the guard timer.
    engine.start(row, jobs::JobKind::kBackup, [&] {
        ended = true;
        EXPECT_EQ(std::this_thread::get_id(), observer.caller);
        lastBackAtEnd = table.text(row, "LASTBACK");
        loop.quit();
    });
    // start returns at once, with the run still going and not yet ended.
    EXPECT_TRUE(engine.running());
    EXPECT_FALSE(ended);
    // Caps the wait at 60 seconds so a run that never ends fails the test instead of hanging it.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(observer.elsewhere);
    EXPECT_FALSE(engine.running());
    EXPECT_TRUE(engine.lastRunOk());
    EXPECT_EQ(lastBackAtEnd, "備份完成 2024-03-07 21:05");
    EXPECT_EQ(MessageAt(log, 0), "shop 開始備份");
    EXPECT_EQ(power_.calls, 1);
    EXPECT_TRUE(ReadSetDescription(engine.lastSetFolder(), "shop").ok());
}

// The alert program hears of each run in its environment; what it says and
// how it ended go into the log.
TEST_F(RunEngineTest, TheAlertProgramHearsOfEveryRun) {
    jobs::ActivityLog log(dir_.file("data"), clock_);
    jobs::JobTable table(dir_.file("data"), clock_, prompts_, messages_);
    const int good = addJob(table, "shop", /*autoShut=*/false);
    const int bad = addJob(table, "nowhere", /*autoShut=*/false);
    const std::string program = dir_.file("alert.sh");
    // The script echoes the variables it is given as three lines and exits with status 3 for any
    // result other than ok.
    WriteWholeFile(program,
                   "#!/bin/sh\n"
                   "echo \"$CORVANE_KIND $CORVANE_RESULT $CORVANE_ALIAS row $CORVANE_JOB_ROW id "
                   "$CORVANE_JOB_ID\"\n"
                   "echo \"set $CORVANE_SET_FOLDER\"\n"
                   "echo \"line $CORVANE_LOG_LINE; $CORVANE_LASTBACK\"\n"
                   "[ \"$CORVANE_RESULT\" = ok ] || exit 3\n");
    // The script must be executable before the engine can start it.
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    RunEngine engine(table, log, messages_, clock_, power_, quiet_);
    engine.setTools({.alertProgram = program});

    engine.runBackup(good);
    ASSERT_TRUE(engine.lastRunOk());
    // Each output line of the program becomes a log entry prefixed with "alert: " after the run's
    // own lines, so the good run's three lines are the last three entries.
    EXPECT_EQ(MessageAt(log, -3), "alert: backup ok shop row 1 id " + table.idOf(good));
    EXPECT_EQ(MessageAt(log, -2), "alert: set " + engine.lastSetFolder());
    EXPECT_EQ(MessageAt(log, -1).rfind("alert: line shop 備份完成 時間 ", 0), 0u)
        << MessageAt(log, -1);
    EXPECT_NE(MessageAt(log, -1).find("; 備份完成 2024-03-07 21:05"), std::string::npos);

    engine.runBackup(bad);
    ASSERT_FALSE(engine.lastRunOk());
    // After the failed run, a line with the program's exit status follows its three output lines,
    // so its first line is fourth from the end.
    EXPECT_EQ(MessageAt(log, -4), "alert: backup failed nowhere row 2 id " + table.idOf(bad));
    EXPECT_EQ(MessageAt(log, -1), "alert: " + program + " ended with status 3");

    // When the program cannot be run, the last log line still names it.
    engine.setTools({.alertProgram = dir_.file("no-such-program")});
    engine.runBackup(good);
    EXPECT_NE(MessageAt(log, -1).find("no-such-program"), std::string::npos) << MessageAt(log, -1);
}

TEST_F(RunEngineTest, ALogThatCannotBeWrittenReachesTheRunsCaller) {
    {
        jobs::ActivityLog before(dir_.file("data"), clock_);
        // The log gets a line with normal file operations before the disk fills, so its file
        // already has data when FullDisk stops it growing.
        ASSERT_TRUE(before.write("before the disk filled").ok());
    }
    FullDisk full;
    jobs::ActivityLog log(dir_.file("data"), clock_, full);
    jobs::JobTable table(dir_.file("data"), clock_, prompts_, messages_);
    const int row = addJob(table, "shop", false);
    RunEngine engine(table, log, messages_, clock_, power_, quiet_);

    engine.runBackup(row);
    EXPECT_TRUE(engine.lastRunOk());  // the backup itself is whole
    // The log failure surfaces as lastLogError with the ENOSPC text while lastRunOk stays true.
    EXPECT_EQ(engine.lastLogError().code(), StatusCode::kIoError);
    EXPECT_NE(engine.lastLogError().message().find("No space left on device"), std::string::npos)
        << engine.lastLogError().message();

    // With room again the next run's lines and the held ones are written.
    jobs::ActivityLog roomy(dir_.file("data"), clock_);
    // A new engine on a log with normal file operations; an ok lastLogError shows its lines could
    // be written.
    RunEngine again(table, roomy, messages_, clock_, power_, quiet_);
    again.runBackup(row);
    EXPECT_TRUE(again.lastLogError().ok()) << again.lastLogError().message();
}

TEST_F(RunEngineTest, AFailedBackupSaysSoAndKeepsTheLastGoodSet) {
    jobs::ActivityLog log(dir_.file("data"), clock_);
    jobs::JobTable table(dir_.file("data"), clock_, prompts_, messages_);
    const int good = addJob(table, "shop", false);
    RunEngine engine(table, log, messages_, clock_, power_, quiet_);
    engine.runBackup(good);
    ASSERT_TRUE(engine.lastRunOk());
    const std::string kept = engine.lastSetFolder();

    // The database goes away; a month later the run fails and the old set stays.
    std::filesystem::remove(dir_.file("shop.db"));
    // The alias now names PostgreSQL on a loopback port with nothing listening, so connecting
    // fails.
    WriteWholeFile(dir_.file("aliases.ini"),
                   "[shop]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=" +
                       std::to_string(corvane::testing::ClosedLoopbackPort()) + "\n");
    // A month on, the kept set is long past its 3-day retention, yet after the failed run it must
    // still exist.
    clock_.set(QDateTime(QDate(2024, 4, 7), QTime(21, 5, 0)));
    engine.runBackup(good);
    EXPECT_FALSE(engine.lastRunOk());
    // A failed run still writes LASTBACK, with the failure text and the run's time.
    EXPECT_EQ(table.text(good, "LASTBACK"), "未完成 2024-04-07 21:05");
    EXPECT_EQ(MessageAt(log, -1), "shop 未完成");
    EXPECT_TRUE(std::filesystem::exists(kept));
    // AUTOSHUT is off for this job, so no power-off is asked for.
    EXPECT_EQ(power_.calls, 0);
}

// The notice text follows the total bar in runs of several tables only; the
// one-off run (no job row) logs like a job's.
TEST_F(RunEngineTest, TheNoticeTextFollowsTheTablesDone) {
    struct Notices final : RunObserver {
        void noticeText(const std::string& text) override { seen.push_back(text); }
        std::vector<std::string> seen;
    };
    jobs::ActivityLog log(dir_.file("data"), clock_);
    // A job built directly, with no row in a job table. RunBackupJob runs it with a RunContext
    // holding the log, messages, clock and observer.
    BackupJob job;
    job.alias = "shop";
    job.folder = dir_.file("sets");
    job.types = "每日備份";
    std::filesystem::create_directories(job.folder);
    Notices one;
    RunContext context{log, messages_, clock_, one};
    ASSERT_TRUE(RunBackupJob(job, {}, context).ok);
    // With only the items table, the run sends no notice text.
    EXPECT_TRUE(one.seen.empty());

    auto c = db::OpenConnection(corvane::testing::SqliteTestParams(dir_.file("shop.db")));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->execute("CREATE TABLE more (x INT)").ok());
    // Two more tables make three, so the next run sends notice text.
    ASSERT_TRUE((*c)->execute("CREATE TABLE most (x INT)").ok());
    Notices three;
    RunContext context3{log, messages_, clock_, three};
    const BackupRunResult result = RunBackupJob(job, {}, context3);
    ASSERT_TRUE(result.ok);
    // Three notices, the total bar going from 0 to 50 to 100 percent.
    EXPECT_EQ(three.seen, (std::vector<std::string>{"正在備份 shop  (0%)", "正在備份 shop  (50%)",
                                                    "正在備份 shop  (100%)"}));
    // The result carries the LASTBACK text even though there is no job row to write it to.
    EXPECT_EQ(result.lastBack, "備份完成 2024-03-07 21:05");
    EXPECT_EQ(MessageAt(log, -1).rfind("shop 備份完成 時間 ", 0), 0u);
}

// A restore job loads the set named by its PATH; a table it cannot load is
// named in the log, the others are restored, and the run counts as failed.
TEST_F(RunEngineTest, ARestoreJobLoadsTheSetAndNamesWhatItCouldNot) {
    jobs::ActivityLog log(dir_.file("data"), clock_);
    jobs::JobTable table(dir_.file("data"), clock_, prompts_, messages_);
    auto c = db::OpenConnection(corvane::testing::SqliteTestParams(dir_.file("shop.db")));
    ASSERT_TRUE(c.ok());
    // A single row, "tea", which the set written next holds.
    ASSERT_TRUE((*c)->execute("INSERT INTO items VALUES (1, 'tea')").ok());
    const int backup = addJob(table, "shop", false);
    RunEngine engine(table, log, messages_, clock_, power_, quiet_);
    engine.runBackup(backup);
    ASSERT_TRUE(engine.lastRunOk());

    table.newRestoreJob();
    ASSERT_TRUE(table.setField("DBNAME", dataset::Value(std::string("shop"))).ok());
    // The restore job's PATH names the set folder just written.
    ASSERT_TRUE(table.setField("PATH", dataset::Value(engine.lastSetFolder())).ok());
    ASSERT_TRUE(table.post().ok());
    const int restore = table.rowCount();
    // Emptying the table means one row after the restore shows the set was loaded.
    ASSERT_TRUE((*c)->execute("DELETE FROM items").ok());
    engine.runRestore(restore);
    EXPECT_TRUE(engine.lastRunOk());
    EXPECT_EQ(table.text(restore, "LASTBACK"), "回存完成 2024-03-07 21:05");
    EXPECT_EQ(MessageAt(log, -2), "shop 開始回存");
    EXPECT_EQ(MessageAt(log, -1).rfind("shop 回存完成 時間 ", 0), 0u);
    corvane::testing::CollectRows rows;
    ASSERT_TRUE((*c)->query("SELECT * FROM items", rows).ok());
    EXPECT_EQ(rows.rows.size(), 1u);

    // A check the saved rows break: the table is named and keeps its rows.
    ASSERT_TRUE((*c)->execute("DROP TABLE items").ok());
    // The recreated table rejects the name "tea" that the set holds and starts with its own row,
    // "x".
    ASSERT_TRUE((*c)->execute("CREATE TABLE items (id INT, name TEXT CHECK (name <> 'tea'))").ok());
    ASSERT_TRUE((*c)->execute("INSERT INTO items VALUES (1, 'x')").ok());
    engine.runRestore(restore);
    EXPECT_FALSE(engine.lastRunOk());
    EXPECT_EQ(table.text(restore, "LASTBACK"), "未完成 2024-03-07 21:05");
    // The log names the table, then gives a line beginning with the row count of the failed load,
    // then marks the job unfinished.
    EXPECT_EQ(MessageAt(log, -3), "items無法回存");
    EXPECT_EQ(MessageAt(log, -2).rfind("1 rows of ", 0), 0u) << MessageAt(log, -2);
    EXPECT_EQ(MessageAt(log, -1), "shop 未完成");
    rows.rows.clear();
    ASSERT_TRUE((*c)->query("SELECT name FROM items", rows).ok());
    ASSERT_EQ(rows.rows.size(), 1u);
    // The row from before the restore is the only one, so the failed load left nothing behind.
    EXPECT_EQ(rows.rows[0][0].toText(), "x");
}

}  // namespace
}  // namespace corvane::engine
