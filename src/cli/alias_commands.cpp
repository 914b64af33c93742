// corvane-cli alias list | params | tables | add | edit | remove

#include <cstdio>
#include <filesystem>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "db/alias_file.h"
#include "db/alias_params.h"
#include "db/engine_kind.h"

namespace corvane::cli {

namespace {

// The options of alias add and alias edit that set a key of the alias.
const std::vector<OptionSpec> kFieldOptions = {{"driver", "DRIVER"},
                                               {"server", "HOST"},
                                               {"port", "PORT"},
                                               {"database", "NAME"},
                                               {"path", "FILE"}};

// Copies the shared field options and appends the extra ones, so alias edit accepts --name on top
// of the keys alias add knows.
std::vector<OptionSpec> FieldOptionsAnd(std::vector<OptionSpec> more) {
    std::vector<OptionSpec> all = kFieldOptions;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// The value of --path, made absolute: the alias is read from other working
// folders (a daemon's, a job run's). Empty stays empty (no PATH).
std::string AbsolutePath(const std::string& given) {
    if (given.empty()) return given;
    std::error_code ec;
    const auto path = std::filesystem::absolute(given, ec);
    // If the path cannot be made absolute, the value is kept as given. lexically_normal folds "."
    // and ".." parts without touching the file system; for example, "db/../a.db" from /work
    // becomes /work/a.db.
    return ec ? given : path.lexically_normal().string();
}

// The exit status of a change to the alias file, after printing why it failed.
int ChangeStatus(const Status& s) {
    if (s.ok()) return 0;
    PrintError(s.message());
    // A missing alias maps to kExitNothingDone, an invalid argument to 2 like a usage error, and
    // every other failure to 1.
    switch (s.code()) {
        case StatusCode::kNotFound:
            return kExitNothingDone;
        case StatusCode::kInvalidArgument:
            return 2;
        default:
            return 1;
    }
}

// The alias file of the data folder; empty after printing why there is none.
std::string AliasFileOrError() {
    if (!StartSession()) return {};
    std::string file = corvane::db::AliasSession::Default().aliasFile();
    if (file.empty()) PrintError("the data folder cannot be made, so there is no alias file");
    return file;
}

}  // namespace

int AliasParams(const Args& given) {
    // Exactly one positional argument (minimum and maximum 1) and no options.
    auto parsed = ParseArgs(given, {}, "usage: corvane-cli alias params ALIAS", 1, 1);
    if (!parsed) return 2;
    const std::vector<std::string>& args = parsed->positional();
    if (!StartSession()) return 1;
    // Every scope, so ODBC data sources show their lines too.
    std::vector<std::string> lines = corvane::db::AliasSession::Default().params(args[0]);
    // Having no lines alone does not make the alias missing: one whose driver name is known still
    // counts as existing and just prints nothing.
    if (lines.empty() && corvane::db::AliasSession::Default().driverName(args[0]).empty()) {
        PrintError("no alias named \"" + args[0] + "\" in " +
                   corvane::db::AliasSession::Default().aliasFile());
        return kExitNothingDone;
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
    if (!TakesNoArguments(args, "alias list")) return 2;
    if (!StartSession()) return 1;
    auto& session = corvane::db::AliasSession::Default();
    for (const std::string& alias : session.aliasNames()) {
        const corvane::db::EngineKind kind = corvane::db::DetectEngineKind(alias);
        // Tab-separated: alias, driver name, then the engine kind as its numeric value followed by
        // its name.
        std::printf("%s\t%s\t%d %s\n", alias.c_str(), session.driverName(alias).c_str(),
                    static_cast<int>(kind), std::string(corvane::db::EngineKindName(kind)).c_str());
    }
    return 0;
}

int AliasTables(const Args& args) {
    auto parsed = ParseArgs(args, {{"user", "NAME"}, {"password-file", "FILE"}},
                            "usage: corvane-cli alias tables ALIAS [--user NAME --password-file "
                            "FILE]",
                            1, 1);
    if (!parsed) return 2;
    const std::string alias = parsed->positional()[0];
    const std::string user = parsed->value("user");
    std::string password;
    // The password is read from a file only when --password-file is given; otherwise it stays
    // empty, as does the user without --user.
    if (parsed->has("password-file") &&
        !ReadPasswordFile(parsed->value("password-file"), &password)) {
        return 1;
    }
    // Options are checked and the password read before the session starts, so a usage or file
    // error exits before any session work.
    if (!StartSession()) return 1;
    auto tables = corvane::db::ListAliasTables("CorvaneCli", alias, user, password);
    if (!tables.ok()) {
        PrintError(tables.status().message());
        return 1;
    }
    for (const auto& t : *tables) std::printf("%s\n", t.text().c_str());
    return 0;
}

int AliasAdd(const Args& args) {
    auto parsed = ParseArgs(args, kFieldOptions,
                            "usage: corvane-cli alias add NAME --driver SQLITE|POSTGRESQL|MYSQL|"
                            "MSSQL [--server HOST] [--port PORT] [--database NAME] [--path FILE]",
                            1, 1);
    if (!parsed) return 2;
    corvane::db::AliasFields alias;
    alias.name = parsed->positional()[0];
    alias.driver = parsed->value("driver");
    alias.server = parsed->value("server");
    alias.port = parsed->value("port");
    alias.database = parsed->value("database");
    alias.path = AbsolutePath(parsed->value("path"));
    // The driver check comes after the values are read but before the alias file is located, so a
    // missing --driver exits with 2 without starting a session.
    if (!parsed->has("driver")) {
        PrintError("alias add needs --driver SQLITE|POSTGRESQL|MYSQL|MSSQL");
        return 2;
    }
    const std::string file = AliasFileOrError();
    if (file.empty()) return 1;
    return ChangeStatus(corvane::db::AddAlias(file, alias));
}

int AliasEdit(const Args& args) {
    const char* usage =
        "usage: corvane-cli alias edit NAME [--name NEW] [--driver DRIVER] [--server HOST]\n"
        "       [--port PORT] [--database NAME] [--path FILE]   (an empty value removes the key)";
    auto parsed = ParseArgs(args, FieldOptionsAnd({{"name", "NEW"}}), usage, 1, 1);
    if (!parsed) return 2;
    // With no option at all there is nothing to change, which counts as a usage error.
    if (parsed->given().empty()) {
        PrintError(std::string("nothing to change\n") + usage);
        return 2;
    }
    // Tells an option left out (nullopt, key untouched) from one given empty (an empty string,
    // which the usage says removes the key).
    auto given = [&](const char* option) -> std::optional<std::string> {
        if (!parsed->has(option)) return std::nullopt;
        return parsed->value(option);
    };
    corvane::db::AliasChange change;
    change.name = given("name");
    change.driver = given("driver");
    change.server = given("server");
    change.port = given("port");
    change.database = given("database");
    change.path = given("path");
    // Only a given path goes through AbsolutePath, and an empty one stays empty, so it still
    // removes the key.
    if (change.path) change.path = AbsolutePath(*change.path);
    const std::string file = AliasFileOrError();
    if (file.empty()) return 1;
    // The positional NAME picks the alias to change; --name, when given, carries the new name.
    return ChangeStatus(corvane::db::ChangeAlias(file, parsed->positional()[0], change));
}

int AliasRemove(const Args& args) {
    auto parsed = ParseArgs(args, {}, "usage: corvane-cli alias remove NAME", 1, 1);
    if (!parsed) return 2;
    // The file is located only after the arguments parse, so a bad command line never starts a
    // session.
    const std::string file = AliasFileOrError();
    if (file.empty()) return 1;
    return ChangeStatus(corvane::db::RemoveAlias(file, parsed->positional()[0]));
}

}  // namespace corvane::cli
