// corvane-cli: the Corvane core without widgets, for servers and scripts.
//
// Each sub-command is one entry of kCommands; it gets the arguments after
// its own words and returns the process's exit status.

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace {

using corvane::cli::Args;
using corvane::cli::PrintError;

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

struct Command {
    std::vector<std::string_view> words;
    int (*run)(const Args&);
};

const Command kCommands[] = {
    {{"alias", "list"}, corvane::cli::AliasList},
    {{"alias", "params"}, corvane::cli::AliasParams},
    {{"alias", "tables"}, corvane::cli::AliasTables},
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
