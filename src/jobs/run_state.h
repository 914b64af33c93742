#pragma once

// What a scheduler knows of its runs beyond the job table: the run going on
// now (LiveRun, updated from the run's thread, read by the control channel)
// and the last result of every job (JobResults, kept in JobResults.json in
// the data folder so that monitoring sees the last good backup across
// restarts).

#include <QDateTime>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "util/status.h"

namespace corvane::jobs {

class LiveRun {
public:
    struct State {
        bool running = false;
        int row = 0;
        std::string id;
        std::string alias;
        std::string kind;  // "backup" or "restore"
        QDateTime since;
        std::string table;   // the table being worked on ("" between tables)
        int tableIndex = 0;  // 1-based
        int tableCount = 0;
        int percent = 0;         // tables done over the list, 0 to 100
        int tablePercent = -1;   // within the current table, 0 to 100 (-1: not known)
        bool packing = false;    // the archiver packs the set
        bool unpacking = false;  // a restore unpacks the set's archives
        std::string notice;      // the run's line for the progress notice
        bool stopAsked = false;
    };

    // A copy, safe from any thread.
    State state() const;
    // On the scheduler's thread, around a run.
    void begin(int row, std::string id, std::string alias, std::string kind, QDateTime since);
    void end();
    // From the run's thread.
    void tableStarted(const std::string& table, int index, int count);
    void totalProgress(int percent);
    void tableProgress(int percent);
    void packing(bool active, bool unpack);
    void noticeText(std::string text);

    // Asks the run going on to stop at its next check; false when none runs.
    bool askStop();
    bool stopAsked() const { return stop_.load(); }

private:
    mutable std::mutex mutex_;
    State state_;
    std::atomic<bool> stop_{false};
};

struct JobResult {
    std::string kind;       // "backup" or "restore"
    std::string result;     // "ok", "warnings", "stopped" or "failed"
    QDateTime ended;        // when the last run ended
    QDateTime lastGood;     // when the last run that succeeded ended (invalid: none yet)
    std::string setFolder;  // of the last good backup
};

class JobResults {
public:
    static constexpr const char* kFileName = "JobResults.json";
    explicit JobResults(std::string dataFolder);

    // Reads the file; a missing one is an empty record, a damaged one too
    // (the error says so: results are rebuilt by the next runs).
    Status load();
    // Records a run's end for job `id` and writes the file atomically.
    Status record(const std::string& id, JobResult result);
    // nullptr for a job with no run on record.
    const JobResult* find(const std::string& id) const;

private:
    std::string path_;
    std::map<std::string, JobResult> byId_;
};

}  // namespace corvane::jobs
