// corvane-cli alias list | params | tables

#include <cstdio>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "db/alias_params.h"
#include "db/engine_kind.h"
#include "db/session.h"

namespace corvane::cli {

int AliasParams(const Args& given) {
    auto parsed = ParseArgs(given, {}, "usage: corvane-cli alias params ALIAS", 1, 1);
    if (!parsed) return 2;
    const std::vector<std::string>& args = parsed->positional();
    if (!StartSession()) return 1;
    // Every scope, so ODBC data sources show their lines too.
    std::vector<std::string> lines = corvane::db::AliasSession::Default().params(args[0]);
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
    if (parsed->has("password-file") &&
        !ReadPasswordFile(parsed->value("password-file"), &password)) {
        return 1;
    }
    if (!StartSession()) return 1;
    corvane::db::Session database("CorvaneCli");
    database.PrepareForRun(alias, user, password);
    database.CreateIfMissing = false;  // listing tables must not make a database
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

}  // namespace corvane::cli
