#pragma once

// Engine kinds: what an alias's driver name says about the engine behind
// it. The kind picks the engine's dialect (db/dialect.h) once; the rest of
// the program asks the dialect, not the kind.

#include <string>
#include <string_view>

namespace corvane::db {

// The numbers are those a set's schema file and the logs have always shown.
enum class EngineKind : int {
    kParadox = 0,  // also every driver not recognised: the generic dataset path
    kMsSql = 1,
    kSqlServer = 2,
    kMySql = 3,
    kSqLite = 4,
    kPostgreSql = 5,
    kOracle = 6,
    kDbase = 7,
    kAccess = 8,
};

// "Paradox", "MsSql", "SQL Server", "MySql", "SqLite", "PostgreSQL",
// "Oracle", "Dbase", "Access".
std::string_view EngineKindName(EngineKind kind);

// The kind for a driver name, by the tests in this order, each match
// overwriting the earlier ones (upper-cased name): equals MSSQL -> MsSql,
// equals SQL SERVER -> SQL Server, equals DBASE -> Dbase, contains SQLITE,
// contains ORACLE, contains MYSQL, contains ACCESS, contains POSTGRESQL;
// no match -> Paradox.
EngineKind EngineKindOfDriver(std::string_view driverName);

// The kind of an alias of the default alias session: Paradox for an empty
// or unknown alias. Never fails. Reads the alias session: callers that run
// many statements keep the kind their connection was opened with instead.
EngineKind DetectEngineKind(std::string_view alias);

// The server name the bulk-copy tool gets after "-S": MsSql the alias's
// SERVER NAME; SQL Server and MySql the "Server" of the alias's section in
// the user's ~/.odbc.ini (falling back to the alias's SERVER NAME); Paradox
// the alias's PATH (the folder of a file database), ending in "/"; ""
// otherwise or when missing.
std::string ServerNameOf(std::string_view alias);

}  // namespace corvane::db
