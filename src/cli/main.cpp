// corvane-cli: the Corvane core without widgets, for servers and scripts.
//
// Each sub-command is one entry of kCommands; it gets the arguments after
// its own words and returns the process's exit status.

#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "db/alias_params.h"
#include "db/engine_kind.h"
#include "db/session.h"
#include "util/paths.h"

namespace {

using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "Usage: corvane-cli COMMAND [ARGUMENTS]\n"
    "\n"
    "Backs up and restores SQL databases on a schedule.\n"
    "\n"
    "Commands:\n"
    "  alias list                    list the database aliases with driver and engine kind\n"
    "  alias params ALIAS            print the parameters of a database alias\n"
    "  alias tables ALIAS [--user NAME --password-file FILE]\n"
    "                                list the tables a backup of ALIAS would see\n"
    "\n"
    "Options:\n"
    "  --help                        show this text and exit\n"
    "  --version                     show the version and exit\n"
    "\n"
    "Aliases are read from aliases.ini in the data folder\n"
    "($XDG_DATA_HOME/Corvane/, by default ~/.local/share/Corvane/).\n";

void PrintError(const std::string& message) {
    std::fprintf(stderr, "corvane-cli: %s\n", message.c_str());
}

// Work done once before any command that touches the data folder.
bool StartSession() {
    auto folder = corvane::util::DataFolder();
    if (!folder.ok()) {
        PrintError(folder.status().message());
        return false;
    }
    corvane::db::RemoveStaleLockFiles(corvane::db::SessionPrivateFolder(*folder));
    return true;
}

bool IsSecretParam(std::string_view line) {
    const auto eq = line.find('=');
    std::string name(line.substr(0, eq));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name.find("PASSWORD") != std::string::npos;
}

int AliasParams(const Args& args) {
    if (args.size() != 1) {
        PrintError("usage: corvane-cli alias params ALIAS");
        return 2;
    }
    if (!StartSession()) return 1;
    // Every scope, so ODBC data sources show their lines too.
    std::vector<std::string> lines = corvane::db::AliasSession::Default().params(args[0]);
    if (lines.empty() && corvane::db::AliasSession::Default().driverName(args[0]).empty()) {
        PrintError("no alias named \"" + args[0] + "\" in " +
                   corvane::db::AliasSession::Default().aliasFile());
        return 1;
    }
    for (const std::string& line : lines) {
        // Never print a stored password.
        const std::string shown =
            IsSecretParam(line) ? line.substr(0, line.find('=')) + "=********" : line;
        std::printf("%s\n", shown.c_str());
    }
    return 0;
}

int AliasList(const Args& args) {
    if (!args.empty()) {
        PrintError("usage: corvane-cli alias list");
        return 2;
    }
    if (!StartSession()) return 1;
    auto& session = corvane::db::AliasSession::Default();
    for (const std::string& alias : session.aliasNames()) {
        const int kind = corvane::db::DetectEngineKind(alias);
        std::printf("%s\t%s\t%d %s\n", alias.c_str(), session.driverName(alias).c_str(), kind,
                    std::string(corvane::db::EngineKindName(kind)).c_str());
    }
    return 0;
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
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    *password = std::move(text);
    return true;
}

int AliasTables(const Args& args) {
    std::string alias, user, password;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--user" && i + 1 < args.size()) {
            user = args[++i];
        } else if (args[i] == "--password-file" && i + 1 < args.size()) {
            if (!ReadPasswordFile(args[++i], &password)) return 1;
        } else if (alias.empty() && args[i].rfind("--", 0) != 0) {
            alias = args[i];
        } else {
            alias.clear();
            break;
        }
    }
    if (alias.empty()) {
        PrintError("usage: corvane-cli alias tables ALIAS [--user NAME --password-file FILE]");
        return 2;
    }
    if (!StartSession()) return 1;
    corvane::db::Database database("CorvaneCli");
    database.PrepareForRun(alias, user, password);
    if (corvane::Status s = database.Open(); !s.ok()) {
        PrintError(s.message());
        return 1;
    }
    auto tables = database.connection()->listTables();
    if (!tables.ok()) {
        PrintError(tables.status().message());
        return 1;
    }
    for (const auto& t : *tables) std::printf("%s\n", t.text().c_str());
    return 0;
}

struct Command {
    std::vector<std::string_view> words;
    int (*run)(const Args&);
};

const Command kCommands[] = {
    {{"alias", "list"}, AliasList},
    {{"alias", "params"}, AliasParams},
    {{"alias", "tables"}, AliasTables},
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));

    Args args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        std::printf("corvane-cli %s\n", CORVANE_VERSION);
        return 0;
    }
    for (const Command& c : kCommands) {
        if (args.size() < c.words.size()) continue;
        if (!std::equal(c.words.begin(), c.words.end(), args.begin())) continue;
        return c.run(Args(args.begin() + static_cast<std::ptrdiff_t>(c.words.size()), args.end()));
    }
    PrintError("unknown command \"" + args[0] + "\"; see corvane-cli --help");
    return 2;
}
