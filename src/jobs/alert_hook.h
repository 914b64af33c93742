#pragma once
// The program a user names to hear of every run (AlertProgram in
// Corvane.ini): a mail, a chat message, a monitoring check.

#include <string>

#include "jobs/activity_log.h"

namespace corvane::jobs {

// What a run tells the alert program.
struct RunReport {
    std::string kind;       // "backup" or "restore"; "job-table" for a damaged job table
    int row = 0;            // the job's row, 0 for none
    std::string id;         // the job's ID (job list)
    std::string alias;      // the job's database alias
    std::string result;     // "ok", "warnings" or "failed"; "damaged"
    std::string setFolder;  // the set a backup wrote, the folder a restore read
    std::string lastBack;   // the job's LASTBACK text after the run
    std::string logLine;    // the run's last line in the activity log
};

// How long the alert program may run before it is stopped.
inline constexpr int kAlertSeconds = 60;

// Runs `program` (nothing when it is empty) without arguments and without a
// shell, the report in its environment: CORVANE_KIND, CORVANE_JOB_ROW,
// CORVANE_JOB_ID, CORVANE_ALIAS, CORVANE_RESULT, CORVANE_SET_FOLDER,
// CORVANE_LASTBACK, CORVANE_LOG_LINE. Waits for it, at most kAlertSeconds.
// What it prints goes into the log, a line at a time after "alert: ", and
// so does a failure to start or end well.
void RunAlertProgram(const std::string& program, const RunReport& report, ActivityLog& log);

}  // namespace corvane::jobs
