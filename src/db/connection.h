#pragma once

// The driver interface: one Connection per open database, implemented once
// per client library (src/db/sqlite/, src/db/postgresql/, src/db/mysql/,
// and src/db/odbc/ for ODBC data sources and SQL Server through FreeTDS).
// Everything above this layer talks to databases through it, mostly by way
// of TMTable (db/table.h).
//
// Threads: a Connection is used by one thread at a time.
// Errors: every failure is a Status whose message names the alias and
// carries the engine's own message, with the password scrubbed out.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/cds_reader.h"
#include "dataset/field.h"
#include "dataset/value.h"
#include "util/status.h"

namespace corvane::db {

// What opening a connection needs. `params` are the alias's NAME=value lines
// (SERVER NAME, PORT, DATABASE NAME, PATH, ...); user and password come from
// the job (USER NAME= / PASSWORD= of the connection's parameter list).
struct ConnectParams {
    std::string alias;
    std::string driver;  // DRIVER of the alias: SQLITE, POSTGRESQL, MYSQL, ...
    std::vector<std::string> params;
    std::string user;
    std::string password;
    int connectTimeoutSeconds = 15;
    // The alias is an ODBC data source (db/alias_params.h) that no alias of
    // the session or the alias file hides: it connects through ODBC by its name.
    bool odbcDataSource = false;
    // false: a database file that does not exist is an error instead of
    // being made empty (SQLite), for runs that only read the database.
    bool createIfMissing = true;
};

// A table, optionally in a schema other than the connection's default.
// text() is how the rest of the program names it (table lists, file
// headers, logs): "name" or "schema.name", where a part that contains "."
// or '"' or is empty is written in double quotes with '"' doubled, so every
// text parses back to the same two parts.
struct TableRef {
    std::string schema;  // empty: the connection's default schema
    std::string name;

    std::string text() const;
    static TableRef Parse(std::string_view text);
    friend bool operator==(const TableRef&, const TableRef&) = default;
};

// One row of a result, read with the getter of each field's storage class
// (dataset::StorageClassOf). Valid only during RowSink::row().
class ResultRow {
public:
    virtual ~ResultRow() = default;
    virtual bool isNull(std::size_t i) const = 0;
    virtual std::int64_t getInt(std::size_t i) const = 0;
    virtual double getDouble(std::size_t i) const = 0;
    virtual bool getBool(std::size_t i) const = 0;
    virtual dataset::Date getDate(std::size_t i) const = 0;
    virtual dataset::Time getTime(std::size_t i) const = 0;
    virtual dataset::DateTime getDateTime(std::size_t i) const = 0;
    // Text (UTF-8), bytes, or canonical decimal text.
    virtual std::string_view getBytes(std::size_t i) const = 0;
    // The class of a non-NULL value of an ftVariant field, whose value is
    // then read with that class's getter. Only drivers whose results have
    // ftVariant fields (SQLite's table exports) override it.
    virtual dataset::VariantClass getVariantClass(std::size_t /*i*/) const {
        return dataset::VariantClass::kText;
    }
};

// Value i of a row read with the getter of its storage class (copies text
// and bytes); for tests, small catalogue reads and messages, not bulk paths.
dataset::Value ResultValue(const ResultRow& row, std::size_t i, dataset::StorageClass storage);

// Receives a result as it streams in. An error returned from either call
// stops the query, which then returns that error.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The result's fields, before its rows. A table export may call it again
    // to start over with other fields (SQLite, when a value does not fit
    // its column's declared type): the sink then drops the rows it had.
    virtual Status begin(const dataset::FieldDefs& fields) = 0;
    virtual Status row(const ResultRow& row) = 0;
};

// Outcome of loading rows into a table.
struct LoadReport {
    std::uint64_t rowsRead = 0;      // rows taken from the source
    std::uint64_t rowsLoaded = 0;    // rows the database accepted
    std::uint64_t rowsRejected = 0;  // rows the database refused (counted, not dropped silently)
    std::string firstError;          // the engine's message for the first refused row
    // Fields of the file that no column of the table took: their values
    // were not loaded.
    std::vector<std::string> fieldsNotLoaded;
    // Rows were refused inside a transaction the caller opened: the rows
    // before the refusal may still be in it, so it must be rolled back.
    bool callerMustRollBack = false;
};

// One key or index of a table as the engine's catalogue describes it.
// Expression and partial indexes are left out: an index line cannot hold them.
struct IndexInfo {
    enum class Kind {
        kPrimary,           // the primary key
        kUniqueConstraint,  // a UNIQUE table constraint (PostgreSQL, SQLite)
        kUnique,            // a unique index
        kPlain,             // an index that allows duplicates
    };
    std::string name;  // as the engine names it; "" for keys the engine leaves unnamed
    std::vector<std::string> columns;  // in key order; a MySQL prefix column as name(length)
    Kind kind = Kind::kPlain;

    friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

// Called during a load with the rows read so far and the source's total.
using LoadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How importRows loads.
struct ImportOptions {
    LoadProgress progress;
    // The caller has just created the table and nothing has been in it: the
    // engine may take its path for filling a new table (MariaDB: no undo
    // per row, indexes built sorted, unique keys checked as they are built).
    // Not for a table merely found empty: rows deleted but not yet purged
    // would keep MariaDB on its usual path, without the unique checks.
    bool emptyTable = false;
};

class Connection {
public:
    virtual ~Connection() = default;

    const std::string& alias() const { return alias_; }

    // Runs one statement that returns no rows.
    virtual Status execute(std::string_view sql) = 0;
    // Runs one statement with "?" placeholders bound to params in order
    // (values are bound, never pasted into the text).
    virtual Status execute(std::string_view sql, std::span<const dataset::Value> params) = 0;
    // Runs a query and streams its rows into sink; memory stays flat
    // whatever the result's size.
    virtual Status query(std::string_view sql, RowSink& sink) = 0;
    virtual Status query(std::string_view sql, std::span<const dataset::Value> params,
                         RowSink& sink) = 0;

    // Base tables only (no views, no system tables), as the engine names
    // them; schema-qualified where the schema is not the default one.
    virtual Result<std::vector<TableRef>> listTables() = 0;
    // The table's columns in order, typed as they will be stored; ftAutoInc
    // marks columns whose values the database assigns.
    virtual Result<dataset::FieldDefs> tableColumns(const TableRef& table) = 0;

    // The table's keys and indexes: the primary key first, then the others
    // ordered by name.
    virtual Result<std::vector<IndexInfo>> tableIndexes(const TableRef& table) = 0;
    // The engine's own CREATE TABLE text for the table (without its
    // separately created indexes where the engine keeps them apart).
    virtual Result<std::string> createTableScript(const TableRef& table) = 0;

    // The engine's cheap guess of the table's row count (statistics, no
    // scan), for progress bars only. Unsupported where the engine keeps none.
    virtual Result<std::uint64_t> estimatedRowCount(const TableRef& /*table*/) {
        return Status::Unsupported(alias() + ": no row estimate");
    }

    // Reads what the catalogue says about every table listTables lists
    // (columns, keys, definitions, estimates) at once, so a run over many
    // tables asks the server once instead of once per table. The caller
    // changes no table's definition until its transaction ends; the answers
    // hold until then. Engines whose catalogue costs nothing per table
    // keep the default, which reads nothing.
    virtual Status prefetchCatalogue() { return Status::Ok(); }

    // Streams every row of a table through the engine's fastest consistent
    // read path (one snapshot; no paging).
    virtual Status exportTable(const TableRef& table, RowSink& sink) = 0;

    // Appends the rows of a .cds file to a table: destination column
    // columns[k] (of type columnTypes[k]) gets source field sourceIndex[k].
    // Values of auto-increment columns are loaded as they are, and the
    // engine's counter is moved past them. Runs inside the caller's
    // transaction when one is open. Rows the engine refuses are counted in
    // the report; a failure of the source file or of the connection is an
    // error.
    virtual Result<LoadReport> importRows(const TableRef& table,
                                          const std::vector<std::string>& columns,
                                          const dataset::FieldDefs& columnTypes,
                                          const std::vector<int>& sourceIndex,
                                          dataset::CdsReader& source,
                                          const ImportOptions& options) = 0;

    // Runs one statement that returns no rows such that, inside an open
    // transaction, its failure undoes only itself and the transaction goes
    // on (a savepoint around it, for engines where a failed statement
    // aborts the whole transaction). Outside a transaction, execute(sql).
    virtual Status executeAlone(std::string_view sql);

    virtual Status begin() = 0;
    virtual Status commit() = 0;
    virtual Status rollback() = 0;
    virtual bool inTransaction() const = 0;

    // The identifier as a quoted identifier of this connection: the quote
    // of its engine's dialect, or the one an ODBC data source names.
    std::string quoteIdentifier(std::string_view name) const;
    // The table as this engine's quoted (schema-qualified) name.
    std::string quoteTable(const TableRef& table) const;

protected:
    // quote: the identifier quote of the engine (Dialect::quoteOpen/quoteClose).
    Connection(std::string alias, char quoteOpen, char quoteClose)
        : alias_(std::move(alias)), quoteOpen_(quoteOpen), quoteClose_(quoteClose) {}
    // For drivers that learn the quote from the data source once connected.
    void useQuote(char quote) { quoteOpen_ = quoteClose_ = quote; }

private:
    std::string alias_;
    char quoteOpen_;
    char quoteClose_;
};

// name between open and close, every close inside doubled: the one way
// identifiers are quoted (Connection::quoteIdentifier, Dialect::quoteName).
std::string QuoteIdentifier(std::string_view name, char open, char close);

// Opens a connection with the driver that ConnectParams::driver names
// (case-insensitive: SQLITE, POSTGRESQL, MYSQL natively; MSSQL through
// FreeTDS's ODBC driver); an ODBC data source always goes through ODBC.
// Unsupported drivers and failures to connect are errors naming the alias.
Result<std::unique_ptr<Connection>> OpenConnection(const ConnectParams& params);

// The message with the password replaced by "********" wherever it stands as
// one. A password of ASCII letters, digits and "_" only goes where it is a
// whole word (not joined to such characters on either side, so "p" stays in
// "unexpectedly" and "app" in "app_x") or follows "-P", "PWD=" or "password="
// (any case); any other password goes wherever it occurs.
std::string ScrubSecret(std::string message, std::string_view password);

// Helpers for the drivers' error messages: "<alias>: <what>: <engine message>".
Status DriverError(const ConnectParams& params, std::string_view what, std::string engineMessage);

// The value of a NAME=value parameter (case-insensitive name), or "".
std::string Param(const ConnectParams& params, std::string_view name);

}  // namespace corvane::db
