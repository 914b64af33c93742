#include "jobs/scheduler.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <vector>

#include "fake_clock.h"

namespace corvane::jobs {
namespace {

using corvane::testing::FakeClock;

using enum ScheduleKind;

JobSnapshotRow Job(ScheduleKind schedule, int hour, int minute, std::string week = "",
                   std::string dy = "", JobKind kind = JobKind::kBackup) {
    return JobSnapshotRow{hour * 60 + minute, schedule, std::move(week), std::move(dy), kind};
}

// Test times are UTC: no daylight-saving day changes a test's length, and
// stepping a day second by second stays fast.
QDateTime At(const QDate& date, const QTime& time) {
    return QDateTime(date, time, Qt::UTC);
}
QDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return At(QDate(y, mo, d), QTime(h, mi, s));
}

// An engine that records its runs. `during` is what a run does while the
// running flag is up (move the clock, turn the event loop, post the table).
class RecordingEngine final : public JobEngine {
public:
    struct Run {
        int row;
        bool backup;
        QDateTime start;
        QDateTime end;
    };

    explicit RecordingEngine(FakeClock& clock) : clock_(clock) {}

    void runBackup(int row) override { run(row, true); }
    void runRestore(int row) override { run(row, false); }
    // With onAThread, a started run goes on until finish() (as the real
    // engine's does on its thread, the scheduler's loop turning meanwhile).
    void start(int row, JobKind kind, std::function<void()> ended) override {
        if (!onAThread) return JobEngine::start(row, kind, std::move(ended));
        if (running_) ++nestedRuns;
        running_ = true;
        current_ = {row, kind == JobKind::kBackup, clock_.now(), {}};
        ended_ = std::move(ended);
    }
    void finish() {
        ASSERT_TRUE(running_);
        current_.end = clock_.now();
        runs.push_back(current_);
        running_ = false;
        auto ended = std::move(ended_);
        if (ended) ended();
    }
    bool running() const override { return running_ || busy; }

    std::function<void(int row)> during;
    bool onAThread = false;
    bool busy = false;  // a run going on elsewhere (a run-now button)
    std::vector<Run> runs;
    int nestedRuns = 0;

private:
    void run(int row, bool backup) {
        if (running_) ++nestedRuns;
        running_ = true;
        const QDateTime start = clock_.now();
        if (during) during(row);
        runs.push_back({row, backup, start, clock_.now()});
        running_ = false;
    }

    FakeClock& clock_;
    bool running_ = false;
    Run current_;
    std::function<void()> ended_;
};

// The event loop in virtual time, one second per step: the hold-off and scan
// timers fire every second, the dispatch timer 2 s after its previous tick
// returned (a run inside it moves the clock on).
class Loop {
public:
    Loop(Scheduler& s, FakeClock& clock) : s_(s), clock_(clock), nextDispatch_(clock.now()) {}

    void runUntil(const QDateTime& end, const std::function<void()>& eachSecond = {}) {
        while (clock_.now() < end) {
            if (eachSecond) eachSecond();
            s_.holdOffTick();
            s_.scanTick();
            if (clock_.now() >= nextDispatch_) {
                s_.dispatchTick();
                nextDispatch_ = clock_.now().addSecs(2);
            }
            clock_.advanceSeconds(1);
        }
    }

private:
    Scheduler& s_;
    FakeClock& clock_;
    QDateTime nextDispatch_;
};

TEST(IsDue, FollowsEachKindsRule) {
    const std::vector<std::string> weekdays = {"日", "一", "二", "三", "四", "五", "六"};
    struct Case {
        const char* what;
        JobSnapshotRow row;
        QDateTime now;
        bool due;
    };
    const Case cases[] = {
        {"daily at its minute", Job(kDaily, 8, 30), At(2024, 5, 6, 8, 30, 2), true},
        {"daily a minute late", Job(kDaily, 8, 30), At(2024, 5, 6, 8, 31, 0), false},
        {"no TM", {std::nullopt, kDaily, "", "", JobKind::kBackup}, At(2024, 5, 6, 0, 0), false},
        {"weekly 日 on a Sunday", Job(kWeekly, 9, 0, "日"), At(2024, 3, 3, 9, 0), true},
        {"weekly 日 on a Monday", Job(kWeekly, 9, 0, "日"), At(2024, 3, 4, 9, 0), false},
        {"weekly 六 on a Saturday", Job(kWeekly, 9, 0, "六"), At(2024, 3, 2, 9, 0), true},
        {"weekly text not in the list", Job(kWeekly, 9, 0, "Sun"), At(2024, 3, 3, 9, 0), false},
        {"monthly 15th", Job(kMonthly, 7, 0, "", "15"), At(2024, 6, 15, 7, 0), true},
        {"monthly 15th on the 16th", Job(kMonthly, 7, 0, "", "15"), At(2024, 6, 16, 7, 0), false},
        {"month end, 28 Feb common", Job(kMonthly, 7, 0, "", "月底"), At(2023, 2, 28, 7, 0), true},
        {"month end, 28 Feb leap", Job(kMonthly, 7, 0, "", "月底"), At(2024, 2, 28, 7, 0), false},
        {"month end, 29 Feb leap", Job(kMonthly, 7, 0, "", "月底"), At(2024, 2, 29, 7, 0), true},
        {"month end, 30 Apr", Job(kMonthly, 7, 0, "", "月底"), At(2024, 4, 30, 7, 0), true},
        {"month end, 30 May", Job(kMonthly, 7, 0, "", "月底"), At(2024, 5, 30, 7, 0), false},
        {"empty DY is month end", Job(kMonthly, 7, 0, "", ""), At(2024, 5, 31, 7, 0), true},
        {"31 on 30 Apr", Job(kMonthly, 7, 0, "", "31"), At(2024, 4, 30, 7, 0), false},
        {"29 on 28 Feb common", Job(kMonthly, 7, 0, "", "29"), At(2023, 2, 28, 7, 0), false},
        {"at start, armed", Job(kAtStart, 10, 3), At(2024, 5, 6, 10, 3), true},
        {"at start, 00:00 has run", Job(kAtStart, 0, 0), At(2024, 5, 6, 0, 0), false},
        {"immediate", Job(kImmediate, 8, 30), At(2024, 5, 6, 8, 30), false},
        {"unknown kind", Job(ScheduleKindFromStored(7), 8, 30), At(2024, 5, 6, 8, 30), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsDue(c.row, c.now, weekdays), c.due) << c.what;
    }
}

TEST(Scheduler, WholeDaysRunEachDueJobOnceInItsMinute) {
    const JobSnapshot jobs = {
        Job(kDaily, 8, 30),                               // 1
        Job(kWeekly, 9, 0, "日", "", JobKind::kRestore),  // 2
        Job(kMonthly, 23, 59, "", "月底"),                // 3
        Job(kMonthly, 0, 0, "", "31"),                    // 4: at midnight of the 31st
        Job(kMonthly, 12, 0, "", "29"),                   // 5
        Job(kImmediate, 8, 30),                           // 6
        Job(kAtStart, 0, 0),                              // 7: has already run
        Job(kWeekly, 9, 0, "Sun"),                        // 8
        Job(ScheduleKindFromStored(9), 8, 30),            // 9
    };
    struct Day {
        QDate date;
        std::vector<std::pair<int, QTime>> runs;  // row and its minute, in order
    };
    const Day days[] = {
        {QDate(2023, 2, 28), {{1, QTime(8, 30)}, {3, QTime(23, 59)}}},
        {QDate(2024, 2, 28), {{1, QTime(8, 30)}}},
        {QDate(2024, 2, 29), {{1, QTime(8, 30)}, {5, QTime(12, 0)}, {3, QTime(23, 59)}}},
        {QDate(2024, 3, 31),  // a Sunday and a 31st
         {{4, QTime(0, 0)}, {1, QTime(8, 30)}, {2, QTime(9, 0)}, {3, QTime(23, 59)}}},
        {QDate(2024, 4, 29), {{1, QTime(8, 30)}, {5, QTime(12, 0)}}},
        {QDate(2024, 4, 30), {{1, QTime(8, 30)}, {3, QTime(23, 59)}}},
    };
    for (const Day& day : days) {
        FakeClock clock(At(day.date, QTime(0, 0)));
        RecordingEngine engine(clock);
        Scheduler s(engine, clock);
        s.setSnapshot(jobs);
        Loop(s, clock).runUntil(At(day.date.addDays(1), QTime(0, 0)));

        std::vector<std::pair<int, QTime>> got;
        for (const auto& r : engine.runs) {
            got.emplace_back(r.row, QTime(r.start.time().hour(), r.start.time().minute()));
            EXPECT_EQ(r.backup, r.row != 2) << day.date.toString().toStdString();
        }
        EXPECT_EQ(got, day.runs) << day.date.toString(Qt::ISODate).toStdString();
        EXPECT_TRUE(s.pending().empty());
    }
}

TEST(Scheduler, TwoJobsInOneMinuteRunOlderFirstOneDispatchTickApart) {
    FakeClock clock(At(2024, 5, 6, 8, 29, 50));
    RecordingEngine engine(clock);
    engine.during = [&](int) { clock.advanceSeconds(10); };
    Scheduler s(engine, clock);
    s.setSnapshot({Job(kDaily, 8, 30), Job(kDaily, 8, 30, "", "", JobKind::kRestore)});

    Loop(s, clock).runUntil(At(2024, 5, 6, 8, 32));

    ASSERT_EQ(engine.runs.size(), 2u);
    EXPECT_EQ(engine.runs[0].row, 1);
    EXPECT_TRUE(engine.runs[0].backup);
    EXPECT_EQ(engine.runs[1].row, 2);
    EXPECT_FALSE(engine.runs[1].backup);
    // Nothing starts inside the 5 s hold-off after the scan at 08:30:00.
    EXPECT_GE(engine.runs[0].start, At(2024, 5, 6, 8, 30, 5));
    EXPECT_GE(engine.runs[1].start, engine.runs[0].end.addSecs(2));
}

// A long run of job 1 from 08:29 to past 08:31. On the engine's thread, the
// scan goes on meanwhile and the jobs that fall due run after it, in order.
// A run that blocks the loop (as runs did on the scheduler's thread) loses
// them, and the next scan says which.
TEST(Scheduler, JobsDueDuringALongRunRunAfterItOrAreReportedMissed) {
    for (bool onAThread : {true, false}) {
        SCOPED_TRACE(onAThread ? "run on a thread" : "loop blocked");
        FakeClock clock(At(2024, 5, 6, 8, 28, 50));
        RecordingEngine engine(clock);
        engine.onAThread = onAThread;
        Scheduler s(engine, clock);
        s.setSnapshot({Job(kDaily, 8, 29), Job(kDaily, 8, 30),
                       Job(kDaily, 8, 31, "", "", JobKind::kRestore)});
        std::vector<MissedMinutes> missed;
        s.setOnMissed([&](const MissedMinutes& m) { missed.push_back(m); });
        engine.during = [&](int row) {
            if (row == 1) clock.advanceSeconds(150);
        };
        QDateTime firstStarted;
        Loop(s, clock).runUntil(At(2024, 5, 6, 8, 36), [&] {
            if (!onAThread || !engine.running()) return;
            if (!firstStarted.isValid()) firstStarted = clock.now();
            // Job 1 takes 150 s, the others 10 s.
            const int length = engine.runs.empty() ? 150 : 10;
            if (firstStarted.secsTo(clock.now()) >= length) {
                engine.finish();
                firstStarted = QDateTime();
            }
        });

        EXPECT_EQ(engine.nestedRuns, 0);
        std::vector<int> rows;
        for (const auto& r : engine.runs) rows.push_back(r.row);
        if (onAThread) {
            ASSERT_EQ(rows, (std::vector<int>{1, 2, 3}));
            EXPECT_FALSE(engine.runs[2].backup);
            EXPECT_GE(engine.runs[1].start, engine.runs[0].end.addSecs(2));
            EXPECT_GE(engine.runs[2].start, engine.runs[1].end.addSecs(2));
            EXPECT_TRUE(missed.empty());
        } else {
            EXPECT_EQ(rows, std::vector<int>{1});
            ASSERT_EQ(missed.size(), 1u);
            EXPECT_EQ(missed[0].from, At(2024, 5, 6, 8, 30));
            EXPECT_EQ(missed[0].to, At(2024, 5, 6, 8, 31));
            EXPECT_EQ(missed[0].jobs, (std::vector<std::pair<int, QDateTime>>{
                                          {2, At(2024, 5, 6, 8, 30)}, {3, At(2024, 5, 6, 8, 31)}}));
        }
    }
}

// A machine suspended overnight: the jobs due while it slept are named once,
// with the minute each was due; a gap with nothing due says nothing.
TEST(Scheduler, ASuspendedMachineHearsOfTheJobsItSlept) {
    FakeClock clock(At(2024, 5, 6, 22, 0, 0));
    RecordingEngine engine(clock);
    Scheduler s(engine, clock);
    s.setSnapshot({Job(kDaily, 23, 0), Job(kWeekly, 6, 0, "二"), Job(kImmediate, 1, 0),
                   Job(kMonthly, 12, 0, "", "7")});
    std::vector<MissedMinutes> missed;
    s.setOnMissed([&](const MissedMinutes& m) { missed.push_back(m); });
    Loop loop(s, clock);
    loop.runUntil(At(2024, 5, 6, 22, 0, 10));
    clock.advanceSeconds(5 * 60);  // a short sleep with nothing due
    loop.runUntil(At(2024, 5, 6, 22, 6, 10));
    EXPECT_TRUE(missed.empty());
    // Asleep from 22:06 to 08:00 on Tuesday the 7th.
    clock.set(At(2024, 5, 7, 8, 0, 0));
    loop.runUntil(At(2024, 5, 7, 8, 0, 10));
    ASSERT_EQ(missed.size(), 1u);
    EXPECT_EQ(missed[0].from, At(2024, 5, 6, 22, 7));
    EXPECT_EQ(missed[0].to, At(2024, 5, 7, 7, 59));
    EXPECT_EQ(missed[0].jobs, (std::vector<std::pair<int, QDateTime>>{{1, At(2024, 5, 6, 23, 0)},
                                                                      {2, At(2024, 5, 7, 6, 0)}}));
    EXPECT_TRUE(engine.runs.empty());  // no catching up
}

TEST(Scheduler, EditorOpenAcrossTheDueMinute) {
    struct Case {
        const char* what;
        QTime open;
        QTime save;  // invalid: closed without saving
        QTime close;
        bool runs;
    };
    const Case cases[] = {
        {"open across 08:30", QTime(8, 29, 30), QTime(), QTime(8, 31, 0), false},
        {"opened after the scan queued it", QTime(8, 30, 2), QTime(), QTime(8, 30, 20), true},
        {"saved after the scan queued it", QTime(8, 30, 2), QTime(8, 30, 4), QTime(8, 30, 5),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QDate today(2024, 5, 6);
        FakeClock clock(At(today, QTime(8, 0)));
        RecordingEngine engine(clock);
        Scheduler s(engine, clock);
        s.setSnapshot({Job(kDaily, 8, 30)});
        Loop(s, clock).runUntil(At(today.addDays(1), QTime(0, 0)), [&] {
            const QTime t = clock.now().time();
            if (t == c.open) s.setEditing(true);
            if (t == c.save) {
                s.tableChanged();
                EXPECT_TRUE(s.pending().empty());
            }
            if (t == c.close) s.setEditing(false);
        });
        EXPECT_EQ(engine.runs.size(), c.runs ? 1u : 0u);
    }
}

TEST(Scheduler, TableChangeKeepsTheQueueOnlyDuringARun) {
    FakeClock clock(At(2024, 5, 6, 8, 30, 1));
    RecordingEngine engine(clock);
    Scheduler s(engine, clock);
    s.setSnapshot({Job(kDaily, 8, 30), Job(kDaily, 8, 30)});
    s.scanTick();
    ASSERT_EQ(s.pending(), (std::deque<int>{1, 2}));

    // The run of job 1 posts the table; job 2 stays queued.
    for (int i = 0; i < 5; ++i) s.holdOffTick();
    engine.during = [&](int) { s.tableChanged(); };
    s.dispatchTick();
    ASSERT_EQ(engine.runs.size(), 1u);
    EXPECT_EQ(s.pending(), std::deque<int>{2});

    s.tableChanged();
    EXPECT_TRUE(s.pending().empty());

    // A run asked for from outside waits for its dispatch through a change.
    ASSERT_TRUE(s.enqueue(2));
    s.tableChanged();
    EXPECT_EQ(s.pending(), std::deque<int>{2});
}

TEST(Scheduler, QueuedJobsFollowTheirRowsWhenJobsComeAndGoDuringARun) {
    FakeClock clock(At(2024, 5, 6, 8, 30, 1));
    RecordingEngine engine(clock);
    engine.onAThread = true;
    Scheduler s(engine, clock);
    auto job = [](std::string id) {
        JobSnapshotRow r = Job(kDaily, 8, 30);
        r.id = std::move(id);
        return r;
    };
    s.setSnapshot({job("a"), job("b"), job("c"), job("d")});
    s.scanTick();
    for (int i = 0; i < 5; ++i) s.holdOffTick();
    s.dispatchTick();  // a runs; b, c, d wait
    ASSERT_EQ(s.pending(), (std::deque<int>{2, 3, 4}));
    ASSERT_TRUE(s.enqueue(2));  // b asked for again from outside

    // During the run b is removed (every later row moves up) and e is added.
    s.setSnapshot({job("a"), job("c"), job("d"), job("e")});
    s.tableChanged();
    EXPECT_EQ(s.pending(), (std::deque<int>{2, 3}));  // c, d: never e, never b's old row
    EXPECT_FALSE(s.enqueue(5));
    EXPECT_FALSE(s.enqueue(0));

    engine.finish();
    clock.set(clock.now().addSecs(3));
    s.dispatchTick();
    engine.finish();
    clock.set(clock.now().addSecs(3));
    s.dispatchTick();
    engine.finish();
    ASSERT_EQ(engine.runs.size(), 3u);
    EXPECT_EQ(engine.runs[1].row, 2);
    EXPECT_EQ(engine.runs[2].row, 3);
}

TEST(NextDue, FindsTheNextMinuteOfEachKind) {
    const std::vector<std::string> weekdays = {"日", "一", "二", "三", "四", "五", "六"};
    struct Case {
        const char* what;
        JobSnapshotRow row;
        QDateTime now;
        QDateTime next;  // invalid: never
    };
    const QDateTime never;
    const Case cases[] = {
        {"daily, later today", Job(kDaily, 8, 30), At(2024, 5, 6, 7, 0), At(2024, 5, 6, 8, 30)},
        {"daily, in its minute: tomorrow", Job(kDaily, 8, 30), At(2024, 5, 6, 8, 30, 1),
         At(2024, 5, 7, 8, 30)},
        {"weekly Saturday from a Monday", Job(kWeekly, 9, 0, "六"), At(2024, 3, 4, 10, 0),
         At(2024, 3, 9, 9, 0)},
        {"month end from 1 Feb of a leap year", Job(kMonthly, 7, 0, "", "月底"),
         At(2024, 2, 1, 0, 0), At(2024, 2, 29, 7, 0)},
        {"the 31st skips 30-day months", Job(kMonthly, 7, 0, "", "31"), At(2024, 4, 1, 0, 0),
         At(2024, 5, 31, 7, 0)},
        {"a day no month has", Job(kMonthly, 7, 0, "", "32"), At(2024, 4, 1, 0, 0), never},
        {"at start, armed", Job(kAtStart, 10, 3), At(2024, 5, 6, 10, 0), At(2024, 5, 6, 10, 3)},
        {"at start, has run", Job(kAtStart, 0, 0), At(2024, 5, 6, 10, 0), never},
        {"immediate", Job(kImmediate, 8, 30), At(2024, 5, 6, 7, 0), never},
        {"a restore job", Job(kDaily, 8, 30, "", "", JobKind::kRestore), At(2024, 5, 6, 7, 0),
         At(2024, 5, 6, 8, 30)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NextDue(c.row, c.now, weekdays), c.next) << c.what;
    }
}

TEST(Scheduler, NothingIsDispatchedWhileTheEngineRuns) {
    FakeClock clock(At(2024, 5, 6, 8, 30, 0));
    RecordingEngine engine(clock);
    Scheduler s(engine, clock);
    s.setSnapshot({Job(kDaily, 8, 30)});
    engine.busy = true;
    Loop loop(s, clock);
    loop.runUntil(At(2024, 5, 6, 8, 31));
    EXPECT_TRUE(engine.runs.empty());
    EXPECT_EQ(s.pending(), std::deque<int>{1});

    engine.busy = false;
    loop.runUntil(At(2024, 5, 6, 8, 31, 10));  // past the next scan's hold-off
    EXPECT_EQ(engine.runs.size(), 1u);
}

TEST(Scheduler, AtStartJobRunsOnceAtLoadTimePlusItsMinutes) {
    const QDateTime loaded = At(2024, 5, 6, 9, 58, 40);
    const QTime armed = loaded.addSecs(5 * 60).time();  // BMN 5, TM kept to the minute
    FakeClock clock(loaded);
    RecordingEngine engine(clock);
    Scheduler s(engine, clock);
    s.setSnapshot({Job(kAtStart, armed.hour(), armed.minute())});
    // The engine's post after the run disarms the job (TM 00:00).
    engine.during = [&](int row) {
        JobSnapshot rows = s.snapshot();
        rows[static_cast<std::size_t>(row) - 1].tmMinute = 0;
        s.setSnapshot(rows);
        s.tableChanged();
    };

    Loop(s, clock).runUntil(At(2024, 5, 7, 10, 10));

    ASSERT_EQ(engine.runs.size(), 1u);
    EXPECT_EQ(engine.runs[0].start.date(), QDate(2024, 5, 6));
    EXPECT_EQ(engine.runs[0].start.time().hour(), 10);
    EXPECT_EQ(engine.runs[0].start.time().minute(), 3);
}

TEST(Scheduler, WeekdayNamesComeFromTheMessageText) {
    FakeClock clock(At(2024, 3, 3, 9, 0, 0));  // a Sunday
    RecordingEngine engine(clock);
    Scheduler s(engine, clock);
    s.setWeekdays("Sun,Mon,Tue,Wed,Thu,Fri,Sat");
    s.setSnapshot({Job(kWeekly, 9, 0, "Sun"), Job(kWeekly, 9, 0, "日")});
    s.scanTick();
    EXPECT_EQ(s.pending(), std::deque<int>{1});
}

// The real timers: the clock runs at real speed from just before 08:30, so
// the run starts after the scan window and the 5 s hold-off, within ~8 s.
TEST(Scheduler, StartRunsTheTimers) {
    class RunningClock final : public Clock {
    public:
        explicit RunningClock(QDateTime base) : base_(std::move(base)) { timer_.start(); }
        QDateTime now() const override { return base_.addMSecs(timer_.elapsed()); }

    private:
        QDateTime base_;
        QElapsedTimer timer_;
    };
    RunningClock clock(At(2024, 5, 6, 8, 29, 59).addMSecs(800));
    FakeClock unused;
    RecordingEngine engine(unused);
    Scheduler s(engine, clock);
    s.setSnapshot({Job(kDaily, 8, 30)});
    s.start();

    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    engine.during = [&](int) { loop.quit(); };
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    s.stop();
    ASSERT_EQ(engine.runs.size(), 1u);
    EXPECT_GE(waited.elapsed(), 5000);  // the hold-off held it back
}

}  // namespace
}  // namespace corvane::jobs
