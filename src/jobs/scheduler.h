#pragma once

// The scheduler: once a minute it walks a snapshot of the job table, queues
// the jobs due in that minute and hands them to the engine one at a time.
//
// Three timers drive it, all on the thread that owns the object: the scan
// (every 1000 ms, works only in seconds 00 to 03 of a minute), the hold-off
// (every 1000 ms, counts down the 5 seconds that keep a scan from running
// twice in one minute) and the dispatch (every 2000 ms, starts the first
// queued job when nothing runs). The engine runs a job on a thread of its
// own (JobEngine::start), so the scan keeps its minute during a run and the
// jobs due meanwhile queue behind it. There is no catching up: a minute
// whose scan window passes unscanned (editor open, machine suspended, clock
// moved on) is lost, but never silently: the next scan reports the jobs
// that were due in it (setOnMissed).
//
// The tick functions are public so that tests drive them with a fake clock;
// start() wires them to real timers.

#include <QDateTime>
#include <QObject>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/clock.h"
#include "jobs/job_hooks.h"

class QTimer;

namespace corvane::jobs {

// True when the job in `row` falls due in the minute of `now`: its TM is
// that minute and its kind's rule holds (daily always; weekly when WEEK's
// position in `weekdays`, Sunday first, is today's weekday; monthly when DY
// is today's day, or DY is not a number and today ends the month; at-start
// when TM is not 00:00). Immediate and unknown kinds are never due.
bool IsDue(const JobSnapshotRow& row, const QDateTime& now,
           const std::vector<std::string>& weekdays);

// Jobs that were due in minutes no scan looked at.
struct MissedMinutes {
    QDateTime from;  // the first unscanned minute
    QDateTime to;    // the last one
    // The jobs due in them: row (1-based, DATECR order) and the minute it was due.
    std::vector<std::pair<int, QDateTime>> jobs;
    bool cut = false;  // the gap was longer than kMaxMissedDays: only its last days were looked at
};

// The next minute after `now` in which the job falls due (IsDue), looked for
// over the next 400 days; an invalid time for a job that is never due
// (immediate, an at-start job that has run, a day no month has).
QDateTime NextDue(const JobSnapshotRow& row, const QDateTime& now,
                  const std::vector<std::string>& weekdays);

class Scheduler final : public QObject {
public:
    static constexpr int kMaxMissedDays = 31;
    static constexpr int kScanIntervalMs = 1000;
    static constexpr int kHoldOffIntervalMs = 1000;
    static constexpr int kDispatchIntervalMs = 2000;
    static constexpr int kHoldOffSeconds = 5;

    // engine and clock must outlive the scheduler.
    explicit Scheduler(JobEngine& engine, Clock& clock = SystemClock(), QObject* parent = nullptr);
    ~Scheduler() override;

    // Replaces the rows the scan walks (the job table in DATECR order). The
    // queued jobs keep their place and follow their rows by ID (a job
    // removed meanwhile leaves the queue); call tableChanged() after a post
    // or a delete.
    void setSnapshot(JobSnapshot snapshot);
    const JobSnapshot& snapshot() const { return snapshot_; }

    // The weekday names that WEEK is looked up in: the S_Weeks text, seven
    // names separated by ",", Sunday first. Shipped: "日,一,二,三,四,五,六".
    void setWeekdays(std::string_view weeksText);
    const std::vector<std::string>& weekdays() const { return weekdays_; }

    // After a post or delete of the job table: empties the queue of the jobs
    // the scan queued unless the engine is running (its own post of a run's
    // result keeps the queue); runs asked for with enqueue() stay.
    void tableChanged();

    // Called by a scan that finds minutes since the last one unscanned and
    // jobs due in them (which are not run).
    void setOnMissed(std::function<void(const MissedMinutes&)> onMissed) {
        onMissed_ = std::move(onMissed);
    }

    // While the job editor is open no scan runs; queued jobs still dispatch.
    void setEditing(bool editing);
    bool editing() const { return editing_; }

    // Starts and stops the three timers. Without start() nothing happens
    // until a tick function is called.
    void start();
    void stop();

    // One tick of each timer.
    void scanTick();
    void holdOffTick();
    void dispatchTick();

    // Queues job `row` (1-based) to run after what is queued (run now from
    // outside, the control channel): it starts at the next dispatch, and a
    // change of the table does not drop it. A job already queued is not
    // queued twice; one running now is queued again (its run began before
    // the asking, perhaps with the job as it was). False for a row that is
    // not a backup or restore job.
    bool enqueue(int row);

    // Row numbers (1-based, DATECR order) waiting to run, oldest first.
    const std::deque<int>& pending() const { return pending_; }
    bool scanning() const { return scanning_; }
    int holdOff() const { return holdOff_; }
    bool holdOffActive() const { return holdOffActive_; }

private:
    void setHoldOffActive(bool on);
    void runEnded();
    // Reports the jobs due from the minute after lastScan_ up to the one before `minute`.
    void reportMissed(const QDateTime& minute);

    JobEngine& engine_;
    Clock& clock_;
    JobSnapshot snapshot_;
    std::vector<std::string> weekdays_;
    std::deque<int> pending_;
    std::deque<bool> asked_;  // beside pending_: queued by enqueue(), not by a scan
    bool scanning_ = false;
    bool editing_ = false;
    bool dispatching_ = false;
    int holdOff_ = 0;
    bool holdOffActive_ = true;  // enabled at start; its first tick switches it off
    QDateTime lastScan_;         // the minute of the last scan (invalid before the first)
    QDateTime lastEnded_;        // when the last run ended
    std::function<void(const MissedMinutes&)> onMissed_;
    QTimer* scanTimer_ = nullptr;
    QTimer* holdOffTimer_ = nullptr;
    QTimer* dispatchTimer_ = nullptr;
};

}  // namespace corvane::jobs
