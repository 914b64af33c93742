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

// The run's last log line ("<alias> <ok text> 時間 <elapsed>" or
// "<alias> <fail text>"); gives the text for LASTBACK.
std::string FinishRun(RunContext& context, const std::string& alias, bool ok, const char* okKey,
                      const char* failKey, const QElapsedTimer& stopwatch) {
    const i18n::TMemos& messages = context.messages;
    const std::string outcome = messages.ValueOf(ok ? okKey : failKey);
    std::string line = alias + " " + outcome;
    if (ok)
        line += " " + messages.ValueOf("S_Time") + " " + ElapsedText(messages, stopwatch.elapsed());
    (void)context.log.write(line);
    return outcome + Now(context.clock);
}

}  // namespace

BackupRunResult RunBackupJob(const BackupJob& job, const std::vector<std::string>& excludedTables,
                             RunContext& context, const Status& setupError) {
    const i18n::TMemos& messages = context.messages;
    // A log that cannot be written must not end the run; the outcome still
    // reaches the caller.
    auto logLine = [&context](const std::string& line) { (void)context.log.write(line); };
    auto text = [&messages](const char* key) { return messages.ValueOf(key); };

    QElapsedTimer stopwatch;
    stopwatch.start();
    logLine(job.alias + " " + text("S_StratBackup"));
    NoticeObserver observer(context.observer, text("S_Backuping") + " " + job.alias);

    BackupRunResult result;
    try {
        auto outcome = setupError.ok()
                           ? BackupDatabase(job, excludedTables, context.clock, observer)
                           : Result<BackupOutcome>(setupError);
        if (outcome.ok()) {
            result.ok = true;
            result.setFolder = outcome->setFolder;
            result.outcome = *outcome;
            for (const std::string& table : outcome->indexFailures) logLine(table);
        } else {
            logLine(outcome.status().message());
        }
    } catch (const std::exception& e) {
        // Nothing in the run should throw; if something does (memory), the
        // run fails with the reason in the log instead of ending the program.
        logLine(job.alias + ": " + e.what());
    }
    // Expired sets go whatever the outcome; the newest complete set always stays.
    const auto expired =
        DeleteExpiredSets(job.folder, job.alias, job.types, context.clock, messages, logLine);
    for (const Status& s : expired.errors) logLine(s.message());

    result.lastBack =
        FinishRun(context, job.alias, result.ok, "S_BACKUPOK", "S_BACKUPFAIL", stopwatch);
    return result;
}

RestoreRunResult RunRestoreJob(const RestoreJob& job, RunContext& context,
                               const Status& setupError) {
    const i18n::TMemos& messages = context.messages;
    auto logLine = [&context](const std::string& line) { (void)context.log.write(line); };
    auto text = [&messages](const char* key) { return messages.ValueOf(key); };

    QElapsedTimer stopwatch;
    stopwatch.start();
    logLine(job.alias + " " + text("S_StratRestore"));
    NoticeObserver observer(context.observer, text("S_Restoring") + " " + job.alias,
                            [&](const std::string& table, const std::string& reason) {
                                logLine(table + text("S_CanNotRestore"));
                                logLine(reason);
                            });
    RestoreRunResult result;
    try {
        auto outcome =
            setupError.ok() ? RestoreSet(job, observer) : Result<RestoreOutcome>(setupError);
        if (outcome.ok()) {
            result.outcome = *outcome;
            if (outcome->sourceAlias != job.alias) {
                logLine(job.alias + ": the set was written by " + outcome->sourceAlias);
            }
            if (outcome->undone) {
                logLine(job.alias + ": the restore was undone as a whole; no table was changed");
            }
            for (const std::string& w : outcome->warnings) logLine(job.alias + ": " + w);
            // A table left unrestored is a restore that did not complete.
            result.ok = outcome->ok();
        } else {
            logLine(outcome.status().message());
        }
    } catch (const std::exception& e) {
        logLine(job.alias + ": " + e.what());
    }
    result.warnings = result.ok && !result.outcome.warnings.empty();
    result.lastBack =
        FinishRun(context, job.alias, result.ok, result.warnings ? "S_RESTOREWARN" : "S_RESTOREOK",
                  "S_RESTOREFAIL", stopwatch);
    return result;
}

void RunEngine::logLine(const std::string& line) {
    (void)log_.write(line);
}

void RunEngine::runBackup(int row) {
    running_ = true;
    lastRunOk_ = false;
    lastSetFolder_.clear();

    BackupJob job;
    job.alias = table_.text(row, "DBNAME");
    job.folder = table_.text(row, "PATH");
    job.user = table_.text(row, "USERNAME");
    job.types = table_.text(row, "TYPES");
    job.retention = table_.text(row, "RECVOID");
    auto flag = [&](const char* field) {
        const dataset::Value& v = table_.value(row, field);
        return v.asBool() != nullptr && *v.asBool();
    };
    job.autoDir = flag("AUTODIR");
    job.withIndexes = flag("DOINDEX");
    job.serverMode = flag("COMPRESS");
    job.oneArchive = flag("COMP1");
    job.bcpNative = flag("SQLBCP_N");
    job.archiverPath = archiverPath_;
    job.bulkCopyPath = bulkCopyPath_;

    auto password = table_.clearPassword(row);
    if (password.ok()) job.password = *password;
    RunContext context{log_, messages_, clock_, observer_};
    const BackupRunResult result =
        RunBackupJob(job, table_.excludedTables(), context, password.status());
    lastSetFolder_ = result.setFolder;
    if (Status s = table_.storeLastBack(row, result.lastBack); !s.ok()) logLine(s.message());
    lastRunOk_ = result.ok;
    running_ = false;
    if (flag("AUTOSHUT")) {
        if (Status s = power_.powerOff(); !s.ok()) logLine(s.message());
    }
}

void RunEngine::runRestore(int row) {
    running_ = true;
    lastRunOk_ = false;
    lastSetFolder_.clear();
    RestoreJob job;
    job.alias = table_.text(row, "DBNAME");
    job.setFolder = table_.text(row, "PATH");
    job.user = table_.text(row, "USERNAME");
    const dataset::Value& doIndex = table_.value(row, "DOINDEX");
    job.withIndexes = doIndex.asBool() != nullptr && *doIndex.asBool();
    job.archiverPath = archiverPath_;
    job.bulkCopyPath = bulkCopyPath_;
    auto password = table_.clearPassword(row);
    if (password.ok()) job.password = *password;
    RunContext context{log_, messages_, clock_, observer_};
    const RestoreRunResult result = RunRestoreJob(job, context, password.status());
    if (Status s = table_.storeLastBack(row, result.lastBack); !s.ok()) logLine(s.message());
    lastRunOk_ = result.ok;
    running_ = false;
}

}  // namespace corvane::engine
