#include "engine/run_engine.h"

#include "engine/retention.h"

namespace corvane::engine {

void RunEngine::logLine(const std::string& line) {
    // A log that cannot be written must not end the run; the run's outcome
    // still reaches LASTBACK.
    (void)log_.write(line);
}

void RunEngine::runBackup(int row) {
    running_ = true;
    lastRunOk_ = false;
    lastSetFolder_.clear();
    QElapsedTimer stopwatch;
    stopwatch.start();
    const std::string alias = table_.text(row, "DBNAME");
    logLine(alias + " " + text("S_StratBackup"));

    BackupJob job;
    job.alias = alias;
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

    bool ok = false;
    auto password = table_.clearPassword(row);
    if (!password.ok()) {
        logLine(password.status().message());
    } else {
        job.password = *password;
        auto outcome = BackupDatabase(job, table_.excludedTables(), clock_, observer_);
        if (outcome.ok()) {
            ok = true;
            lastSetFolder_ = outcome->setFolder;
        } else {
            logLine(outcome.status().message());
        }
    }
    // Expired sets go whatever the outcome; the newest complete set always stays.
    const auto expired = DeleteExpiredSets(job.folder, alias, job.types, clock_, messages_,
                                           [this](const std::string& line) { logLine(line); });
    for (const Status& s : expired.errors) logLine(s.message());

    const std::string when =
        clock_.now().toString(QStringLiteral(" yyyy-MM-dd HH:mm")).toStdString();
    std::string lastBack;
    if (ok) {
        logLine(alias + " " + text("S_BACKUPOK") + " " + text("S_Time") + " " +
                ElapsedText(messages_, stopwatch.elapsed()));
        lastBack = text("S_BACKUPOK") + when;
    } else {
        logLine(alias + " " + text("S_BACKUPFAIL"));
        lastBack = text("S_BACKUPFAIL") + when;
    }
    if (Status s = table_.storeLastBack(row, lastBack); !s.ok()) logLine(s.message());
    lastRunOk_ = ok;
    running_ = false;
    if (flag("AUTOSHUT")) {
        if (Status s = power_.powerOff(); !s.ok()) logLine(s.message());
    }
}

void RunEngine::runRestore(int row) {
    running_ = true;
    lastRunOk_ = false;
    logLine(table_.text(row, "DBNAME") + " " + text("S_Restore") +
            ": not available in this version");
    running_ = false;
}

}  // namespace corvane::engine
