#pragma once

// Changes to an alias file ("aliases.ini" of the data folder, read by
// db/alias_params.h): add, change (rename included) and remove one alias,
// and a test connection to an alias.
//
// Every change rereads the file under a lock (so two editors at once both
// keep their changes), touches only the lines of the keys it sets, keeps
// every other section, comment, blank line and key as it was, and replaces
// the file atomically with mode 0600 (an alias may hold a PASSWORD that its
// owner wrote by hand). Nothing here writes a password or logs anything.
// A file that exists but cannot be read is never replaced.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/status.h"

namespace corvane::db {

// The drivers an alias of the file can be given, as they are written.
inline constexpr std::array<std::string_view, 4> kAliasFileDrivers = {"SQLITE", "POSTGRESQL",
                                                                      "MYSQL", "MSSQL"};

// An alias of the file. Empty fields are keys the section does not have.
struct AliasFields {
    std::string name;
    std::string driver;    // DRIVER
    std::string server;    // SERVER NAME
    std::string port;      // PORT
    std::string database;  // DATABASE NAME
    std::string path;      // PATH: the database file of SQLITE

    friend bool operator==(const AliasFields&, const AliasFields&) = default;
};

// A change to an alias: nullopt keeps a field, "" removes its key (name and
// driver cannot be removed).
struct AliasChange {
    std::optional<std::string> name;  // a new name: the section is renamed in place
    std::optional<std::string> driver;
    std::optional<std::string> server;
    std::optional<std::string> port;
    std::optional<std::string> database;
    std::optional<std::string> path;
};

// The aliases of the file in file order (the first section of each name,
// the one that is read); none when the file does not exist. IoError when it
// cannot be read.
Result<std::vector<AliasFields>> ReadAliasFile(const std::string& file);

// InvalidArgument, saying why, unless name can be an alias's section name:
// not empty, no "]", no control character (line breaks among them), no
// blank at either end (it would not read back).
Status CheckAliasName(std::string_view name);

// Adds the alias as a new section at the end of the file (made when
// missing). InvalidArgument for a bad name, a driver not in
// kAliasFileDrivers (any letter case; written upper case), a PORT that is
// not 1..65535, a PATH that is not absolute, a control character in any
// value, SQLITE without PATH or MSSQL without SERVER NAME; Failed when the
// file has an alias of that name already (ASCII letter case aside).
Status AddAlias(const std::string& file, const AliasFields& alias);

// Changes the alias named name (ASCII letter case aside), with the checks of
// AddAlias on the values given and on the alias as it will be; a driver not
// given is kept whatever it is. A value equal to the one the file holds
// leaves its line alone (its trailing comment too). A new name renames every
// section of the old name where it stands; Failed when another alias has
// that name already. NotFound when there is no alias of that name.
Status ChangeAlias(const std::string& file, std::string_view name, const AliasChange& change);

// Removes every section named name (ASCII letter case aside) with its lines,
// comments inside it included. NotFound when there is none.
Status RemoveAlias(const std::string& file, std::string_view name);

// Connects to the alias as a backup run does (db/session.h: the default
// alias session, an ODBC data source too; an empty user leaves the alias's
// own credentials) without making a missing database file, and lists its
// base tables. owner names the connection in the statement trace. Errors
// name the alias, never the password. Blocks for up to the connection
// time-out: call it off a window's thread. Any thread.
Result<std::vector<TableRef>> ListAliasTables(const std::string& owner, const std::string& alias,
                                              const std::string& user, const std::string& password);

}  // namespace corvane::db
