// corvane-cli job add | edit | list | show | remove | run

#include <termios.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/progress.h"
#include "engine/run_engine.h"
#include "i18n/message_defaults.h"
#include "jobs/control_channel.h"
#include "jobs/folder_lock.h"
#include "jobs/job_change.h"
#include "jobs/job_lists.h"
#include "jobs/job_service.h"
#include "util/paths.h"

namespace corvane::cli {

namespace {

using jobs::JobService;
using jobs::JobTable;

// The data folder and the service of the jobs in it, loaded.
struct Session {
    std::string folder;
    std::optional<jobs::FolderLock> lock;  // held by commands that change the table
    jobs::HeadlessPrompts prompts;
    std::unique_ptr<JobService> service;
};

// How long a command that changes the job table waits for another one
// (twenty "job add" at once each wait their turn).
constexpr std::chrono::seconds kLockWait{15};

// Commands that change the job table take the data folder's scheduler lock:
// a daemon working on the folder would otherwise write its own copy of the
// table over the change. `what` names the command in the lock file, for the
// message another one gets.
std::optional<jobs::FolderLock> LockForChange(const std::string& folder, std::string_view what) {
    auto lock = jobs::FolderLock::Acquire(folder, what, kLockWait);
    if (!lock.ok()) {
        PrintError(lock.status().message());
        return std::nullopt;
    }
    return std::move(*lock);
}

// forChange empty: the command only reads, and leaves the files as they are;
// else the command's name for the lock. (A damaged job table is changed only
// when the change accepts the recovered jobs: jobs::AddJob and the others
// see to that.)
std::unique_ptr<Session> OpenJobs(std::string_view forChange = {}) {
    if (!StartSession()) return nullptr;
    auto folder = util::DataFolder();
    if (!folder.ok()) {
        PrintError(folder.status().message());
        return nullptr;
    }
    auto session = std::make_unique<Session>();
    session->folder = *folder;
    if (!forChange.empty()) {
        session->lock = LockForChange(*folder, forChange);
        if (!session->lock) return nullptr;
    }
    session->service = std::make_unique<JobService>(*folder, jobs::SystemClock(), session->prompts,
                                                    i18n::MainFormMessages());
    if (Status s = session->service->load(!forChange.empty()); !s.ok()) PrintError(s.message());
    return session;
}

// The row of the job `which` names (a row number or an ID); 0, said, when
// there is none.
int FindJob(const JobTable& table, const std::string& which) {
    auto row = jobs::FindJob(table, which);
    if (!row.ok()) {
        PrintError(row.status().message());
        return 0;
    }
    return *row;
}

// The running scheduler of the data folder, when one answers on its control
// channel; nullptr when none runs. exit is set (the reason said) when the
// channel is there but cannot be used.
std::unique_ptr<jobs::ControlClient> Scheduler(std::optional<int>& exit) {
    auto channel = ReachScheduler();
    if (!channel) {
        exit = 1;
        return nullptr;
    }
    return std::move(channel->client);
}

// Sends a request to the running scheduler and gives its answer when it is
// "ok"; otherwise says why and sets exit (2 for a usage error, else 1).
std::optional<QJsonObject> Ask(jobs::ControlClient& scheduler, const QJsonObject& request,
                               int& exit) {
    auto answer = scheduler.call(request);
    if (!answer.ok()) {
        PrintError(answer.status().message());
        exit = 1;
        return std::nullopt;
    }
    if (!answer->value(QStringLiteral("ok")).toBool()) {
        PrintError(answer->value(QStringLiteral("error")).toString().toStdString());
        exit = answer->value(QStringLiteral("usage")).toBool()      ? 2
               : answer->value(QStringLiteral("notFound")).toBool() ? kExitNothingDone
                                                                    : 1;
        return std::nullopt;
    }
    return *answer;
}

// A password typed at the terminal without echo; nullopt without a terminal.
std::optional<std::string> PromptPassword(const std::string& user) {
    if (!::isatty(STDIN_FILENO)) return std::nullopt;
    std::fprintf(stderr, "Password of %s: ", user.c_str());
    termios old{};
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::string password;
    std::getline(std::cin, password);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
    return password;
}

struct Option {
    const char* name;   // without the leading "--"
    const char* field;  // the job field it sets; nullptr for the special ones
    bool flag;          // takes no value
};

// Every field a user sets in the editor, named after the field.
const Option kOptions[] = {
    {"restore", nullptr, true},
    {"type", "PRONAME", false},  // the schedule in English (daily, ...) or a job name
    {"proname", "PRONAME", false},
    {"types", "TYPES", false},
    {"dbname", "DBNAME", false},
    {"path", "PATH", false},
    {"hr", "HR", false},
    {"mn", "MN", false},
    {"week", "WEEK", false},
    {"dy", "DY", false},
    {"bmn", "BMN", false},
    {"recvoid", "RECVOID", false},
    {"autodir", "AUTODIR", true},
    {"no-autodir", "AUTODIR", true},
    {"doindex", "DOINDEX", true},
    {"no-doindex", "DOINDEX", true},
    {"compress", "COMPRESS", true},
    {"comp1", "COMP1", true},
    {"sqlbcp-n", "SQLBCP_N", true},
    {"autoshut", "AUTOSHUT", true},
    {"username", "USERNAME", false},
    {"password-file", nullptr, false},
};

const char* const kAddUsage =
    "usage: corvane-cli job add [--restore] --dbname ALIAS --path FOLDER [--type SCHEDULE]\n"
    "       [--types TYPE] [--hr HH] [--mn MM] [--week DAY] [--dy DAY] [--bmn MINUTES]\n"
    "       [--recvoid KEEP] [--autodir|--no-autodir] [--doindex|--no-doindex] [--compress]\n"
    "       [--comp1] [--sqlbcp-n] [--autoshut] [--username NAME [--password-file FILE]]\n"
    "       [--accept-recovered]";

}  // namespace

namespace {

using JobOptions = jobs::JobChange;

// Parses the arguments of job add (forAdd) and job edit (one positional
// argument: the job, into which); an exit status when they are not usable
// (said, with usage). Fields are set in the order the options are declared.
std::optional<int> ParseJobOptions(const Args& args, const char* usage, bool forAdd, JobOptions& o,
                                   std::string& passwordFile, std::string* which = nullptr) {
    std::vector<OptionSpec> specs;
    for (const Option& known : kOptions) {
        if (!forAdd && std::string_view(known.name) == "restore") continue;
        specs.push_back({known.name, known.flag ? nullptr : "VALUE"});
    }
    specs.push_back({"accept-recovered"});
    auto parsed = ParseArgs(args, specs, usage, forAdd ? 0 : 1, forAdd ? 0 : 1);
    if (!parsed) return 2;
    if (which) *which = parsed->positional()[0];
    o.acceptRecovered = parsed->has("accept-recovered");
    for (const Option& option : kOptions) {
        if (!parsed->has(option.name) || option.flag) continue;
        if (!option.field) {
            passwordFile = parsed->value(option.name);
        } else if (std::string_view(option.field) == "PATH") {
            // Made absolute here: a daemon, or a later run, resolves a
            // relative folder against another working folder.
            std::error_code ec;
            auto path = std::filesystem::absolute(parsed->value(option.name), ec);
            o.values.emplace_back(
                option.field, ec ? parsed->value(option.name) : path.lexically_normal().string());
        } else {
            o.values.emplace_back(option.field, parsed->value(option.name));
        }
    }
    // Flags in the order given: of --autodir and --no-autodir, the last wins.
    for (const std::string& a : args) {
        if (a == "--") break;
        const std::size_t start = a.find_first_not_of('-');
        if (start == 0 || start == std::string::npos) continue;
        const std::string_view name = std::string_view(a).substr(start);
        for (const Option& option : kOptions) {
            if (!option.flag || name != option.name) continue;
            if (!option.field) {
                o.restore = true;
            } else {
                o.flags[option.field] = name.rfind("no-", 0) != 0;
            }
        }
    }
    return std::nullopt;
}

// The password the options give (a file, or typed for --username); an exit
// status when it cannot be had.
std::optional<int> ReadJobPassword(JobOptions& o, const std::string& passwordFile) {
    std::string user;
    std::string password;
    for (const auto& [field, value] : o.values) {
        if (field == "USERNAME") user = value;
    }
    if (!passwordFile.empty()) {
        if (!ReadPasswordFile(passwordFile, &password)) return 1;
    } else if (!user.empty()) {
        auto typed = PromptPassword(user);
        if (!typed) {
            PrintError("--username needs --password-file FILE (no terminal to ask on)");
            return 2;
        }
        password = *typed;
    }
    if (!passwordFile.empty() || !user.empty()) o.password = password;
    return std::nullopt;
}

const char* const kEditUsage =
    "usage: corvane-cli job edit ROW|ID [--dbname ALIAS] [--path FOLDER] [--type SCHEDULE]\n"
    "       [--types TYPE] [--hr HH] [--mn MM] [--week DAY] [--dy DAY] [--bmn MINUTES]\n"
    "       [--recvoid KEEP] [--autodir|--no-autodir] [--doindex|--no-doindex] [--compress]\n"
    "       [--comp1] [--sqlbcp-n] [--autoshut] [--username NAME [--password-file FILE]]\n"
    "       [--accept-recovered]";

}  // namespace

// A job change through the running scheduler, or on the files when none
// runs; prints the job's row (its place in creation order). `which` names the job of an edit.
int ChangeJob(const char* op, const std::string& which, jobs::JobChange change) {
    std::optional<int> exit;
    auto scheduler = Scheduler(exit);
    if (exit) return *exit;
    if (scheduler) {
        QJsonObject request;
        request.insert(QStringLiteral("op"), QString::fromLatin1(op));
        if (!which.empty()) request.insert(QStringLiteral("job"), QString::fromStdString(which));
        request.insert(QStringLiteral("change"), change.toJson());
        int status = 0;
        auto answer = Ask(*scheduler, request, status);
        if (!answer) return status;
        std::printf("%d\n", answer->value(QStringLiteral("row")).toInt());
        return 0;
    }
    auto session = OpenJobs(std::string("corvane-cli job ") + op);
    if (!session) return 1;
    JobTable& table = session->service->table();
    Result<std::string> id = Status::Ok();
    if (std::string_view(op) == "add") {
        id = jobs::AddJob(table, std::move(change));
    } else {
        const int row = FindJob(table, which);
        if (row == 0) return kExitNothingDone;
        id = jobs::EditJob(table, row, std::move(change));
    }
    if (!id.ok()) {
        PrintError(id.status().message());
        return id.status().code() == StatusCode::kInvalidArgument ? 2 : 1;
    }
    std::printf("%d\n", table.rowOfId(*id));
    return 0;
}

int JobAdd(const Args& args) {
    // Parse everything before touching the table.
    JobOptions o;
    std::string passwordFile;
    if (auto bad = ParseJobOptions(args, kAddUsage, /*forAdd=*/true, o, passwordFile)) {
        return *bad;
    }
    if (Status s =
            jobs::NormaliseChoices(o, o.restore ? jobs::JobKind::kRestore : jobs::JobKind::kBackup);
        !s.ok()) {
        PrintError(s.message());
        return 2;
    }
    if (auto bad = ReadJobPassword(o, passwordFile)) return *bad;
    return ChangeJob("add", {}, std::move(o));
}

int JobEdit(const Args& args) {
    JobOptions o;
    std::string passwordFile;
    std::string which;
    if (auto bad = ParseJobOptions(args, kEditUsage, /*forAdd=*/false, o, passwordFile, &which)) {
        return *bad;
    }
    if (auto bad = ReadJobPassword(o, passwordFile)) return *bad;
    return ChangeJob("edit", which, std::move(o));
}

namespace {

// One job as a JSON object: ROW, ID and the fields as job show prints them.
QJsonObject JobJson(const JobTable& table, int row) {
    QJsonObject o;
    o.insert(QStringLiteral("ROW"), row);
    o.insert(QStringLiteral("ID"), QString::fromStdString(table.idOf(row)));
    for (const dataset::FieldDef& f : jobs::JobFields()) {
        o.insert(QString::fromStdString(f.name),
                 QString::fromStdString(table.shownText(row, f.name)));
    }
    return o;
}

void PrintJsonLine(const QJsonObject& o) {
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int JobList(const Args& args) {
    auto parsed = ParseArgs(args, {{"json"}}, "usage: corvane-cli job list [--json]");
    if (!parsed) return 2;
    const bool json = parsed->has("json");
    auto session = OpenJobs();
    if (!session) return 1;
    const JobTable& table = session->service->table();
    if (json) {
        // JSON Lines: one object a job, in row order.
        for (int row = 1; row <= table.rowCount(); ++row) PrintJsonLine(JobJson(table, row));
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const char* const columns[] = {"PRONAME",  "TYPES", "DBDESC", "DBNAME",
                                   "LASTBACK", "PATH",  "RECVOID"};
    // ID: the job's creation stamp, which stays when other jobs are removed.
    std::printf("#");
    for (const char* c : columns) std::printf("\t%s", c);
    std::printf("\tID\n");
    for (int row = 1; row <= table.rowCount(); ++row) {
        std::printf("%d", row);
        for (const char* c : columns) std::printf("\t%s", table.shownText(row, c).c_str());
        std::printf("\t%s\n", table.idOf(row).c_str());
    }
    return 0;
}

int JobShow(const Args& args) {
    auto parsed = ParseArgs(args, {{"json"}}, "usage: corvane-cli job show ROW|ID [--json]", 1, 1);
    if (!parsed) return 2;
    const bool json = parsed->has("json");
    const std::string* which = &parsed->positional()[0];
    auto session = OpenJobs();
    if (!session) return 1;
    const JobTable& table = session->service->table();
    const int row = FindJob(table, *which);
    if (row == 0) return kExitNothingDone;
    if (json) {
        PrintJsonLine(JobJson(table, row));
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    for (const dataset::FieldDef& f : jobs::JobFields()) {
        std::printf("%s=%s\n", f.name.c_str(), table.shownText(row, f.name).c_str());
    }
    std::printf("ID=%s\n", table.idOf(row).c_str());
    return 0;
}

int JobRemove(const Args& args) {
    auto parsed = ParseArgs(args, {{"accept-recovered"}},
                            "usage: corvane-cli job remove ROW|ID [--accept-recovered]", 1, 1);
    if (!parsed) return 2;
    const bool accept = parsed->has("accept-recovered");
    const std::string* which = &parsed->positional()[0];
    std::optional<int> exit;
    auto scheduler = Scheduler(exit);
    if (exit) return *exit;
    if (scheduler) {
        QJsonObject request;
        request.insert(QStringLiteral("op"), QStringLiteral("remove"));
        request.insert(QStringLiteral("job"), QString::fromStdString(*which));
        request.insert(QStringLiteral("acceptRecovered"), accept);
        int status = 0;
        return Ask(*scheduler, request, status) ? 0 : status;
    }
    auto session = OpenJobs("corvane-cli job remove");
    if (!session) return 1;
    const int row = FindJob(session->service->table(), *which);
    if (row == 0) return kExitNothingDone;
    if (Status s = jobs::RemoveJob(session->service->table(), row, accept); !s.ok()) {
        PrintError(s.message());
        return 1;
    }
    return 0;
}

constexpr const char* kLogUsage =
    "usage: corvane-cli log [--since DATE] [--json]\n"
    "  DATE is YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (local time;\n"
    "  a blank may stand for the T)";

// The local time a --since value names, or nothing when it is none of the forms.
std::optional<dataset::DateTime> ParseSince(const std::string& text) {
    for (const char* format : {"yyyy-MM-dd", "yyyy-MM-ddTHH:mm", "yyyy-MM-ddTHH:mm:ss",
                               "yyyy-MM-dd HH:mm", "yyyy-MM-dd HH:mm:ss"}) {
        const QString value = QString::fromStdString(text);
        QDateTime t = QDateTime::fromString(value, QString::fromLatin1(format));
        if (!t.isValid() && std::string_view(format) == "yyyy-MM-dd") {
            const QDate d = QDate::fromString(value, QString::fromLatin1(format));
            if (d.isValid()) t = d.startOfDay();
        }
        if (t.isValid()) return jobs::ToDatasetDateTime(t);
    }
    return std::nullopt;
}

int LogShow(const Args& args) {
    auto parsed = ParseArgs(args, {{"since", "DATE"}, {"json"}}, kLogUsage);
    if (!parsed) return 2;
    const bool json = parsed->has("json");
    std::optional<dataset::DateTime> since;
    if (parsed->has("since")) {
        since = ParseSince(parsed->value("since"));
        if (!since) {
            PrintError("--since " + parsed->value("since") + " is not a date");
            PrintError(kLogUsage);
            return 2;
        }
    }
    auto session = OpenJobs();
    if (!session) return 1;
    // One entry a line as it is read: the log is never held whole in memory.
    // --json writes JSON Lines, one object {"date": ..., "message": ...} per entry.
    Status read = session->service->log().read(
        [json](const jobs::LogEntry& e) {
            const std::string date = e.dated ? e.when.toString() : std::string();
            if (json) {
                QJsonObject o;
                o.insert(QStringLiteral("date"),
                         e.dated ? QJsonValue(QString::fromStdString(date)) : QJsonValue());
                o.insert(QStringLiteral("message"), QString::fromStdString(e.text));
                const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
                std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
                std::fputc('\n', stdout);
            } else {
                std::printf("%s\t%s\n", date.c_str(), e.text.c_str());
            }
            return std::ferror(stdout) == 0;
        },
        since);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        PrintError("cannot write the log to standard output");
        return 1;
    }
    if (!read.ok()) {
        PrintError(read.message());
        return 1;
    }
    return 0;
}

namespace {

// job run while a scheduler runs: the job is queued there (one run at a
// time) and its run followed here until it ends. Leaving (Ctrl-C) leaves
// the run going on.
int RunThroughScheduler(jobs::ControlClient& scheduler, const std::string& which) {
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("run"));
    request.insert(QStringLiteral("job"), QString::fromStdString(which));
    int status = 0;
    auto answer = Ask(scheduler, request, status);
    if (!answer) return status;
    const std::string alias = answer->value(QStringLiteral("alias")).toString().toStdString();
    const int ahead = answer->value(QStringLiteral("queued")).toInt();
    PrintError("job " + std::to_string(answer->value(QStringLiteral("row")).toInt()) + " (" +
               alias + ") is queued by the running scheduler" +
               (ahead > 0 ? ", after " + std::to_string(ahead) + " run(s)" : ""));
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    for (;;) {
        auto event = scheduler.next();
        if (!event.ok()) {
            PrintError("the scheduler ended before the run did: " + event.status().message());
            return 1;
        }
        const QString kind = event->value(QStringLiteral("event")).toString();
        auto text = [&event](const char* key) {
            return event->value(QLatin1String(key)).toString().toStdString();
        };
        if (kind == QLatin1String("log")) {
            if (terminal) std::fputs("\r\033[K", stderr);
            std::fprintf(stderr, "%s\n", text("text").c_str());
        } else if (kind == QLatin1String("progress") && terminal) {
            std::fprintf(stderr, "\r\033[K%s (%d/%d) %d%%", text("table").c_str(),
                         event->value(QStringLiteral("index")).toInt(),
                         event->value(QStringLiteral("count")).toInt(),
                         event->value(QStringLiteral("percent")).toInt());
        } else if (kind == QLatin1String("dropped")) {
            PrintError(text("text"));
            return 1;
        } else if (kind == QLatin1String("ended")) {
            if (terminal) std::fputs("\r\033[K", stderr);
            const std::string result = text("result");
            if (!text("setFolder").empty()) std::printf("%s\n", text("setFolder").c_str());
            const bool logWritten = event->value(QStringLiteral("logWritten")).toBool(true);
            if ((result == "ok" || result == "warnings") && !logWritten) {
                PrintError(
                    "the run's lines could not all be written to the activity log "
                    "(the scheduler's standard error says why)");
                return kExitLogNotWritten;
            }
            if (result == "ok") return 0;
            if (result == "warnings") return kExitWarnings;
            PrintError("job " + which + " did not complete (" + result + "; see the log)");
            return 1;
        }
    }
}

}  // namespace

int JobRun(const Args& args) {
    auto parsed = ParseArgs(args, {}, "usage: corvane-cli job run ROW|ID", 1, 1);
    if (!parsed) return 2;
    const std::string* which = &parsed->positional()[0];
    std::optional<int> exit;
    auto scheduler = Scheduler(exit);
    if (exit) return *exit;
    if (scheduler) return RunThroughScheduler(*scheduler, *which);
    // A recovered job runs; its LASTBACK is not written to the damaged table.
    auto session = OpenJobs("corvane-cli job run");
    if (!session) return 1;
    const int row = FindJob(session->service->table(), *which);
    if (row == 0) return kExitNothingDone;
    if (!WatchStopSignals()) PrintError("cannot watch for SIGTERM; a signal ends the run abruptly");
    TerminalProgress progress;
    session->service->log().echo = [&progress](std::string_view text) {
        progress.finish();
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    };
    session->service->log().onWriteFailed = PrintLogWriteFailure;
    engine::SystemPowerSwitch power;
    JobService& service = *session->service;
    engine::RunEngine engine(service.table(), service.log(), service.messages(),
                             jobs::SystemClock(), power, progress);
    engine.useSettings(service.settings());
    service.setEngine(&engine);
    Status ran = service.runNow(row);
    progress.finish();
    if (!ran.ok()) {
        PrintError(ran.message());
        service.setEngine(nullptr);
        return 1;
    }
    if (!engine.lastSetFolder().empty()) std::printf("%s\n", engine.lastSetFolder().c_str());
    service.setEngine(nullptr);
    if (!engine.lastLogError().ok()) return kExitLogNotWritten;
    return engine.lastResult() == "warnings" ? kExitWarnings : 0;
}

}  // namespace corvane::cli
