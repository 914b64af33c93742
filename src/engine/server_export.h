#pragma once

// The server-side export paths of a backup run, one table at a time: the
// MySQL/MariaDB server writing a table to a file itself (SELECT ... INTO
// OUTFILE), and SQL Server's bulk-copy tool (FreeTDS freebcp or Microsoft
// bcp) writing it. Both leave the table's structure beside the data as
// <base>.Sql (CREATE TABLE text) and, when asked, <base>.Idx (index lines).
//
// The functions keep no state between calls; the run passes in everything.
// Errors are Status values; none carries a password.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/session.h"
#include "db/table.h"
#include "util/status.h"

namespace corvane::engine {

// Writes the structure files of table.TableName into setFolder: the CREATE
// TABLE text (TMTable::GetCreateScript) as <base>.Sql when it is not empty,
// and, with withIndexes, the index lines (TMTable::ReadIndexDefinitions) as
// <base>.Idx, one line each ended by "\n", when there are any. Each file is
// replaced atomically. An error reading the CREATE TABLE text or writing a
// file is returned. An error reading the index lines is returned too, unless
// indexReadFailed is set: then it is called with the bare table name (the
// name without its schema) and the table goes on without an .Idx file.
Status WriteStructureFiles(db::TMTable& table, const std::string& setFolder,
                           const std::string& base, bool withIndexes,
                           const std::function<void(const std::string&)>& indexReadFailed = {});

// MySQL/MariaDB server mode for one table of the table's session
// (engine kind 3): removes an old <setFolder><base>.csv, has the server write
// the table there with SELECT * FROM <table> INTO OUTFILE '<file>' (default
// FIELDS and LINES options, so a plain LOAD DATA INFILE reads it back), then
// writes the structure files (WriteStructureFiles; an index read error is
// returned). The file is named to the server as it is on disk, in a string
// literal that no quote or backslash can end early (the session's sql_mode
// is asked when the path holds a backslash). The server writes the file on
// its own machine, as its own system user, so the set folder must be one it
// can write and its secure_file_priv allows. Errors name the alias:
// InvalidArgument for another engine kind, IoError when the old file cannot
// be removed, and the server's own refusal.
Status ExportServerTable(db::TMTable& table, const std::string& setFolder, const std::string& base,
                         bool withIndexes);

// One run of the SQL Server bulk-copy tool for one table.
struct BulkCopyCall {
    std::string program;   // path of freebcp or bcp
    std::string database;  // the SQL Server database
    std::string owner;     // "dbo." with its dot; may be empty
    std::string table;
    std::string dataFile;
    bool nativeFormat = false;  // -n (native) instead of -c (character)
    std::string user;
    std::string password;
    std::string server;
};

// Whether program (a path) is FreeTDS's freebcp, judged by its file name.
// freebcp reads the password from standard input when given "-P -".
bool IsFreeBcp(std::string_view program);

// The variable Microsoft's bcp (like sqlcmd) reads the password from when
// it is given no -P.
inline constexpr std::string_view kBcpPasswordVariable = "SQLCMDPASSWORD";

// The tool's arguments for direction ("out" or "in"):
//   <database>.<owner><table> <direction> <dataFile> -c|-n -U <user>
//   [-P -] -S <server>
// The password is never among them, so it never shows in the process list:
// freebcp gets "-P -" and reads it from standard input; Microsoft's bcp
// gets no -P and reads it from kBcpPasswordVariable. An empty user is still
// passed, as an empty argument.
std::vector<std::string> BulkCopyArguments(const BulkCopyCall& call, std::string_view direction);

// Runs the tool (without a shell; the password on its standard input for
// freebcp, in its environment for bcp) and waits for it. For "out" an old data file is removed
// first, so success means the tool wrote the file anew. InvalidArgument for another direction or no
// program; Failed when the tool cannot be started, is ended by a signal, exits with a code other
// than 0, or (for "out") leaves no data file; IoError when an old data file cannot be removed.
// Messages name the table and end with the end of the tool's output; the password is in neither (it
// is scrubbed from the output) and no command line is quoted.
Status RunBulkCopy(const BulkCopyCall& call, std::string_view direction);

// SQL Server bulk-copy path for one table: RunBulkCopy(call, "out") (the
// data file is call.dataFile, or <setFolder><base>.TXT when that is empty),
// then the structure files of table (WriteStructureFiles), where an index
// read error is not fatal: logLine gets the bare table name and the table
// goes on without an .Idx file. Errors are prefixed with the table's alias.
Status ExportBulkCopyTable(db::TMTable& table, const BulkCopyCall& call,
                           const std::string& setFolder, const std::string& base, bool withIndexes,
                           const std::function<void(const std::string&)>& logLine);

// Where the bulk-copy tool finds a database's tables.
struct OwnerAndServer {
    std::string owner;   // the tables' owner with a trailing ".", "dbo." by default
    std::string server;  // what goes after "-S"
};

// For the connected session: owner is the owner of the first user table the
// SQL Server catalogue lists (sysobjects and sysusers) followed by ".", or
// "dbo." when it lists none; server is db::ServerNameOf(the session's
// alias). The engine's error, naming the alias, when the catalogue cannot be
// read.
Result<OwnerAndServer> ReadOwnerAndServer(db::Session& session);

}  // namespace corvane::engine
