#pragma once

// The MariaDB/MySQL connection behind OpenMySqlConnection, shared by the
// driver's files: mysql_connection.cpp (connect, statements, transactions),
// mysql_reader.cpp (results and table exports), mysql_catalogue.cpp (tables,
// columns, indexes, definitions, row estimates) and mysql_loader.cpp
// (importRows).
//
// MariaDB/MySQL through MariaDB Connector/C (libmariadb).
//
// Reads use the binary protocol (prepared statements, rows fetched one at a
// time without buffering the result): it is exact for FLOAT and DOUBLE and
// about twice as fast as the text protocol for tables with dates and
// doubles. Loads stream the .cds rows into LOAD DATA LOCAL INFILE through
// an in-memory handler, and fall back to bound multi-row INSERTs where the
// server or the alias does not allow LOCAL INFILE.
//
// One connection is used by one thread at a time, as every Connection.
// Errors come back as Status values naming the alias and the engine's
// message; nothing throws.

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/value.h"
#include "db/connection.h"
#include "db/mysql/mysql_types.h"

namespace corvane::db::mysql_detail {

using dataset::FieldDefs;
using dataset::Value;

struct LoadColumn;
class RowFeed;

// Owns a prepared statement handle.
struct StatementHandle {
    MYSQL_STMT* stmt = nullptr;
    explicit StatementHandle(MYSQL* mysql) : stmt(mysql_stmt_init(mysql)) {}
    ~StatementHandle() {
        if (stmt) mysql_stmt_close(stmt);
    }
    StatementHandle(const StatementHandle&) = delete;
    StatementHandle& operator=(const StatementHandle&) = delete;
};

class MySqlConnection final : public Connection {
public:
    MySqlConnection(const ConnectParams& params, MYSQL* mysql)
        : Connection(params.alias, '`', '`'), params_(params), mysql_(mysql) {
        // Installed for the connection's whole life: a file request from the
        // server is answered only while a load of ours is running, and only
        // for its token, so a hostile server cannot read local files.
        mysql_set_local_infile_handler(mysql_, &InfileInit, &InfileRead, &InfileEnd, &InfileError,
                                       this);
    }

    ~MySqlConnection() override { mysql_close(mysql_); }

    Status execute(std::string_view sql) override {
        if (mysql_real_query(mysql_, sql.data(), sql.size())) return fail("statement failed");
        return drainResults("statement failed");
    }

    Status execute(std::string_view sql, std::span<const Value> params) override {
        return runPrepared(sql, params, nullptr, nullptr, "statement failed");
    }

    Status query(std::string_view sql, RowSink& sink) override {
        return runPrepared(sql, {}, &sink, nullptr, "query failed");
    }

    Status query(std::string_view sql, std::span<const Value> params, RowSink& sink) override {
        return runPrepared(sql, params, &sink, nullptr, "query failed");
    }

    Result<std::vector<TableRef>> listTables() override;
    Result<std::uint64_t> estimatedRowCount(const TableRef& table) override;
    Result<std::vector<IndexInfo>> tableIndexes(const TableRef& table) override;
    Result<std::string> createTableScript(const TableRef& table) override;
    Result<FieldDefs> tableColumns(const TableRef& table) override;
    Status exportTable(const TableRef& table, RowSink& sink) override;

    Result<LoadReport> importRows(const TableRef& table, const std::vector<std::string>& columns,
                                  const FieldDefs& columnTypes, const std::vector<int>& sourceIndex,
                                  dataset::CdsReader& source,
                                  const ImportOptions& options) override;

    Status begin() override { return execute("START TRANSACTION"); }
    Status commit() override { return execute("COMMIT"); }
    Status rollback() override { return execute("ROLLBACK"); }

    bool inTransaction() const override {
        unsigned status = 0;
        if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status)) return false;
        return (status & SERVER_STATUS_IN_TRANS) != 0;
    }

private:
    using Rows = std::vector<std::vector<std::optional<std::string>>>;

    Status fail(std::string_view what) const {
        return DriverError(params_, what, mysql_error(mysql_));
    }
    Status failStatement(MYSQL_STMT* stmt, std::string_view what) const {
        return DriverError(params_, what, mysql_stmt_error(stmt));
    }

    // Reads and frees whatever results a text-protocol statement produced.
    Status drainResults(std::string_view what);

    // Prepares, binds and runs sql; streams its rows into sink (when given)
    // typed by fields (when given; else from the result's metadata).
    Status runPrepared(std::string_view sql, std::span<const Value> params, RowSink* sink,
                       const FieldDefs* fields, const std::string& what);

    // A small result with every value as text (NULL as nullopt).
    Result<Rows> fetchAll(std::string_view sql, std::span<const Value> params,
                          const std::string& what);

    // The catalogue's columns of table, in their order; NotFound without them.
    Result<std::vector<ColumnInfo>> catalogColumns(const TableRef& table);

    // First warning or error of the last statement, which left count of
    // them; "" when there is none (notes do not count).
    std::string firstWarning(unsigned count);

    Status loadWithInfile(const TableRef& table, const std::vector<LoadColumn>& columns,
                          RowFeed& feed, std::uint64_t* affected);
    Status loadWithInserts(const TableRef& table, const std::vector<LoadColumn>& columns,
                           dataset::CdsReader& source, const LoadProgress& progress,
                           std::uint64_t* rowsRead, std::string* refused);

    // The client library's LOAD DATA LOCAL file handler (mysql_loader.cpp).
    static int InfileInit(void** ptr, const char* filename, void* userdata);
    static int InfileRead(void* ptr, char* buf, unsigned int len);
    static void InfileEnd(void*);
    static int InfileError(void* ptr, char* msg, unsigned int len);

    ConnectParams params_;
    MYSQL* mysql_;
    bool localInfile_ = true;  // false once the server refused LOAD DATA LOCAL
    RowFeed* feed_ = nullptr;  // the load in progress, if any
};

}  // namespace corvane::db::mysql_detail
