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

// UsageOf relies on the layout of this text: a line that starts with exactly two spaces and then a
// non-space opens a command (or an option), a line that starts with three or more spaces continues
// the entry above it, and any other line, blank or not indented, ends it.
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
    "  alias add NAME --driver SQLITE|POSTGRESQL|MYSQL|MSSQL [--server HOST]\n"
    "            [--port N] [--database NAME] [--path FILE]\n"
    "                                add an alias to aliases.ini (SQLITE needs --path,\n"
    "                                MSSQL --server); its other lines stay as they are\n"
    "  alias edit NAME [--name NEW] [--driver D] [--server HOST] [--port N]\n"
    "             [--database NAME] [--path FILE]\n"
    "                                change (or rename) an alias of aliases.ini; an\n"
    "                                empty value removes that key\n"
    "  alias remove NAME             remove an alias from aliases.ini\n"
    "  backup ALIAS FOLDER [--autodir] [--indexes] [--server-mode] [--one-archive]\n"
    "         [--compress-level N] [--jobs N] [--retention TEXT] [--type TEXT]\n"
    "         [--user NAME --password-file FILE]\n"
    "                                back up every table of ALIAS into FOLDER now (with\n"
    "                                --autodir into a dated set folder in it); prints the\n"
    "                                set folder. Sets are kept for ever unless --retention\n"
    "                                (1天 ... 3年, or 1d ... 3y) says otherwise; --type\n"
    "                                (daily, weekly, ...) names the set's kind. Data files\n"
    "                                are compressed with zstd at level 3 (0: not at all,\n"
    "                                up to 19).\n"
    "                                PostgreSQL and MariaDB tables are read by N\n"
    "                                connections at once in one snapshot (default: one\n"
    "                                per core, or Jobs in Corvane.ini; 1: one by one)\n"
    "  restore ALIAS SETFOLDER [--tables T1,T2] [--from SETALIAS] [--no-indexes]\n"
    "          [--jobs N] [--user NAME --password-file FILE]\n"
    "                                load the set in SETFOLDER (of ALIAS, or of the alias\n"
    "                                that wrote it) into ALIAS now, every table or the\n"
    "                                chosen ones; the set is checked whole first, and a\n"
    "                                table keeps its old rows unless it loads whole.\n"
    "                                MariaDB tables are loaded by N connections at once\n"
    "                                (default: one per core for sets with tables of\n"
    "                                100,000 rows or more, or Jobs in Corvane.ini).\n"
    "                                Exits 3 when it completed with warnings\n"
    "  job add [--restore] --dbname ALIAS --path FOLDER [FIELD OPTIONS]\n"
    "                                add a job; options are the job's fields in lower case:\n"
    "                                --proname --types --hr --mn --week --dy --bmn --recvoid\n"
    "                                --autodir/--no-autodir --doindex/--no-doindex --compress\n"
    "                                --comp1 --sqlbcp-n --autoshut --username --password-file;\n"
    "                                --type sets the schedule (the job's name). Choices are\n"
    "                                the editor's texts or their English names:\n"
    "                                --type/--types daily|weekly|monthly|immediate|at-start,\n"
    "                                --week sun|mon|tue|wed|thu|fri|sat, --dy 1..31|end,\n"
    "                                --recvoid 1d|3d|5d|7d|10d|20d|30d|60d|90d|180d|1y|2y|3y\n"
    "                                |never; --hr 00..23, --mn 00|05|..|55, --bmn\n"
    "                                1|2|3|5|10|20|30|60 (minutes after start)\n"
    "  job edit ROW|ID [FIELD OPTIONS]\n"
    "                                change a job's fields (the options of job add but\n"
    "                                --restore); prints its row\n"
    "  job list [--json]             list the jobs with their row numbers and IDs (an ID\n"
    "                                stays when other jobs are removed; rows move up);\n"
    "                                --json: JSON Lines, one object of every field a job\n"
    "  job show ROW|ID [--json]      print every field of a job (the password hidden)\n"
    "  job remove ROW|ID             delete a job\n"
    "                                (add, edit and remove refuse a damaged job table, whose\n"
    "                                recovered jobs the others show and run, unless given\n"
    "                                --accept-recovered: the recovered jobs are then written\n"
    "                                with the change; the damaged file is kept beside it, as\n"
    "                                is BackUpWork.Cds.prev, the table before its last change)\n"
    "  job run ROW|ID                run a job now (queued behind the scheduler's run when\n"
    "                                one runs); a backup prints its set folder\n"
    "  log [--since DATE] [--json]   print the activity log (kept for RecVoid days), every\n"
    "                                message whole; --since: entries on or after DATE\n"
    "                                (YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS,\n"
    "                                local time); --json: JSON Lines, one object\n"
    "                                {\"date\":..., \"message\":...} per entry\n"
    "  daemon                        run the scheduler without a display (SIGTERM ends it,\n"
    "                                after the run going on has stopped; SIGHUP reloads\n"
    "                                the settings and the jobs). While it runs, job add,\n"
    "                                edit, remove and run go through it: a job run is\n"
    "                                queued there and followed until it ends (leaving,\n"
    "                                Ctrl-C, leaves it queued or running)\n"
    "  status [--json]               what the scheduler runs now (job, table, percent), its\n"
    "                                queue and, per job, the next due time, the last result\n"
    "                                and the last good run; without a scheduler, what the\n"
    "                                files say. --json: one object, for monitoring\n"
    "  stop [ROW|ID]                 ask the scheduler's run going on (of that job only,\n"
    "                                given one) to stop: it ends as \"stopped\" at its\n"
    "                                next check\n"
    "  verify SETFOLDER              check every file of a backup set without a database;\n"
    "                                prints each problem and a summary, exits 1 on problems\n"
    "                                (5 when the folder holds no set)\n"
    "\n"
    "Options:\n"
    "  --help                        show this text and exit (after a command: that\n"
    "                                command's part of it)\n"
    "  --version                     show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 bad usage, 3 a restore (restore, job run)\n"
    "completed with warnings (the log names them), 4 a backup, restore or job run\n"
    "was done but the activity log could not be written (the reason is on standard\n"
    "error), 5 nothing to do: the job named (job show|edit|remove|run), the alias\n"
    "(alias params|edit|remove) or the set (verify) is not there, or nothing runs\n"
    "to stop.\n"
    "\n"
    "Aliases, jobs, the activity log and the settings live in the data folder\n"
    "($XDG_DATA_HOME/Corvane/, by default ~/.local/share/Corvane/). Passwords are\n"
    "read from a file or typed, never given on the command line.\n";

// The words are matched one by one, in order, against the leading arguments, and run gets only the
// arguments after them; its return value becomes the process's exit status.
struct Command {
    std::vector<std::string_view> words;
    int (*run)(const Args&);
};

// main takes the first entry whose words all match, so an entry whose words begin another's would
// shadow it if listed before it; none of the present entries begins another.
const Command kCommands[] = {
    {{"alias", "list"}, corvane::cli::AliasList},
    {{"alias", "params"}, corvane::cli::AliasParams},
    {{"alias", "tables"}, corvane::cli::AliasTables},
    {{"alias", "add"}, corvane::cli::AliasAdd},
    {{"alias", "edit"}, corvane::cli::AliasEdit},
    {{"alias", "remove"}, corvane::cli::AliasRemove},
    {{"backup"}, corvane::cli::Backup},
    {{"restore"}, corvane::cli::Restore},
    {{"job", "add"}, corvane::cli::JobAdd},
    {{"job", "edit"}, corvane::cli::JobEdit},
    {{"job", "list"}, corvane::cli::JobList},
    {{"job", "show"}, corvane::cli::JobShow},
    {{"job", "remove"}, corvane::cli::JobRemove},
    {{"job", "run"}, corvane::cli::JobRun},
    {{"log"}, corvane::cli::LogShow},
    {{"daemon"}, corvane::cli::Daemon},
    {{"status"}, corvane::cli::ShowStatus},
    {{"stop"}, corvane::cli::StopRun},
    {{"verify"}, corvane::cli::Verify},
};

// The part of kUsage about the commands that start with `words`: each one's
// first line and the lines indented under it.
std::string UsageOf(const std::vector<std::string_view>& words) {
    // The prefix is two spaces plus each word after a space, the indent of a command line in
    // kUsage; for {"job", "add"} it is "  job add".
    std::string prefix = " ";
    for (std::string_view w : words) prefix += " " + std::string(w);
    const std::string_view usage = kUsage;
    std::string out;
    bool in = false;
    // Walks kUsage a line at a time; at moves one past each newline, so the loop ends after the
    // last line.
    for (std::size_t at = 0; at < usage.size();) {
        std::size_t end = usage.find('\n', at);
        if (end == std::string_view::npos) end = usage.size();
        const std::string_view line = usage.substr(at, end - at);
        // By this test "  --help" and "  --version" under Options are command lines too; their
        // prefix never matches a command's words, so they only end a section that was being
        // collected.
        const bool commandLine = line.size() > 2 && line.starts_with("  ") && line[2] != ' ';
        const bool continuation = line.starts_with("   ");
        if (commandLine) {
            // The character after the prefix must be a space, or nothing, so that a prefix such as
            // "  job" only matches whole words. Taking the whole line when it is shorter than the
            // prefix avoids substr going past its end; starts_with then fails anyway.
            const std::string_view rest =
                line.substr(prefix.size() <= line.size() ? prefix.size() : 0);
            in = line.starts_with(prefix) && (rest.empty() || rest[0] == ' ');
        } else if (!continuation) {
            in = false;
        }
        // A command keeps being collected through its indented continuation lines until the next
        // command line or a blank line, e.g. "  restore ALIAS SETFOLDER ..." and the ten lines
        // under it.
        if (in) out += std::string(line) + "\n";
        at = end + 1;
    }
    // Empty when no command starts with these words; main then reports an unknown command.
    return out;
}

// --help or -h counts wherever it stands among the arguments, not only right after the command's
// words.
bool AsksForHelp(const Args& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

}  // namespace

int main(int argc, char** argv) {
    // The application object is made before any command runs, and its name and version are set on
    // it first.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));

    // The arguments after the program name; every later match and slice works on this copy.
    Args args(argv + 1, argv + argc);
    // With no arguments the help goes to standard error and the exit status is 2, bad usage; asked
    // for, it goes to standard output with 0. The word help is recognised only in first place.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    // --version is recognised only as the first argument; after a command's words it reaches that
    // command.
    if (args[0] == "--version") {
        std::printf("corvane-cli %s\n", CORVANE_VERSION);
        return 0;
    }
    // e.g. "job add --dbname X" matches {"job", "add"} and the command gets {"--dbname", "X"}.
    for (const Command& c : kCommands) {
        // The size check has to come first: std::equal with three iterators reads as many
        // arguments as the entry has words.
        if (args.size() < c.words.size()) continue;
        if (!std::equal(c.words.begin(), c.words.end(), args.begin())) continue;
        const Args rest(args.begin() + static_cast<std::ptrdiff_t>(c.words.size()), args.end());
        // Help given after a command prints only that command's entry from kUsage, e.g. "alias add
        // --help" prints "  alias add NAME ..." and the lines indented under it.
        if (AsksForHelp(rest)) {
            std::printf("Usage: corvane-cli COMMAND [ARGUMENTS]\n\n%s", UsageOf(c.words).c_str());
            return 0;
        }
        // The command's own status is returned unchanged, following the table of exit statuses at
        // the end of kUsage.
        return c.run(rest);
    }
    // "job --help": every job command.
    if (args.size() >= 2 && AsksForHelp(Args(args.begin() + 1, args.end()))) {
        const std::string usage = UsageOf({args[0]});
        if (!usage.empty()) {
            std::printf("Usage: corvane-cli COMMAND [ARGUMENTS]\n\n%s", usage.c_str());
            return 0;
        }
    }
    // Exit status 2 is the bad-usage status listed in kUsage.
    PrintError("unknown command \"" + args[0] + "\"; see corvane-cli --help");
    return 2;
}
