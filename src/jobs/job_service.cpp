/*
 * Wires the service's parts together and routes every run through the engine slot, so that each
 * start and end is recorded. Each table change refreshes the scheduler's snapshot before any
 * outside callback runs. Both runNow and the scheduler call the slot, and its runStarting and
 * runEnded pair fills LiveRun, stores a JobResult and tells onRun_. load reads the settings, the
 * log, the table and the results in that order.
 */
#include "jobs/job_service.h"

#include "jobs/alert_hook.h"
#include "jobs/job_lists.h"

namespace corvane::jobs {

void LoggingEngine::run(int row, const char* kindKey) {
    // running_ brackets the single log write, so it is true only while run() is on the stack.
    running_ = true;
    const std::string db = table_.text(row, "DBNAME");
    (void)log_.write(db + " " + messages_.ValueOf(kindKey) + ": not available in this version");
    running_ = false;
}

JobService::JobService(std::string dataFolder, Clock& clock, JobPrompts& prompts,
                       i18n::TMemos messages, std::string defaultDbName)
    : dataFolder_(std::move(dataFolder)),
      clock_(clock),
      messages_(std::move(messages)),
      settings_(dataFolder_),
      log_(dataFolder_, clock),
      table_(dataFolder_, clock, prompts, messages_, std::move(defaultDbName)),
      results_(dataFolder_),
      logging_(std::make_unique<LoggingEngine>(table_, log_, messages_)),
      scheduler_(slot_, clock) {
    // slot_ was built before this body runs and scheduler_ already holds a reference to it, but
    // its pointers stay null until here.
    slot_.service = this;
    slot_.target = logging_.get();
    scheduler_.setWeekdays(messages_.ValueOf("S_Weeks"));
    // The snapshot is set before tableChanged, so the scheduler never acts on the old rows after a
    // change.
    table_.setOnChanged([this] {
        scheduler_.setSnapshot(table_.snapshot());
        scheduler_.tableChanged();
        if (onTableChanged_) onTableChanged_();
    });
    scheduler_.setOnMissed([this](const MissedMinutes& m) { (void)log_.write(missedText(m)); });
}

std::string JobService::missedText(const MissedMinutes& m) const {
    auto stamp = [](const QDateTime& t, bool withDate) {
        return t.toString(withDate ? QStringLiteral("yyyy-MM-dd HH:mm") : QStringLiteral("HH:mm"))
            .toStdString();
    };
    // When both ends fall on one day, the end stamp and every due time are printed without a date.
    const bool oneDay = m.from.date() == m.to.date();
    std::string text = "no scan looked at the jobs ";
    text += m.from == m.to ? "at " + stamp(m.from, true)
                           : "from " + stamp(m.from, true) + " to " + stamp(m.to, !oneDay);
    text += " (the machine was suspended, the clock moved on or the job editor was open)";
    if (m.cut)
        text +=
            "; only the last " + std::to_string(Scheduler::kMaxMissedDays) + " days were looked at";
    text += "; not run:";
    // At most 20 jobs are named and the rest are counted: 23 missed jobs give 20 names and " and 3
    // more".
    constexpr std::size_t kNamed = 20;
    for (std::size_t i = 0; i < m.jobs.size() && i < kNamed; ++i) {
        const auto& [row, due] = m.jobs[i];
        text += (i == 0 ? " " : ", ") + table_.text(row, "DBNAME") + " (job " +
                std::to_string(row) + ", " + stamp(due, !oneDay) + ")";
    }
    if (m.jobs.size() > kNamed) text += " and " + std::to_string(m.jobs.size() - kNamed) + " more";
    return text;
}

Status JobService::load(bool writeBack) {
    Status first = settings_.load();
    // Only the first failing Status is kept; the later loads still run and their errors are
    // dropped.
    auto keep = [&first](Status s) {
        if (first.ok() && !s.ok()) first = std::move(s);
    };
    keep(log_.load(settings_.keepDays));
    Status table = table_.load(writeBack);
    if (table_.damaged() && table_.damageIsNew()) {
        // The scheduled backups go on with the jobs recovered; nobody must
        // have to find that out from a missing backup. Said once a damage.
        (void)log_.write(table.message());
        RunReport report;
        report.kind = "job-table";
        report.result = "damaged";
        report.logLine = table.message();
        RunAlertProgram(settings_.alertProgram, report, log_);
    }
    keep(std::move(table));
    keep(results_.load());
    // This runs even when the table loaded with errors, so the scheduler works on whatever rows
    // were recovered.
    scheduler_.setSnapshot(table_.snapshot());
    scheduler_.tableChanged();
    return first;
}

void JobService::runStarting(int row, JobKind kind) {
    RunEvent e;
    e.started = true;
    e.row = row;
    e.id = table_.idOf(row);
    e.alias = table_.text(row, "DBNAME");
    e.kind = kind == JobKind::kRestore ? "restore" : "backup";
    live_.begin(row, e.id, e.alias, e.kind, clock_.now());
    if (onRun_) onRun_(e);
}

void JobService::runEnded() {
    const LiveRun::State run = live_.state();
    RunEvent e;
    // A run with an ID is found again by that ID because rows may have shifted before it ends; a
    // deleted job gives 0. A run without an ID keeps its starting row.
    e.row = run.id.empty() ? run.row : table_.rowOfId(run.id);
    e.id = run.id;
    e.alias = run.alias;
    e.kind = run.kind;
    e.result = engine().lastResult();
    // An engine that leaves lastResult empty falls back to its success flag.
    if (e.result.empty()) e.result = engine().lastRunOk() ? "ok" : "failed";
    e.setFolder = engine().lastSetFolder();
    e.logWritten = engine().lastLogWritten();
    // Row 0 means the job no longer exists, so no LASTBACK is read.
    if (e.row > 0) e.lastBack = table_.text(e.row, "LASTBACK");
    JobResult r;
    r.kind = e.kind;
    r.result = e.result;
    r.ended = clock_.now();
    r.setFolder = e.setFolder;
    // A failure to store the result is only logged, and the event is still sent.
    if (Status s = results_.record(e.id, std::move(r)); !s.ok()) (void)log_.write(s.message());
    live_.end();
    if (onRun_) onRun_(e);
}

Status JobService::runNow(int row) {
    if (row < 1 || row > table_.rowCount()) {
        return Status::NotFound("there is no job " + std::to_string(row) + " (the table has " +
                                std::to_string(table_.rowCount()) + ")");
    }
    // TPS is compared as text with the stored numbers: "1" for a backup, "2" for a restore.
    const std::string tps = table_.text(row, "TPS");
    // Through the slot: a run asked for here is on record (JobResults) as
    // a scheduled one is.
    if (tps == std::to_string(StoredNumber(JobKind::kBackup))) {
        slot_.runBackup(row);
    } else if (tps == std::to_string(StoredNumber(JobKind::kRestore))) {
        slot_.runRestore(row);
    } else {
        return Status::InvalidArgument("job " + std::to_string(row) +
                                       " is neither a backup nor a restore job");
    }
    // The slot's calls return once the run is over, so this flag describes the run just made.
    if (!engine().lastRunOk()) {
        return Status::Failed("job " + std::to_string(row) + " did not complete (see the log)");
    }
    return Status::Ok();
}

}  // namespace corvane::jobs
