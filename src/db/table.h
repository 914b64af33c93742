#pragma once

// TMTable: the per-table object through which runs talk to a database. It
// works through the run's Session (db/session.h), acts on TableName and runs
// SQL in the session's dialect. Create it for one table step and drop it
// after; the session must outlive it.
//
// Errors come back as Status values naming the alias; nothing throws.
// The thread that owns the session only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/dialect.h"
#include "db/engine_kind.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::db {

class Session;

class TMTable {
public:
    explicit TMTable(Session& session) : session_(&session) {}

    Session& session() const { return *session_; }

    std::string TableName;  // "name" or "schema.name" (TableRef::text form)
    std::vector<std::string> SQL;
    std::vector<std::string> IndexCreate;  // index definition lines (db/structure.h)
    // The table object's fields: what CreateTableFromFields creates.
    dataset::FieldDefs Fields;
    // Fired while a data file loads: rows done so far and the file's total.
    std::function<void(std::int64_t progress, std::int64_t count)> OnLoadingCds;

    // The session's alias.
    const std::string& ResolveAlias() const;
    // The session's engine kind and dialect.
    EngineKind kind() const;
    const Dialect& dialect() const;

    // "[TABLENAME]" replaced by TableName; for MySQL also the in-house
    // "TB_" prefixes lower-cased and backslashes doubled for MySQL strings.
    std::string PrepareStatement(std::string_view statement) const;

    // Runs one prepared statement that returns no rows; with withTrace set it is
    // written to the statement trace (CORVANE_SQL_TRACE) first.
    Status ExecuteStatement(std::string_view statement, bool withTrace = true);
    // Makes the prepared statement the table's SQL; SaveToDataFile and
    // ForEachRow then read its result.
    Status OpenStatement(std::string_view statement);
    void Close() { SQL.clear(); }
    // Streams the rows of SQL (or of the whole table when SQL is empty).
    Status ForEachRow(RowSink& sink);

    // Whether a table of that name exists, as the dialect asks the catalogue.
    Result<bool> HasTable(std::string_view name);
    // Drops the named table (TableName when name is empty) if it exists.
    Status DropTable(std::string_view name = {});
    // MySQL: the server loads the .CSV file beside path into TableName.
    Status LoadCsvFile(const std::string& path);
    // Writes the result of SQL, or the whole table TableName, to a .cds file.
    Status SaveToDataFile(const std::string& path);
    // Appends the rows of a data file to TableName. A .cds file loads inside
    // one transaction (the caller's, when one is open): when any row is
    // refused or the file is damaged, the table keeps its old rows and the
    // report or error says why. A missing or empty file loads nothing. The
    // file is read through ops.
    Result<LoadReport> LoadFromDataFile(const std::string& path,
                                        util::FileOps& ops = util::FileOps::System());
    // Appends the rows of the .cds files of one table (its own file and
    // its volumes) as one load, all or nothing, as above; every file must
    // be a whole .cds file (an empty one is an error here).
    // emptyTable: the caller has just created the table (see ImportOptions).
    // The files are read through ops.
    Result<LoadReport> LoadFromDataFiles(const std::vector<std::string>& paths,
                                         bool emptyTable = false,
                                         util::FileOps& ops = util::FileOps::System());

    // Runs SQL built from quoted names (the structure operations' DDL): with
    // the statement trace, without PrepareStatement's rewriting, which would
    // change a quoted name (a doubled backslash names another table).
    Status ExecuteDdl(std::string_view sql);
    // ExecuteDdl through Connection::executeAlone: a failure inside the
    // run's transaction undoes only this statement.
    Status ExecuteDdlAlone(std::string_view sql);

    // Structure (db/table_structure.cpp); their DDL runs through ExecuteDdl.

    // Creates TableName from Fields (a field named by the first IndexCreate
    // line's key becomes required), then its indexes. "Missing TableName"
    // when TableName is empty.
    Status CreateTableFromFields();
    // Creates TableName with the fields stored in a .cds file; no indexes.
    Status CreateTableFromFile(const std::string& path);
    // The CREATE TABLE text of the existing table, as a backup keeps it.
    Result<std::string> GetCreateScript();
    // Replaces list with the index definition lines of the existing table
    // (empty where the dialect reads none: Dialect::readsIndexLines).
    Status ReadIndexDefinitions(std::vector<std::string>& list);
    // Makes the table's indexes and keys those of IndexCreate. Does nothing
    // when IndexCreate or TableName is empty or for Oracle and dBase. MySQL,
    // PostgreSQL and SQLite keep the indexes that already match a line and
    // change only the others (Dialect::indexUpkeep).
    Status CreateIndexes();
    // Drops the table's indexes and key constraints, as far as the kind can.
    Status DropIndexes();

    // The session's open connection, or an error naming the alias.
    Result<Connection*> connection() const;

private:
    // Writes sql to the statement trace under this table's name.
    void trace(std::string_view sql) const;

    Session* session_;
};

// Appends one line to the statement trace file named by CORVANE_SQL_TRACE
// (nothing when unset): "[yy/mm/dd hh:nn:ss owner ] statement", the
// password scrubbed. The file is started afresh beyond 10 MiB.
void TraceStatement(std::string_view owner, std::string_view statement,
                    std::string_view password = {});

}  // namespace corvane::db
