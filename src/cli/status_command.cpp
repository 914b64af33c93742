// corvane-cli status | stop: what the running scheduler does, and stopping
// its run.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "i18n/message_defaults.h"
#include "jobs/control_channel.h"
#include "jobs/folder_lock.h"
#include "jobs/job_service.h"
#include "util/paths.h"

namespace corvane::cli {

namespace {

// A missing key or a value that is not a string gives an empty string, which callers treat as
// "none".
std::string Text(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().toStdString();
}

// An ISO stamp as "yyyy-MM-dd HH:mm"; "-" for none.
std::string When(const QJsonValue& v) {
    // An absent, null or unparseable value gives an invalid QDateTime, so a job with no "next"
    // stamp prints "-".
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODate);
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString() : "-";
}

// Prints the status object as text: a scheduler line, a job table line, a running line, a queue
// line, then one tab-separated row per job.
void PrintStatus(const QJsonObject& s) {
    const QJsonObject scheduler = s.value(QStringLiteral("scheduler")).toObject();
    if (scheduler.value(QStringLiteral("running")).toBool()) {
        // "channel" defaults to true when absent, so only an explicit false, as set when no
        // control channel answers, appends the note.
        std::printf("scheduler: running (pid %lld) on %s%s\n",
                    static_cast<long long>(scheduler.value(QStringLiteral("pid")).toInteger()),
                    Text(s, "folder").c_str(),
                    scheduler.value(QStringLiteral("channel")).toBool(true)
                        ? ""
                        : ", without a control channel (its log says why): the run and the "
                          "queue are not known here");
    } else {
        std::printf("scheduler: not running on %s\n", Text(s, "folder").c_str());
    }
    const QJsonObject table = s.value(QStringLiteral("jobTable")).toObject();
    std::printf("job table: %d job(s)", table.value(QStringLiteral("jobs")).toInt());
    if (table.value(QStringLiteral("damaged")).toBool()) {
        std::printf(", DAMAGED: the jobs recovered from it (%s)", Text(table, "damage").c_str());
    }
    std::printf("\n");
    const QJsonValue runValue = s.value(QStringLiteral("run"));
    // A missing "run" key, which the channel-less path removes, means unknown; an object gives the
    // run's details; any other value, such as null, means nothing runs.
    if (!s.contains(QStringLiteral("run"))) {
        std::printf("running: unknown\n");
    } else if (runValue.isObject()) {
        const QJsonObject run = runValue.toObject();
        const int row = run.value(QStringLiteral("row")).toInt();
        // toInt gives 0 for a missing row, so 0 or less reads as a removed job; the temporary
        // string from the + lives until printf returns.
        std::printf("running: %s (%s, %s) since %s",
                    row > 0 ? ("job " + std::to_string(row)).c_str() : "a job removed meanwhile",
                    Text(run, "alias").c_str(), Text(run, "kind").c_str(),
                    When(run.value(QStringLiteral("since"))).c_str());
        // The table part appears only while the run names a table; for example "table T (2/5)".
        if (!Text(run, "table").empty()) {
            std::printf(", table %s (%d/%d)", Text(run, "table").c_str(),
                        run.value(QStringLiteral("tableIndex")).toInt(),
                        run.value(QStringLiteral("tableCount")).toInt());
        }
        std::printf(", %d%%%s\n", run.value(QStringLiteral("percent")).toInt(),
                    run.value(QStringLiteral("stopAsked")).toBool() ? ", stopping" : "");
    } else {
        std::printf("running: nothing\n");
    }
    std::printf("queue:");
    // toArray gives an empty array for a missing key, so the loop prints nothing and only "
    // unknown" follows "queue:".
    if (!s.contains(QStringLiteral("queue"))) std::printf(" unknown");
    const QJsonArray queue = s.value(QStringLiteral("queue")).toArray();
    for (const QJsonValue& v : queue) {
        const QJsonObject q = v.toObject();
        std::printf(" job %d (%s)", q.value(QStringLiteral("row")).toInt(),
                    Text(q, "alias").c_str());
    }
    // " empty" needs both an empty array and the key present, so an unknown queue never also reads
    // as empty.
    std::printf("%s\n", queue.isEmpty() && s.contains(QStringLiteral("queue")) ? " empty" : "");
    std::printf("#\tALIAS\tKIND\tNEXT\tLAST RESULT\tLAST ENDED\tLAST GOOD\tID\n");
    for (const QJsonValue& v : s.value(QStringLiteral("jobs")).toArray()) {
        const QJsonObject j = v.toObject();
        const std::string result = Text(j, "lastResult");
        std::printf("%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", j.value(QStringLiteral("row")).toInt(),
                    Text(j, "alias").c_str(), Text(j, "kind").c_str(),
                    When(j.value(QStringLiteral("next"))).c_str(),
                    result.empty() ? "-" : result.c_str(),
                    When(j.value(QStringLiteral("lastEnded"))).c_str(),
                    When(j.value(QStringLiteral("lastGood"))).c_str(), Text(j, "id").c_str());
    }
}

}  // namespace

// Asks the scheduler over its control channel for its status; without a channel it builds the same
// JSON shape from the folder's files. Exit 1 for an unreachable scheduler, a failed call or a
// failed flush of standard output.
int ShowStatus(const Args& args) {
    auto parsed = ParseArgs(args, {{"json"}}, "usage: corvane-cli status [--json]");
    if (!parsed) return 2;
    const bool json = parsed->has("json");
    auto channel = ReachScheduler();
    if (!channel) return 1;
    const std::string& folder = channel->folder;
    const std::unique_ptr<jobs::ControlClient>& client = channel->client;
    QJsonObject status;
    if (client) {
        QJsonObject request;
        request.insert(QStringLiteral("op"), QStringLiteral("status"));
        auto answer = client->call(request);
        if (!answer.ok()) {
            PrintError(answer.status().message());
            return 1;
        }
        status = answer->value(QStringLiteral("status")).toObject();
    } else {
        // No control channel: what the files say, and whether a scheduler
        // (one that could not open its channel) holds the folder.
        jobs::HeadlessPrompts prompts;
        jobs::JobService service(folder, jobs::SystemClock(), prompts, i18n::MainFormMessages());
        // A load error is printed, yet the status is still built from what loaded, so a damaged
        // job table still shows.
        if (Status s = service.load(/*writeBack=*/false); !s.ok()) PrintError(s.message());
        status = jobs::StatusJson(service, folder, false);
        // A scheduler holding the folder lock but lacking a channel replaces the scheduler object,
        // with channel false, so the text output explains why run and queue are missing.
        if (auto pid = jobs::FolderLock::Scheduler(folder)) {
            QJsonObject scheduler;
            scheduler.insert(QStringLiteral("running"), true);
            scheduler.insert(QStringLiteral("pid"), static_cast<qint64>(*pid));
            scheduler.insert(QStringLiteral("channel"), false);
            status.insert(QStringLiteral("scheduler"), scheduler);
            // What it runs and holds queued is not known from here.
            status.remove(QStringLiteral("run"));
            status.remove(QStringLiteral("queue"));
        }
    }
    if (json) {
        const QByteArray line = QJsonDocument(status).toJson(QJsonDocument::Compact);
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fputc('\n', stdout);
    } else {
        PrintStatus(status);
    }
    // A failed flush, for example into a closed pipe, turns into exit 1 even after the output was
    // written.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Asks the scheduler to stop its run, or the run of one job given by ROW or ID. Exit 2 for bad
// usage, 1 for failures, kExitNothingDone when nothing matches or runs, 0 when the run is told to
// stop.
int StopRun(const Args& args) {
    auto parsed = ParseArgs(args, {}, "usage: corvane-cli stop [ROW|ID]", 0, 1);
    if (!parsed) return 2;
    auto channel = ReachScheduler();
    if (!channel) return 1;
    const std::string& folder = channel->folder;
    const std::unique_ptr<jobs::ControlClient>& client = channel->client;
    if (!client) {
        // A scheduler that holds the folder but cannot be reached is a failure (1); no scheduler
        // at all means nothing was done.
        if (auto pid = jobs::FolderLock::Scheduler(folder)) {
            PrintError("the scheduler (pid " + std::to_string(*pid) + ") working on " + folder +
                       " has no control channel (its log says why): stopping it (SIGTERM) "
                       "stops its run");
            return 1;
        }
        PrintError("no scheduler is running on " + folder);
        return kExitNothingDone;
    }
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("stop"));
    if (!parsed->positional().empty()) {
        request.insert(QStringLiteral("job"), QString::fromStdString(parsed->positional()[0]));
    }
    auto answer = client->call(request);
    if (!answer.ok()) {
        PrintError(answer.status().message());
        return 1;
    }
    // The scheduler refused; "notFound" marks an unknown job, which counts as nothing done rather
    // than a failure.
    if (!answer->value(QStringLiteral("ok")).toBool()) {
        PrintError(Text(*answer, "error"));
        return answer->value(QStringLiteral("notFound")).toBool() ? kExitNothingDone : 1;
    }
    // Even success goes to standard error through PrintError, leaving standard output empty.
    if (answer->value(QStringLiteral("stopping")).toBool()) {
        PrintError("the run of " + Text(*answer, "alias") + " stops at its next check");
    } else {
        PrintError(parsed->positional().empty()
                       ? "nothing is running"
                       : "job " + parsed->positional()[0] + " is not running");
        return kExitNothingDone;
    }
    return 0;
}

}  // namespace corvane::cli
