/*
 * Runs the user's alert program with a run's report set as environment variables. It then turns
 * the program's captured output, and any failure to start, a crash or a non-zero exit, into
 * activity log entries prefixed "alert: ".
 */
#include "jobs/alert_hook.h"

#include "util/process.h"

namespace corvane::jobs {

void RunAlertProgram(const std::string& program, const RunReport& report, ActivityLog& log) {
    if (program.empty()) return;
    util::RunOptions options;
    options.timeoutMs = kAlertSeconds * 1000;
    options.environment = {
        {"CORVANE_KIND", report.kind},         {"CORVANE_JOB_ROW", std::to_string(report.row)},
        {"CORVANE_JOB_ID", report.id},         {"CORVANE_ALIAS", report.alias},
        {"CORVANE_RESULT", report.result},     {"CORVANE_SET_FOLDER", report.setFolder},
        {"CORVANE_LASTBACK", report.lastBack}, {"CORVANE_LOG_LINE", report.logLine},
    };
    const util::ProcessResult ran = util::RunCapturingOutput(program, {}, options);
    // Its output, a log entry a line (the kept end of it, when it said much).
    std::size_t at = 0;
    const std::string& out = ran.output;
    // Splits the output on '\n', drops a trailing '\r' and skips empty lines, so "a\r\n\nb" writes
    // "alert: a" then "alert: b". Write errors are not checked here, since the log hands them to
    // onWriteFailed itself.
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) (void)log.write("alert: " + line);
        at = end + 1;
    }
    if (!ran.started || ran.crashed) {
        (void)log.write("alert: " + ran.error);
    } else if (ran.exitCode != 0) {
        (void)log.write("alert: " + program + " ended with status " + std::to_string(ran.exitCode));
    }
}

}  // namespace corvane::jobs
