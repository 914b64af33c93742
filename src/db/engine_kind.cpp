/*
 * Turns driver names and aliases into engine kinds and derives an alias's server name.
 * EngineKindName indexes a name table by the enum's number. EngineKindOfDriver upper-cases the
 * driver name and runs its tests in order, each later match overwriting earlier ones.
 * DetectEngineKind reads the alias's driver name from the default alias session. ServerNameOf
 * combines alias parameters with, for the ODBC-backed kinds, the user's ODBC ini file.
 */
#include "db/engine_kind.h"

#include <algorithm>
#include <cctype>

#include "db/alias_params.h"
#include "util/paths.h"
#include "util/profile_file.h"

namespace corvane::db {

using enum EngineKind;

std::string_view EngineKindName(EngineKind kind) {
    static constexpr std::string_view kNames[] = {"Paradox", "MsSql",  "SQL Server",
                                                  "MySql",   "SqLite", "PostgreSQL",
                                                  "Oracle",  "Dbase",  "Access"};
    const int at = static_cast<int>(kind);
    // Numbers outside 0..8 give an empty view instead of reading past the table.
    if (at < 0 || at > 8) return {};
    return kNames[at];
}

EngineKind EngineKindOfDriver(std::string_view driverName) {
    std::string name(driverName);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto contains = [&](std::string_view part) { return name.find(part) != std::string::npos; };
    // Order matters: a name containing both SQLITE and POSTGRESQL ends as PostgreSQL, since that
    // test runs last; "MSSQL ODBC" fails the equality test, matches nothing else and stays
    // Paradox.
    EngineKind kind = kParadox;
    if (name == "MSSQL") kind = kMsSql;
    if (name == "SQL SERVER") kind = kSqlServer;
    if (name == "DBASE") kind = kDbase;
    if (contains("SQLITE")) kind = kSqLite;
    if (contains("ORACLE")) kind = kOracle;
    if (contains("MYSQL")) kind = kMySql;
    if (contains("ACCESS")) kind = kAccess;
    if (contains("POSTGRESQL")) kind = kPostgreSql;
    return kind;
}

EngineKind DetectEngineKind(std::string_view alias) {
    if (alias.empty()) return kParadox;
    return EngineKindOfDriver(AliasSession::Default().driverName(alias));
}

std::string ServerNameOf(std::string_view alias) {
    const EngineKind kind = DetectEngineKind(alias);
    std::vector<std::string> params;
    // Alias parameters are read only for the kinds whose cases below use them.
    if (kind == kMsSql || kind == kSqlServer || kind == kMySql || kind == kParadox) {
        AliasEditor().GetAliasParams(alias, params);
    }
    switch (kind) {
        case kMsSql:
            return ParamValue(params, "SERVER NAME");
        case kSqlServer:
        case kMySql: {
            const auto ini = util::ProfileFile::LoadOrEmpty(UserOdbcIniPath());
            // The ini value wins only when present and non-empty; otherwise SERVER NAME is used.
            if (auto server = ini.value(alias, "Server"); server && !server->empty()) {
                return *server;
            }
            return ParamValue(params, "SERVER NAME");
        }
        case kParadox:
            // The PATH of a file database is its folder.
            return util::WithTrailingSlash(ParamValue(params, "PATH"));
        default:
            return {};
    }
}

}  // namespace corvane::db
