#pragma once

// The SQLite connection behind OpenSqliteConnection, shared by the driver's
// files: sqlite_connection.cpp (open, statements, binding, transactions),
// sqlite_reader.cpp (queries and table exports), sqlite_scan.cpp (the kinds
// pass of an export), sqlite_catalogue.cpp (tables, columns, indexes,
// definitions, row estimates) and sqlite_loader.cpp (importRows).
//
// SQLite keeps a type per value, not per column: a column's declared type
// only gives it an affinity, and any row may hold an integer, a real, text or
// a blob. A table is read once with its declared types; only when a value
// does not fit them does an aggregate pass (in the same read transaction)
// note which kinds of values each column really holds. A column then gets a
// wider field of one kind where one holds all its values, and otherwise an
// ftVariant field, which keeps each value in its own class.
//
// One connection is used by one thread at a time (the handle is opened
// without SQLite's own mutex). Errors come back as Status values naming the
// alias and SQLite's message; nothing throws.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/sqlite/sqlite_bind.h"
#include "db/sqlite/sqlite_scan.h"
#include "db/sqlite/sqlite_text_forms.h"
#include "db/sqlite/sqlite_types.h"

namespace corvane::db::sqlite_detail {

using dataset::FieldDefs;

class SqliteConnection final : public Connection {
public:
    SqliteConnection(ConnectParams params, sqlite3* db)
        : Connection(params.alias, '"', '"'), params_(std::move(params)), db_(db) {}
    ~SqliteConnection() override { sqlite3_close_v2(db_); }

    // Registers the aggregate of the export's kinds pass; outside a pass its
    // plan is empty and every call of it is an error.
    Status registerFunctions();

    Status execute(std::string_view sql) override;
    Status execute(std::string_view sql, std::span<const dataset::Value> params) override;

    Status query(std::string_view sql, RowSink& sink) override { return query(sql, {}, sink); }

    Status query(std::string_view sql, std::span<const dataset::Value> params,
                 RowSink& sink) override;

    Result<std::vector<TableRef>> listTables() override;
    Result<std::vector<IndexInfo>> tableIndexes(const TableRef& table) override;
    Result<std::uint64_t> estimatedRowCount(const TableRef& table) override;
    Status prefetchCatalogue() override;
    Result<std::string> createTableScript(const TableRef& table) override;
    Result<FieldDefs> tableColumns(const TableRef& table) override;
    Status exportTable(const TableRef& table, RowSink& sink) override;

    Result<LoadReport> importRows(const TableRef& table, const std::vector<std::string>& columns,
                                  const dataset::FieldDefs& columnTypes,
                                  const std::vector<int>& sourceIndex, dataset::CdsReader& source,
                                  const ImportOptions& options) override;

    Status begin() override { return execute("BEGIN"); }
    Status commit() override { return execute("COMMIT"); }
    Status rollback() override { return execute("ROLLBACK"); }
    bool inTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

private:
    Status fail(std::string_view what) const {
        return DriverError(params_, what, sqlite3_errmsg(db_));
    }

    // Runs a small catalogue query and keeps every cell as text.
    Status textRows(std::string_view sql, std::span<const dataset::Value> params,
                    std::vector<std::vector<std::string>>* out);

    static std::string columnText(sqlite3_stmt* s, int i) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    }

    // Prepares exactly one statement; more than one in sql is an error.
    Status prepare(std::string_view sql, Stmt* out);

    // Prepares one statement and binds params to its "?" placeholders.
    // Text forms of dates and decimals live in scratch until the statement
    // has run.
    Status prepareBound(std::string_view sql, std::span<const dataset::Value> params, Stmt* out,
                        std::vector<std::array<char, kNumberBuffer>>* scratch);

    // Hands the rows of a statement whose first step returned rc to sink.
    // strict: read as the declared fields only (StatementRow); a value that
    // does not fit then sets *misfit and ends the stream without an error.
    Status stream(sqlite3_stmt* s, int rc, const FieldDefs& fields, RowSink& sink,
                  std::string_view what, bool* misfit = nullptr);

    // The table's columns (generated and hidden ones left out, since they
    // cannot be loaded) with their declared fields.
    // The table's columns; the last table's answer is kept while the
    // schema version holds (a load asks twice: to match, then to load).
    Status readColumns(const TableRef& table, std::vector<Column>* out);
    Status readColumnsNow(const TableRef& table, const std::string& version,
                          std::vector<Column>* out);
    struct LastColumns {
        TableRef table;
        std::string version;
        std::vector<Column> columns;
    };
    std::optional<LastColumns> lastColumns_;

    // The aggregate pass over the whole table: what each column holds.
    Status scanColumns(const TableRef& table, const std::vector<Column>& columns,
                       std::vector<Seen>* out);

    // Reads the table with its declared fields, and again with the fields of
    // what it holds where a value does not fit them (see the kinds pass).
    Status exportColumns(const TableRef& table, const std::vector<Column>& columns, RowSink& sink);

    ConnectParams params_;
    sqlite3* db_;
    ScanPlan scanPlan_;  // what corvane_kinds() checks during an export's pass

    // What a schema's catalogue says of its tables, read whole once per
    // schema version: sqlite_master has no index on names and
    // pragma_table_list goes through every table even when given one, so
    // a lookup of one table costs as much as reading them all.
    // A column as pragma_table_xinfo lists it (hidden ones left out).
    struct RawColumn {
        std::string name, type;
        bool notNull = false;
        int pk = 0;  // its place in the primary key, 0 when not in it
    };
    struct RawColumns {
        std::vector<RawColumn> columns;
        bool pkHasIndex = false;  // the primary key has an index of its own
    };
    struct SchemaCatalogue {
        struct Kind {
            bool isTable = false;  // not a view, virtual or shadow table
            bool withoutRowid = false;
        };
        std::string version;                         // PRAGMA schema_version when read
        std::map<std::string, std::string> scripts;  // CREATE TABLE texts by name
        std::map<std::string, Kind> kinds;  // by name in ASCII lower case, as SQLite matches
        // The columns of every table, keyed as kinds; empty when they could
        // not all be read at once (a virtual table's module missing): each
        // table's are then read when asked for.
        std::map<std::string, RawColumns> columns;
    };
    void readAllColumns(const std::string& schema, SchemaCatalogue& c);
    // PRAGMA schema_version of the schema ("" for main): any change of any
    // table's definition, by any connection, changes it.
    Result<std::string> schemaVersion(const std::string& schema);
    // The schema's catalogue as prefetchCatalogue read it, while the schema
    // is still at that version; nullptr otherwise, and the caller asks
    // about its one table.
    const SchemaCatalogue* schemaCatalogue(const std::string& schema, const std::string& version);
    Status readSchemaCatalogue(const std::string& schema);
    std::map<std::string, SchemaCatalogue> catalogues_;  // by schema ("" for main)
    Stmt versionStmt_;  // PRAGMA schema_version of main, prepared once
};

}  // namespace corvane::db::sqlite_detail
