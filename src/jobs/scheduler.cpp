#include "jobs/scheduler.h"

#include <QTimer>
#include <charconv>
#include <map>

#include "util/numbers.h"

namespace corvane::jobs {

namespace {

constexpr std::string_view kShippedWeekdays = "日,一,二,三,四,五,六";

std::vector<std::string> SplitAtCommas(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        std::size_t comma = text.find(',', from);
        parts.emplace_back(text.substr(from, comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return parts;
}

// DY as an integer; 0 for anything that is not one (the month-end entry,
// empty text), so that it means the last day of the month.
int DayNumber(std::string_view dy) {
    int d = 0;
    auto [end, ec] = std::from_chars(dy.data(), dy.data() + dy.size(), d);
    if (ec != std::errc() || end != dy.data() + dy.size() || dy.empty()) return 0;
    return d;
}

}  // namespace

bool IsDue(const JobSnapshotRow& row, const QDateTime& now,
           const std::vector<std::string>& weekdays) {
    const QTime t = now.time();
    if (!row.tmMinute || *row.tmMinute != t.hour() * 60 + t.minute()) return false;
    const QDate d = now.date();
    switch (row.schedule) {
        case ScheduleKind::kDaily:
            return true;
        case ScheduleKind::kWeekly: {
            // Day of the week counted from Sunday = 1; Qt counts Monday = 1 .. Sunday = 7.
            const int fromSunday = d.dayOfWeek() % 7 + 1;
            for (std::size_t i = 0; i < weekdays.size(); ++i) {
                if (weekdays[i] == row.week) return static_cast<int>(i) + 1 == fromSunday;
            }
            return false;
        }
        case ScheduleKind::kMonthly: {
            const int day = DayNumber(row.dy);
            if (day == 0) return d.day() == util::DaysInMonth(d.year(), d.month());
            return day == d.day();
        }
        case ScheduleKind::kAtStart:
            // 00:00 marks an at-start job that has already run.
            return *row.tmMinute != 0;
        default:
            return false;
    }
}

Scheduler::Scheduler(JobEngine& engine, Clock& clock, QObject* parent)
    : QObject(parent), engine_(engine), clock_(clock), weekdays_(SplitAtCommas(kShippedWeekdays)) {}

Scheduler::~Scheduler() = default;

QDateTime NextDue(const JobSnapshotRow& row, const QDateTime& now,
                  const std::vector<std::string>& weekdays) {
    if (!row.tmMinute || (row.kind != JobKind::kBackup && row.kind != JobKind::kRestore)) {
        return {};
    }
    const QTime at(*row.tmMinute / 60, *row.tmMinute % 60);
    // A job is due at most once a day, at its TM: one look a day.
    for (int day = 0; day <= 400; ++day) {
        QDateTime candidate = now;  // keeps now's time spec
        candidate.setDate(now.date().addDays(day));
        candidate.setTime(at);
        if (candidate <= now) continue;
        if (IsDue(row, candidate, weekdays)) return candidate;
    }
    return {};
}

void Scheduler::setSnapshot(JobSnapshot snapshot) {
    // Queued rows follow their jobs: a post or delete during a run (or an
    // edit from outside) moves rows, and a queued number must never start
    // another job than the one that fell due.
    if (!pending_.empty()) {
        std::map<std::string, int> rowOfId;
        for (std::size_t i = 0; i < snapshot.size(); ++i) {
            if (!snapshot[i].id.empty()) rowOfId.emplace(snapshot[i].id, static_cast<int>(i) + 1);
        }
        std::deque<int> moved;
        std::deque<bool> asked;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            const int row = pending_[i];
            if (row < 1 || static_cast<std::size_t>(row) > snapshot_.size()) continue;
            const std::string& id = snapshot_[static_cast<std::size_t>(row) - 1].id;
            if (id.empty()) {
                // A table without IDs (tests): rows as they were.
                moved.push_back(row);
                asked.push_back(asked_[i]);
                continue;
            }
            if (auto it = rowOfId.find(id); it != rowOfId.end()) {
                moved.push_back(it->second);
                asked.push_back(asked_[i]);
            }
        }
        pending_ = std::move(moved);
        asked_ = std::move(asked);
    }
    snapshot_ = std::move(snapshot);
}

bool Scheduler::enqueue(int row) {
    if (row < 1 || static_cast<std::size_t>(row) > snapshot_.size()) return false;
    const JobKind kind = snapshot_[static_cast<std::size_t>(row) - 1].kind;
    if (kind != JobKind::kBackup && kind != JobKind::kRestore) return false;
    // Asked for twice before it starts: one run answers both.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i] == row) {
            asked_[i] = true;
            return true;
        }
    }
    pending_.push_back(row);
    asked_.push_back(true);
    return true;
}

void Scheduler::setWeekdays(std::string_view weeksText) {
    weekdays_ = SplitAtCommas(weeksText);
}

void Scheduler::tableChanged() {
    if (engine_.running()) return;
    // A change while nothing runs clears the jobs the scan queued; a run
    // asked for from outside stays (it follows its job by ID, and its asker
    // waits for it).
    std::deque<int> kept;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (asked_[i]) kept.push_back(pending_[i]);
    }
    pending_ = std::move(kept);
    asked_.assign(pending_.size(), true);
}

void Scheduler::setEditing(bool editing) {
    editing_ = editing;
}

void Scheduler::start() {
    if (!scanTimer_) {
        scanTimer_ = new QTimer(this);
        holdOffTimer_ = new QTimer(this);
        dispatchTimer_ = new QTimer(this);
        scanTimer_->setInterval(kScanIntervalMs);
        holdOffTimer_->setInterval(kHoldOffIntervalMs);
        dispatchTimer_->setInterval(kDispatchIntervalMs);
        connect(scanTimer_, &QTimer::timeout, this, [this] { scanTick(); });
        connect(holdOffTimer_, &QTimer::timeout, this, [this] { holdOffTick(); });
        connect(dispatchTimer_, &QTimer::timeout, this, [this] { dispatchTick(); });
    }
    scanTimer_->start();
    dispatchTimer_->start();
    if (holdOffActive_) holdOffTimer_->start();
}

void Scheduler::stop() {
    if (!scanTimer_) return;
    scanTimer_->stop();
    holdOffTimer_->stop();
    dispatchTimer_->stop();
}

void Scheduler::setHoldOffActive(bool on) {
    holdOffActive_ = on;
    if (!holdOffTimer_ || !scanTimer_->isActive()) return;
    if (on) {
        holdOffTimer_->start();  // restarts the full interval, as the scan expects
    } else {
        holdOffTimer_->stop();
    }
}

void Scheduler::scanTick() {
    const QDateTime now = clock_.now();
    const int second = now.time().second();
    if (editing_ || scanning_ || holdOff_ > 0 || second > 3) return;

    holdOff_ = kHoldOffSeconds;
    setHoldOffActive(true);
    const QDateTime minute = now.addSecs(-second).addMSecs(-now.time().msec());
    if (lastScan_.isValid() && lastScan_.secsTo(minute) > 60) reportMissed(minute);
    lastScan_ = minute;
    scanning_ = true;
    for (std::size_t i = 0; i < snapshot_.size(); ++i) {
        if (IsDue(snapshot_[i], now, weekdays_)) {
            pending_.push_back(static_cast<int>(i) + 1);
            asked_.push_back(false);
        }
    }
    scanning_ = false;
}

void Scheduler::holdOffTick() {
    if (!holdOffActive_) return;
    --holdOff_;
    if (holdOff_ <= 0) {
        holdOff_ = 0;
        setHoldOffActive(false);
    }
}

void Scheduler::dispatchTick() {
    // dispatching_ guards against a nested tick from a run that turns the
    // event loop before the engine has raised its running flag.
    if (scanning_ || dispatching_ || engine_.running() || holdOff_ > 0 || pending_.empty()) {
        return;
    }
    // The next job starts one full interval after the last run ended, not
    // at a tick that fell due during the run.
    if (lastEnded_.isValid()) {
        const qint64 since = lastEnded_.msecsTo(clock_.now());
        if (since >= 0 && since < kDispatchIntervalMs) return;
    }
    const int row = pending_.front();
    pending_.pop_front();
    asked_.pop_front();
    if (row < 1 || static_cast<std::size_t>(row) > snapshot_.size()) return;
    const JobKind kind = snapshot_[static_cast<std::size_t>(row) - 1].kind;

    if (kind != JobKind::kBackup && kind != JobKind::kRestore) return;
    dispatching_ = true;
    engine_.start(row, kind, [this] { runEnded(); });
    dispatching_ = false;
}

void Scheduler::runEnded() {
    lastEnded_ = clock_.now();
    if (dispatchTimer_ && dispatchTimer_->isActive()) dispatchTimer_->start();
}

void Scheduler::reportMissed(const QDateTime& minute) {
    MissedMinutes missed;
    missed.from = lastScan_.addSecs(60);
    missed.to = minute.addSecs(-60);
    // Rows by their minute of the day, so a long gap costs a lookup a minute.
    std::multimap<int, int> byMinute;
    for (std::size_t i = 0; i < snapshot_.size(); ++i) {
        if (snapshot_[i].tmMinute)
            byMinute.emplace(*snapshot_[i].tmMinute, static_cast<int>(i) + 1);
    }
    QDateTime at = missed.from;
    const QDateTime earliest = minute.addDays(-kMaxMissedDays);
    if (at < earliest) {
        at = earliest;
        missed.cut = true;
    }
    for (; at < minute; at = at.addSecs(60)) {
        const QTime t = at.time();
        const auto [first, last] = byMinute.equal_range(t.hour() * 60 + t.minute());
        for (auto it = first; it != last; ++it) {
            const JobSnapshotRow& row = snapshot_[static_cast<std::size_t>(it->second) - 1];
            if (row.kind != JobKind::kBackup && row.kind != JobKind::kRestore) continue;
            if (IsDue(row, at, weekdays_)) missed.jobs.emplace_back(it->second, at);
        }
    }
    if (!missed.jobs.empty() && onMissed_) onMissed_(missed);
}

}  // namespace corvane::jobs
