#pragma once

// Engine kinds: the small number, derived from an alias's driver name, that
// decides which SQL the database layer writes.

#include <string>
#include <string_view>

namespace corvane::db {

enum EngineKindCode : int {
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
// "Oracle", "Dbase", "Access"; "" outside 0..8.
std::string_view EngineKindName(int kind);

// The kind for a driver name, by the tests in this order, each match
// overwriting the earlier ones (upper-cased name): equals MSSQL -> 1,
// equals SQL SERVER -> 2, equals DBASE -> 7, contains SQLITE -> 4,
// contains ORACLE -> 6, contains MYSQL -> 3, contains ACCESS -> 8,
// contains POSTGRESQL -> 5; no match -> 0.
int EngineKindOfDriver(std::string_view driverName);

// The kind of an alias of the default alias session: 0 for an empty or
// unknown alias. Never fails.
int DetectEngineKind(std::string_view alias);

// The server name the bulk-copy tool gets after "-S": kind 1 the alias's
// SERVER NAME; kinds 2 and 3 the "Server" of the alias's section in the
// user's ~/.odbc.ini (falling back to the alias's SERVER NAME); kind 0 the
// alias's PATH (the folder of a file database), ending in "/"; "" otherwise or when missing.
std::string ServerNameOf(std::string_view alias);

}  // namespace corvane::db
