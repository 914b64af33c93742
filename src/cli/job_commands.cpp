// corvane-cli job add | edit | list | show | remove | run

#include <termios.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/progress.h"
#include "engine/run_engine.h"
#include "i18n/message_defaults.h"
#include "jobs/folder_lock.h"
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
// else the command's name for the lock. A damaged job table is changed only
// with acceptRecovered (the recovered jobs are then written with the change).
std::unique_ptr<Session> OpenJobs(std::string_view forChange = {}, bool acceptRecovered = false,
                                  bool refuseDamaged = true) {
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
    JobTable& table = session->service->table();
    if (!forChange.empty() && table.damaged() && refuseDamaged) {
        if (!acceptRecovered) {
            PrintError(
                "the job table is damaged: nothing was changed. Give --accept-recovered to "
                "keep the " +
                std::to_string(table.rowCount()) +
                " recovered job(s) with this change, or put a good copy of the table back");
            return nullptr;
        }
        table.setAcceptRecovered(true);
    }
    return session;
}

// The one argument that names a job: its row number or its ID (job list);
// nullopt, said, when it is missing.
std::optional<std::string> JobArgument(const Args& args, const char* usage) {
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
        PrintError(std::string("usage: ") + usage);
        return std::nullopt;
    }
    return args[0];
}

// The row of the job `which` names (a row number or an ID); 0, said, when
// there is none.
int FindJob(const JobTable& table, const std::string& which) {
    const bool number = !which.empty() && which.size() < 10 &&
                        which.find_first_not_of("0123456789") == std::string::npos;
    if (number) {
        const int row = std::stoi(which);
        if (row >= 1 && row <= table.rowCount()) return row;
        PrintError("there is no job " + which + " (the table has " +
                   std::to_string(table.rowCount()) + ")");
        return 0;
    }
    if (const int row = table.rowOfId(which); row > 0) return row;
    PrintError("there is no job with the ID " + which + " (job list shows them)");
    return 0;
}

std::string Join(jobs::TextList list) {
    std::string out;
    for (std::string_view s : list) out += (out.empty() ? "" : ", ") + std::string(s);
    return out;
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

// The list a field's value must come from, for the fields chosen from one.
std::optional<jobs::TextList> AllowedValues(const std::string& field, jobs::JobKind kind) {
    if (field == "PRONAME") return jobs::JobNamesOf(kind);
    if (field == "TYPES") return jobs::TypesOf(kind);
    if (field == "HR") return jobs::TextList(jobs::kHours);
    if (field == "MN") return jobs::TextList(jobs::kMinutes);
    if (field == "WEEK") return jobs::TextList(jobs::kWeekdays);
    if (field == "DY") return jobs::TextList(jobs::kDays);
    if (field == "BMN") return jobs::TextList(jobs::kStartMinutes);
    if (field == "RECVOID") return jobs::TextList(jobs::kRetention);
    return std::nullopt;
}

const char* const kAddUsage =
    "usage: corvane-cli job add [--restore] --dbname ALIAS --path FOLDER [--type SCHEDULE]\n"
    "       [--types TYPE] [--hr HH] [--mn MM] [--week DAY] [--dy DAY] [--bmn MINUTES]\n"
    "       [--recvoid KEEP] [--autodir|--no-autodir] [--doindex|--no-doindex] [--compress]\n"
    "       [--comp1] [--sqlbcp-n] [--autoshut] [--username NAME [--password-file FILE]]\n"
    "       [--accept-recovered]";

}  // namespace

namespace {

// A job's options as given: the fields to set, in order, and the flags.
struct JobOptions {
    bool restore = false;
    std::vector<std::pair<std::string, std::string>> values;  // field, value in order given
    std::map<std::string, bool> flags;
    std::string passwordFile;
};

// Parses the options of job add and job edit; an exit status when they are
// not usable (said, with usage).
std::optional<int> ParseJobOptions(const Args& args, const char* usage, bool allowRestore,
                                   JobOptions& o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const Option* option = nullptr;
        for (const Option& known : kOptions) {
            if (a == std::string("--") + known.name) option = &known;
        }
        if (!option || (!allowRestore && std::string_view(option->name) == "restore")) {
            PrintError("unknown option \"" + a + "\"\n" + usage);
            return 2;
        }
        if (option->flag) {
            if (!option->field) {
                o.restore = true;
            } else {
                o.flags[option->field] = std::string(option->name).rfind("no-", 0) != 0;
            }
            continue;
        }
        if (i + 1 >= args.size()) {
            PrintError(a + " needs a value\n" + usage);
            return 2;
        }
        if (!option->field) {
            o.passwordFile = args[++i];
        } else {
            o.values.emplace_back(option->field, args[++i]);
        }
    }
    return std::nullopt;
}

// Every value chosen from a list is one of the kind's, in its shipped text
// or its English name (turned into the shipped text here); 2 (said) when not.
std::optional<int> CheckJobValues(JobOptions& o, jobs::JobKind kind) {
    for (auto& [field, value] : o.values) {
        auto allowed = AllowedValues(field, kind);
        if (!allowed || jobs::PositionIn(*allowed, value) >= 0) continue;
        if (auto shipped = jobs::ChoiceFromEnglish(field, value, kind)) {
            value = std::string(*shipped);
            continue;
        }
        std::string english = jobs::EnglishChoices(field, kind);
        PrintError(field + ": \"" + value + "\" is not one of: " + Join(*allowed) +
                   (english.empty() ? "" : " (or " + english + ")"));
        return 2;
    }
    return std::nullopt;
}

// The password the options give (a file, or typed for --username); an exit
// status when it cannot be had.
std::optional<int> ReadJobPassword(const JobOptions& o, std::string& password) {
    std::string user;
    for (const auto& [field, value] : o.values) {
        if (field == "USERNAME") user = value;
    }
    if (!o.passwordFile.empty()) {
        if (!ReadPasswordFile(o.passwordFile, &password)) return 1;
    } else if (!user.empty()) {
        auto typed = PromptPassword(user);
        if (!typed) {
            PrintError("--username needs --password-file FILE (no terminal to ask on)");
            return 2;
        }
        password = *typed;
    }
    return std::nullopt;
}

// Sets the options' fields on the job being edited and posts it; 0, or 1
// (said, the edit cancelled).
int ApplyJobOptions(JobTable& table, const JobOptions& o, bool restore,
                    const std::string& password) {
    auto fail = [&table](const Status& s) {
        PrintError(s.message());
        table.cancel();
        return 1;
    };
    for (const auto& [field, value] : o.values) {
        Status s = field == "PRONAME" && !restore ? table.chooseBackupJobName(value)
                                                  : table.setField(field, dataset::Value(value));
        if (!s.ok()) return fail(s);
    }
    for (const auto& [field, on] : o.flags) {
        if (Status s = table.setField(field, dataset::Value(on)); !s.ok()) return fail(s);
    }
    if (!password.empty()) {
        if (Status s = table.setField("PASSWORD", dataset::Value(password)); !s.ok()) {
            return fail(s);
        }
    }
    if (Status s = table.post(); !s.ok()) return fail(s);
    return 0;
}

const char* const kEditUsage =
    "usage: corvane-cli job edit ROW|ID [--dbname ALIAS] [--path FOLDER] [--type SCHEDULE]\n"
    "       [--types TYPE] [--hr HH] [--mn MM] [--week DAY] [--dy DAY] [--bmn MINUTES]\n"
    "       [--recvoid KEEP] [--autodir|--no-autodir] [--doindex|--no-doindex] [--compress]\n"
    "       [--comp1] [--sqlbcp-n] [--autoshut] [--username NAME [--password-file FILE]]\n"
    "       [--accept-recovered]";

}  // namespace

// Removes --accept-recovered from args; whether it was there.
static bool TakeAcceptRecovered(Args& args) {
    return std::erase(args, std::string("--accept-recovered")) > 0;
}

int JobAdd(const Args& given) {
    // Parse everything before touching the table.
    Args args = given;
    const bool accept = TakeAcceptRecovered(args);
    JobOptions o;
    if (auto bad = ParseJobOptions(args, kAddUsage, /*allowRestore=*/true, o)) return *bad;
    const bool restore = o.restore;
    if (auto bad = CheckJobValues(o, restore ? jobs::JobKind::kRestore : jobs::JobKind::kBackup)) {
        return *bad;
    }
    std::string password;
    if (auto bad = ReadJobPassword(o, password)) return *bad;

    auto session = OpenJobs("corvane-cli job add", accept);
    if (!session) return 1;
    JobTable& table = session->service->table();
    if (restore) {
        table.newRestoreJob();
    } else {
        table.newBackupJob();
    }
    if (ApplyJobOptions(table, o, restore, password) != 0) return 1;
    // The row's number is its place in DATECR order: the newest is the last.
    std::printf("%d\n", table.rowCount());
    return 0;
}

int JobEdit(const Args& given) {
    Args args = given;
    const bool accept = TakeAcceptRecovered(args);
    if (args.empty() || args[0].empty() || args[0][0] == '-') {
        PrintError(kEditUsage);
        return 2;
    }
    const std::string which = args[0];
    JobOptions o;
    if (auto bad = ParseJobOptions(Args(args.begin() + 1, args.end()), kEditUsage,
                                   /*allowRestore=*/false, o)) {
        return *bad;
    }
    std::string password;
    if (auto bad = ReadJobPassword(o, password)) return *bad;
    auto session = OpenJobs("corvane-cli job edit", accept);
    if (!session) return 1;
    JobTable& table = session->service->table();
    const int row = FindJob(table, which);
    if (row == 0) return 1;
    const std::string id = table.idOf(row);
    const bool restore =
        table.text(row, "TPS") == std::to_string(jobs::StoredNumber(jobs::JobKind::kRestore));
    if (auto bad = CheckJobValues(o, restore ? jobs::JobKind::kRestore : jobs::JobKind::kBackup)) {
        return *bad;
    }
    if (Status s = table.editRow(row); !s.ok()) {
        PrintError(s.message());
        return 1;
    }
    if (ApplyJobOptions(table, o, restore, password) != 0) return 1;
    // Its row may move (the table is in creation order, which an edit keeps).
    std::printf("%d\n", table.rowOfId(id));
    return 0;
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

// --json alone, or nothing; 2 (said) for anything else.
std::optional<int> JsonOption(const Args& args, const char* usage, bool& json) {
    json = false;
    for (const std::string& a : args) {
        if (a != "--json") {
            PrintError(std::string("usage: ") + usage);
            return 2;
        }
        json = true;
    }
    return std::nullopt;
}

}  // namespace

int JobList(const Args& args) {
    bool json = false;
    if (auto bad = JsonOption(args, "corvane-cli job list [--json]", json)) return *bad;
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
    Args rest = args;
    const bool json = std::erase(rest, std::string("--json")) > 0;
    auto which = JobArgument(rest, "corvane-cli job show ROW|ID [--json]");
    if (!which) return 2;
    auto session = OpenJobs();
    if (!session) return 1;
    const JobTable& table = session->service->table();
    const int row = FindJob(table, *which);
    if (row == 0) return 1;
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

int JobRemove(const Args& given) {
    Args args = given;
    const bool accept = TakeAcceptRecovered(args);
    auto which = JobArgument(args, "corvane-cli job remove ROW|ID [--accept-recovered]");
    if (!which) return 2;
    auto session = OpenJobs("corvane-cli job remove", accept);
    if (!session) return 1;
    const int row = FindJob(session->service->table(), *which);
    if (row == 0) return 1;
    auto removed = session->service->table().deleteRow(row);
    if (!removed.ok()) {
        PrintError(removed.status().message());
        return 1;
    }
    if (!*removed) {
        PrintError("there is no job " + *which);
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
    std::optional<dataset::DateTime> since;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--since" && i + 1 < args.size()) {
            since = ParseSince(args[++i]);
            if (!since) {
                PrintError("--since " + args[i] + " is not a date");
                PrintError(kLogUsage);
                return 2;
            }
        } else {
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

int JobRun(const Args& args) {
    auto which = JobArgument(args, "corvane-cli job run ROW|ID");
    if (!which) return 2;
    // A recovered job runs; its LASTBACK is not written to the damaged table.
    auto session = OpenJobs("corvane-cli job run", false, /*refuseDamaged=*/false);
    if (!session) return 1;
    const int row = FindJob(session->service->table(), *which);
    if (row == 0) return 1;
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
    return engine.lastLogError().ok() ? 0 : kExitLogNotWritten;
}

}  // namespace corvane::cli
