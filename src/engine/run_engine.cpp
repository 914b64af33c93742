#include "engine/run_engine.h"

#include <exception>
#include <functional>

#include "engine/retention.h"

namespace corvane::engine {

namespace {

// Passes everything on and adds the notice text after each table.
class NoticeObserver final : public RunObserver {
public:
    using FailureLog = std::function<void(const std::string& table, const std::string& reason)>;
    NoticeObserver(RunObserver& inner, std::string prefix, FailureLog logFailure = {})
        : inner_(inner), prefix_(std::move(prefix)), logFailure_(std::move(logFailure)) {}

    void tableFailed(const std::string& table, const std::string& reason) override {
        if (logFailure_) logFailure_(table, reason);
        inner_.tableFailed(table, reason);
    }

    void tableRestored(const std::string& table, std::uint64_t loaded, std::uint64_t inSet,
                       bool counted) override {
        inner_.tableRestored(table, loaded, inSet, counted);
    }
    void tableStarted(const std::string& table, int index, int count) override {
        count_ = count;
        inner_.tableStarted(table, index, count);
    }
    void tableProgress(std::uint64_t rows, std::uint64_t bytes, int percent) override {
        inner_.tableProgress(rows, bytes, percent);
    }
    void packing(bool active) override { inner_.packing(active); }
    void unpacking(bool active) override { inner_.unpacking(active); }
    bool stopRequested() override { return inner_.stopRequested(); }
    void noticeText(const std::string& text) override { inner_.noticeText(text); }
    void totalProgress(int percent) override {
        inner_.totalProgress(percent);
        // One table leaves the notice as it was shown.
        if (count_ > 1) inner_.noticeText(prefix_ + "  (" + std::to_string(percent) + "%)");
    }

private:
    RunObserver& inner_;
    std::string prefix_;
    FailureLog logFailure_;
    int count_ = 0;
};

std::string Now(const jobs::Clock& clock) {
    return clock.now().toString(QStringLiteral(" yyyy-MM-dd HH:mm")).toStdString();
}

// The log of one run: its first line, lines that never end the run when the
// log cannot be written (the outcome still reaches the caller, and so does
// the first line that failed), and its last line with the time it took.
class RunLog {
public:
    RunLog(RunContext& context, std::string alias, const char* startKey)
        : context_(context), alias_(std::move(alias)) {
        stopwatch_.start();
        line(alias_ + " " + text(startKey));
    }

    void line(const std::string& text) const {
        Status s = context_.log.write(text);
        if (!s.ok() && failed_.ok()) failed_ = std::move(s);
    }
    // The first line that could not be written; Ok when all were.
    const Status& failed() const { return failed_; }
    std::string text(const char* key) const { return context_.messages.ValueOf(key); }
    std::function<void(const std::string&)> writer() const {
        return [this](const std::string& text) { line(text); };
    }

    // Nothing in a run should throw; if something does (memory), the run
    // fails with the reason in the log instead of ending the program.
    template <class Body>
    void guarded(Body&& body) const {
        try {
            body();
        } catch (const std::exception& e) {
            line(alias_ + ": " + e.what());
        }
    }

    // The last line ("<alias> <ok text> 時間 <elapsed>" or "<alias> <fail
    // text>"); gives the text for LASTBACK.
    std::string finish(bool ok, const char* okKey, const char* failKey) const {
        const std::string outcome = text(ok ? okKey : failKey);
        std::string last = alias_ + " " + outcome;
        if (ok) {
            last +=
                " " + text("S_Time") + " " + ElapsedText(context_.messages, stopwatch_.elapsed());
        }
        line(last);
        lastLine_ = last;
        return outcome + Now(context_.clock);
    }
    // The last line finish() wrote.
    const std::string& lastLine() const { return lastLine_; }

private:
    RunContext& context_;
    std::string alias_;
    QElapsedTimer stopwatch_;
    mutable Status failed_;
    mutable std::string lastLine_;
};

}  // namespace

BackupRunResult RunBackupJob(const BackupJob& job, const std::vector<std::string>& excludedTables,
                             RunContext& context, const Status& setupError) {
    const RunLog log(context, job.alias, "S_StratBackup");
    NoticeObserver observer(context.observer, log.text("S_Backuping") + " " + job.alias);

    BackupRunResult result;
    log.guarded([&] {
        auto outcome = setupError.ok()
                           ? BackupDatabase(job, excludedTables, context.clock, observer)
                           : Result<BackupOutcome>(setupError);
        if (!outcome.ok()) return log.line(outcome.status().message());
        result.ok = true;
        result.setFolder = outcome->setFolder;
        result.outcome = *outcome;
        for (const std::string& table : outcome->indexFailures) log.line(table);
        for (const std::string& warning : outcome->warnings) log.line(warning);
    });
    // Expired sets go whatever the outcome; the newest complete set always stays.
    const auto expired = DeleteExpiredSets(job.folder, job.alias, job.types, context.clock,
                                           context.messages, log.writer());
    for (const Status& s : expired.errors) log.line(s.message());

    result.lastBack = log.finish(result.ok, "S_BACKUPOK", "S_BACKUPFAIL");
    result.logLine = log.lastLine();
    result.logError = log.failed();
    return result;
}

RestoreRunResult RunRestoreJob(const RestoreJob& job, RunContext& context,
                               const Status& setupError) {
    const RunLog log(context, job.alias, "S_StratRestore");
    NoticeObserver observer(context.observer, log.text("S_Restoring") + " " + job.alias,
                            [&](const std::string& table, const std::string& reason) {
                                log.line(table + log.text("S_CanNotRestore"));
                                log.line(reason);
                            });
    RestoreRunResult result;
    log.guarded([&] {
        auto outcome =
            setupError.ok() ? RestoreSet(job, observer) : Result<RestoreOutcome>(setupError);
        if (!outcome.ok()) return log.line(outcome.status().message());
        result.outcome = *outcome;
        if (outcome->sourceAlias != job.alias) {
            log.line(job.alias + ": the set was written by " + outcome->sourceAlias);
        }
        if (outcome->undone) {
            log.line(job.alias + ": the restore was undone as a whole; no table was changed");
        }
        for (const std::string& w : outcome->warnings) log.line(job.alias + ": " + w);
        for (const std::string& n : outcome->notes) log.line(n);
        // A table left unrestored is a restore that did not complete.
        result.ok = outcome->ok();
    });
    result.warnings = result.ok && !result.outcome.warnings.empty();
    result.lastBack =
        log.finish(result.ok, result.warnings ? "S_RESTOREWARN" : "S_RESTOREOK", "S_RESTOREFAIL");
    result.logLine = log.lastLine();
    result.logError = log.failed();
    return result;
}

void RunEngine::logLine(const std::string& line) {
    Status s = log_.write(line);
    if (!s.ok() && lastLogError_.ok()) lastLogError_ = std::move(s);
}

bool RunEngine::flag(int row, const char* field) const {
    const dataset::Value& v = table_.value(row, field);
    return v.asBool() != nullptr && *v.asBool();
}

template <class Job>
Status RunEngine::startRun(int row, Job& job) {
    running_ = true;
    lastRunOk_ = false;
    lastResult_.clear();
    lastLogError_ = Status::Ok();
    lastSetFolder_.clear();
    job.alias = table_.text(row, "DBNAME");
    job.user = table_.text(row, "USERNAME");
    job.withIndexes = flag(row, "DOINDEX");
    const Tools t = tools();
    job.archiverPath = t.archiverPath;
    job.bulkCopyPath = t.bulkCopyPath;
    // A password that cannot be read fails the run with its reason.
    auto password = table_.clearPassword(row);
    if (!password.ok()) return password.status();
    job.password = *password;
    return Status::Ok();
}

void RunEngine::endRun(const RunKey& key, const std::string& result, const std::string& lastBack) {
    // The job is found again by its ID: rows move when jobs are added or
    // removed during the run, and the result must not land on another job.
    const int row = key.id.empty() ? key.row : table_.rowOfId(key.id);
    if (row < 1) {
        logLine("the job " + key.id + " was removed during its run; its result is not stored");
    } else if (Status s = table_.storeLastBack(row, lastBack); !s.ok()) {
        logLine(s.message());
    }
    lastResult_ = result;
    lastRunOk_ = result == "ok" || result == "warnings";
    running_ = false;
}

RunEngine::~RunEngine() {
    if (worker_.joinable()) worker_.join();
}

Status RunEngine::backupJob(int row, BackupJob& job) {
    const Status setup = startRun(row, job);
    job.folder = table_.text(row, "PATH");
    job.types = table_.text(row, "TYPES");
    job.retention = table_.text(row, "RECVOID");
    job.autoDir = flag(row, "AUTODIR");
    job.serverMode = flag(row, "COMPRESS");
    job.oneArchive = flag(row, "COMP1");
    job.bcpNative = flag(row, "SQLBCP_N");
    const Tools t = tools();
    job.compressLevel = t.compressLevel;
    job.jobs = t.jobs;
    return setup;
}

void RunEngine::backupEnded(const RunKey& key, const BackupRunResult& result,
                            const std::string& outcome) {
    lastSetFolder_ = result.setFolder;
    lastLogError_ = result.logError;
    endRun(key, outcome, result.lastBack);
    if (key.autoShut) {
        if (Status s = power_.powerOff(); !s.ok()) logLine(s.message());
    }
}

Status RunEngine::restoreJob(int row, RestoreJob& job) {
    const Status setup = startRun(row, job);
    job.setFolder = table_.text(row, "PATH");
    job.jobs = tools().jobs;
    return setup;
}

void RunEngine::restoreEnded(const RunKey& key, const RestoreRunResult& result,
                             const std::string& outcome) {
    lastLogError_ = result.logError;
    endRun(key, outcome, result.lastBack);
}

jobs::RunReport RunEngine::reportOf(int row, const std::string& kind,
                                    const std::string& alias) const {
    jobs::RunReport r;
    r.kind = kind;
    r.row = row;
    r.id = table_.idOf(row);
    r.alias = alias;
    return r;
}

void RunEngine::alert(jobs::RunReport report, const BackupRunResult& result,
                      const std::string& outcome) const {
    report.result = outcome;
    report.setFolder = result.setFolder;
    report.lastBack = result.lastBack;
    report.logLine = result.logLine;
    jobs::RunAlertProgram(tools().alertProgram, report, log_);
}

void RunEngine::alert(jobs::RunReport report, const RestoreRunResult& result,
                      const std::string& outcome) const {
    report.result = outcome;
    report.lastBack = result.lastBack;
    report.logLine = result.logLine;
    jobs::RunAlertProgram(tools().alertProgram, report, log_);
}

// A run as read from the table on the engine's thread, before it starts.
struct RunEngine::Prepared {
    RunKey key;
    bool backup = true;
    BackupJob backupJob;
    RestoreJob restoreJob;
    Status setup;
    std::vector<std::string> excluded;
    jobs::RunReport report;
};

RunEngine::Prepared RunEngine::prepare(int row, bool backup) {
    Prepared p;
    p.key.row = row;
    p.key.id = table_.idOf(row);
    p.key.autoShut = backup && flag(row, "AUTOSHUT");
    p.backup = backup;
    p.setup = backup ? backupJob(row, p.backupJob) : restoreJob(row, p.restoreJob);
    if (backup) p.excluded = table_.excludedTables();
    p.report = reportOf(row, backup ? "backup" : "restore",
                        backup ? p.backupJob.alias : p.restoreJob.alias);
    if (!backup) p.report.setFolder = p.restoreJob.setFolder;
    return p;
}

std::function<void()> RunEngine::work(Prepared& p) {
    RunContext context{log_, messages_, clock_, observer_};
    // A run that fails once a stop was asked for was stopped, not broken.
    auto outcomeOf = [this](bool ok, bool warnings) -> std::string {
        if (ok) return warnings ? "warnings" : "ok";
        return observer_.stopRequested() ? "stopped" : "failed";
    };
    if (p.backup) {
        auto result = std::make_shared<BackupRunResult>(
            RunBackupJob(p.backupJob, p.excluded, context, p.setup));
        const std::string outcome = outcomeOf(result->ok, false);
        alert(std::move(p.report), *result, outcome);
        return [this, key = p.key, result, outcome] { backupEnded(key, *result, outcome); };
    }
    auto result = std::make_shared<RestoreRunResult>(RunRestoreJob(p.restoreJob, context, p.setup));
    const std::string outcome = outcomeOf(result->ok, result->warnings);
    alert(std::move(p.report), *result, outcome);
    return [this, key = p.key, result, outcome] { restoreEnded(key, *result, outcome); };
}

void RunEngine::runBackup(int row) {
    Prepared p = prepare(row, /*backup=*/true);
    work(p)();
}

void RunEngine::runRestore(int row) {
    Prepared p = prepare(row, /*backup=*/false);
    work(p)();
}

void RunEngine::start(int row, jobs::JobKind kind, std::function<void()> ended) {
    if (kind != jobs::JobKind::kBackup && kind != jobs::JobKind::kRestore) {
        if (ended) ended();
        return;
    }
    if (worker_.joinable()) worker_.join();  // the last run's thread, whose end was handled
    // What the run reads of the table is read here; the table is not
    // touched from the run's thread, and the alert program runs there too
    // (a slow one holds up no scan).
    auto p = std::make_shared<Prepared>(prepare(row, kind == jobs::JobKind::kBackup));
    worker_ = std::thread([this, p, ended = std::move(ended)]() mutable {
        std::function<void()> finish = work(*p);
        QMetaObject::invokeMethod(
            &home_,
            [finish = std::move(finish), ended = std::move(ended)] {
                finish();
                if (ended) ended();
            },
            Qt::QueuedConnection);
    });
}

}  // namespace corvane::engine
