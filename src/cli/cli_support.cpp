/*
 * Parses each command's arguments with QCommandLineParser into a ParsedArgs, checks the positional
 * count and refuses non-UTF-8 or empty arguments, printing the usage on any refusal. Signals use a
 * self-pipe: the first Watch call creates one non-blocking pipe shared by the stop and reload
 * handlers, each handler writes the signal number into it, and the stop handler also raises a flag
 * that StopSignalled reads. The remaining helpers print errors, clear stale lock files, read
 * password files and check --jobs.
 */
#include "cli/cli_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QStringList>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "db/alias_params.h"
#include "jobs/settings.h"
#include "util/paths.h"

namespace corvane::cli {

namespace {

// Both ends stay -1 until the first Watch call creates the pipe; later calls reuse it.
int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stopSignalled = 0;

void OnStopSignal(int signal) {
    // The flag is raised before the byte is written, so a loop woken by the byte already sees it.
    g_stopSignalled = 1;
    // The byte carries the signal number so the reader can tell SIGHUP from a stop; a full
    // non-blocking pipe drops it instead of blocking inside the handler.
    const char byte = static_cast<char>(signal);
    (void)!::write(g_signalPipe[1], &byte, 1);
}

// SIGHUP asks for a reload: it only wakes the loop.
void OnReloadSignal(int signal) {
    const char byte = static_cast<char>(signal);
    (void)!::write(g_signalPipe[1], &byte, 1);
}

// Sends the signals to handler, once the signal pipe is there.
bool Watch(std::initializer_list<int> signals, void (*handler)(int)) {
    // Non-blocking so the handlers' writes never block; close-on-exec so child processes do not
    // inherit the pipe.
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Stops at the first failing signal; those installed before it stay installed.
    for (int signal : signals) {
        if (::sigaction(signal, &action, nullptr) != 0) return false;
    }
    return true;
}

}  // namespace

std::string ParsedArgs::value(std::string_view name) const {
    auto it = values_.find(std::string(name));
    // A flag has an empty vector and yields ""; with "--jobs 2 --jobs 4" the result is "4".
    return it == values_.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> ParsedArgs::values(std::string_view name) const {
    auto it = values_.find(std::string(name));
    return it == values_.end() ? std::vector<std::string>() : it->second;
}

std::optional<ParsedArgs> ParseArgs(const Args& args, const std::vector<OptionSpec>& options,
                                    std::string_view usage, std::size_t minPositional,
                                    std::size_t maxPositional) {
    // An empty reason prints only the usage.
    auto refuse = [usage](const std::string& why) {
        PrintError(why.empty() ? std::string(usage) : why + "\n" + std::string(usage));
        return std::nullopt;
    };
    QCommandLineParser parser;
    for (const OptionSpec& o : options) {
        QCommandLineOption option(QString::fromLatin1(o.name));
        if (o.value) option.setValueName(QString::fromLatin1(o.value));
        parser.addOption(option);
    }
    parser.addPositionalArgument(QStringLiteral("arguments"), QString());
    // The parser takes the first list item as the program name, so one is put before the real
    // arguments.
    QStringList list{QStringLiteral("corvane-cli")};
    for (const std::string& a : args) {
        // Paths and names go on as text: bytes that are not UTF-8 would
        // come back as other characters, and name another folder.
        const QString text = QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
        // fromUtf8 replaces invalid bytes, so encoding back differs: a lone 0xFF comes back as the
        // three bytes of U+FFFD.
        if (text.toUtf8() != QByteArray(a.data(), static_cast<qsizetype>(a.size()))) {
            return refuse("an argument is not UTF-8 text: " + text.toStdString());
        }
        list << text;
    }
    // Every option is long: a single-dash word is one ("-json" is --json),
    // never a bundle of short ones.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    if (!parser.parse(list)) return refuse(parser.errorText().toStdString());
    ParsedArgs parsed;
    // given_ follows the order of the declarations, not of the command line.
    for (const OptionSpec& o : options) {
        const QString name = QString::fromLatin1(o.name);
        if (!parser.isSet(name)) continue;
        parsed.given_.emplace_back(o.name);
        // The entry is created even for a flag, which is what makes has() true for it.
        auto& values = parsed.values_[o.name];
        if (o.value) {
            for (const QString& v : parser.values(name)) values.push_back(v.toStdString());
        }
    }
    for (const QString& p : parser.positionalArguments()) {
        if (p.isEmpty()) return refuse("an argument is empty");
        parsed.positional_.push_back(p.toStdString());
    }
    // A wrong count prints just the usage, with no reason line.
    if (parsed.positional_.size() < minPositional || parsed.positional_.size() > maxPositional) {
        return refuse({});
    }
    return parsed;
}

std::optional<SchedulerChannel> ReachScheduler() {
    if (!StartSession()) return std::nullopt;
    auto folder = util::DataFolder();
    if (!folder.ok()) {
        PrintError(folder.status().message());
        return std::nullopt;
    }
    auto client = jobs::ControlClient::Connect(*folder);
    if (!client.ok()) {
        PrintError(client.status().message());
        return std::nullopt;
    }
    return SchedulerChannel{*folder, std::move(*client)};
}

bool WatchReloadSignal() {
    return Watch({SIGHUP}, OnReloadSignal);
}

bool WatchStopSignals() {
    return Watch({SIGTERM, SIGINT}, OnStopSignal);
}

bool StopSignalled() {
    return g_stopSignalled != 0;
}

int SignalPipe() {
    return g_signalPipe[0];
}

void PrintError(const std::string& message) {
    std::fprintf(stderr, "corvane-cli: %s\n", message.c_str());
}

void PrintLogWriteFailure(const Status& status) {
    PrintError("the activity log could not be written: " + status.message());
}

bool TakesNoArguments(const Args& args, std::string_view command) {
    // No options and a maximum of zero positionals, so any argument at all is refused.
    return ParseArgs(args, {}, "usage: corvane-cli " + std::string(command)).has_value();
}

// Work done once before any command that touches the data folder.
bool StartSession() {
    auto folder = corvane::util::DataFolder();
    if (!folder.ok()) {
        PrintError(folder.status().message());
        return false;
    }
    // Stale lock files are cleared on every command that touches the data folder.
    corvane::db::RemoveStaleLockFiles(corvane::db::SessionPrivateFolder(*folder));
    return true;
}

bool IsSecretParam(std::string_view line) {
    const auto eq = line.find('=');
    // The name is the text before '=', or the whole line when there is none; uppercased,
    // "db_password=x" counts, and "pwd" does but "pwdx" does not.
    std::string name(line.substr(0, eq));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name.find("PASSWORD") != std::string::npos || name == "PWD";
}

// Reads the first line of a password file (the password never goes on the command line).
bool ReadPasswordFile(const std::string& path, std::string* password) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        PrintError("cannot read " + path + ": " + std::strerror(errno));
        return false;
    }
    std::string text;
    char buf[4096];
    // The whole file is read before cutting at the first newline.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    // With no newline, npos keeps the whole text; an empty file yields an empty password and still
    // returns true.
    text = text.substr(0, text.find('\n'));
    // Drops the carriage return of a CRLF-ended line.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    *password = std::move(text);
    return true;
}

bool TakeJobsOption(const ParsedArgs& parsed, std::optional<int>* jobs) {
    // Absent, *jobs is left untouched and the caller keeps its own default.
    if (!parsed.has("jobs")) return true;
    const std::string text = parsed.value("jobs");
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // "0", "4x" or anything above kMaxJobs is refused; from_chars also rejects a leading '+'.
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 ||
        n > jobs::Settings::kMaxJobs) {
        PrintError("--jobs takes a number of connections from 1 to " +
                   std::to_string(jobs::Settings::kMaxJobs));
        return false;
    }
    *jobs = n;
    return true;
}

}  // namespace corvane::cli
