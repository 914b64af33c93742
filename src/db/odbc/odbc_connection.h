#pragma once

// The ODBC connection behind OpenOdbcConnection, shared by the driver's
// files: odbc_connection.cpp (connect, what the driver can do, statements
// with parameters), odbc_reader.cpp (results and table exports),
// odbc_catalogue.cpp (tables, columns, keys, indexes, definitions) and
// odbc_loader.cpp (importRows).
//
// Any database through unixODBC: data sources, and aliases whose engine has
// no client library of its own here (MSSQL, through FreeTDS).
//
// Every call goes through the wide API and text travels as UTF-16
// (SQL_C_WCHAR), converted from and to our UTF-8 here, so no locale code page
// comes between; the driver manager converts for drivers without a wide API.
// Numbers, dates and timestamps travel in their binary C forms; exact
// decimals and times of day as text, which keeps every digit and fraction.
//
// Results are fetched in blocks of rows into column-wise buffers. A text or
// binary value longer than its buffer (long columns get a short one) is read
// again whole with SQLGetData, in pieces; where the driver cannot do that
// inside a block, rows are fetched one at a time. Loads bind arrays of
// parameters where the driver reports row counts for them, and one row at a
// time otherwise; rows of a refused array are tried again one by one, so
// every refused row is counted and every accepted one kept.
//
// One connection is used by one thread at a time, as every Connection.
// Errors come back as Status values naming the alias and the driver's
// diagnostics (the password scrubbed); nothing throws.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/odbc/odbc_diagnostics.h"
#include "db/odbc/odbc_text.h"
#include "db/odbc/odbc_types.h"

namespace corvane::db::odbc_detail {

using dataset::FieldDefs;

struct StmtDeleter {
    void operator()(void* h) const { SQLFreeHandle(SQL_HANDLE_STMT, h); }
};
using StmtPtr = std::unique_ptr<void, StmtDeleter>;

// Per-column state of a load: the destination's type and a batch of values.
struct LoadColumn {
    std::string name;
    FieldType type = FieldType::ftString;  // where values of other kinds convert to
    StorageClass storage = StorageClass::kText;
    Form form = Form::kText;
    SQLSMALLINT cType = SQL_C_WCHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    std::size_t source = 0;
    StorageClass sourceStorage = StorageClass::kText;

    // The batch: fixed values back to back, or variable ones concatenated.
    std::vector<char> fixed;
    std::string var;
    std::vector<std::size_t> end;  // end offset in var of each row's value
    std::size_t maxBytes = 0;
    std::vector<SQLLEN> indicator;
    // The array handed to the driver: variable values padded to one width.
    std::vector<char> array;
    std::size_t width = 0;

    void clear() {
        fixed.clear();
        var.clear();
        end.clear();
        indicator.clear();
        maxBytes = 0;
    }
    // Forgets the values of the last row.
    void dropLast() {
        indicator.pop_back();
        if (IsVariable(form)) {
            end.pop_back();
            var.resize(end.empty() ? 0 : end.back());
        } else {
            fixed.resize(indicator.size() * FixedSize(form));
        }
    }
};

class OdbcConnection final : public Connection {
public:
    OdbcConnection(ConnectParams params, SQLHENV env, SQLHDBC dbc)
        : Connection(params.alias, '"', '"'), params_(std::move(params)), env_(env), dbc_(dbc) {}

    ~OdbcConnection() override {
        if (inTxn_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }

    // Reads what the driver can do; sets up the session where the engine needs it.
    Status init();

    Status execute(std::string_view sql) override { return execute(sql, {}); }

    Status execute(std::string_view sql, std::span<const dataset::Value> params) override {
        const std::string what = "the statement failed";
        auto st = prepareBound(sql, params, what);
        if (!st.ok()) return st.status();
        return drainResults(st->get(), what);
    }

    Status query(std::string_view sql, RowSink& sink) override { return query(sql, {}, sink); }

    Status query(std::string_view sql, std::span<const dataset::Value> params,
                 RowSink& sink) override;

    Result<std::vector<TableRef>> listTables() override;
    Result<dataset::FieldDefs> tableColumns(const TableRef& table) override;
    Result<std::vector<IndexInfo>> tableIndexes(const TableRef& table) override;
    Result<std::string> createTableScript(const TableRef& table) override;
    Status exportTable(const TableRef& table, RowSink& sink) override;
    Result<LoadReport> importRows(const TableRef& table, const std::vector<std::string>& columns,
                                  const dataset::FieldDefs& columnTypes,
                                  const std::vector<int>& sourceIndex, dataset::CdsReader& source,
                                  const ImportOptions& options) override;

    Status begin() override {
        if (inTxn_)
            return DriverError(params_, "cannot begin a transaction", "one is already open");
        if (!SQL_SUCCEEDED(SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT,
                                              reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                              SQL_IS_UINTEGER))) {
            return fail(SQL_HANDLE_DBC, dbc_, "cannot begin a transaction");
        }
        inTxn_ = true;
        return Status::Ok();
    }
    Status commit() override { return endTransaction(SQL_COMMIT, "cannot commit"); }
    Status rollback() override { return endTransaction(SQL_ROLLBACK, "cannot roll back"); }
    bool inTransaction() const override { return inTxn_; }

private:
    Status error(std::string_view what, std::string text) const {
        // The password may come back as the driver saw it: in braces.
        text = ScrubSecret(std::move(text), ConnectValue(params_.password));
        return DriverError(params_, what, std::move(text));
    }
    Status fail(SQLSMALLINT type, SQLHANDLE h, std::string_view what) const {
        return error(what, DiagText(ReadDiagnostics(type, h)));
    }

    Result<StmtPtr> newStatement(std::string_view what) {
        SQLHSTMT h = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) {
            return fail(SQL_HANDLE_DBC, dbc_, what);
        }
        return StmtPtr(h);
    }

    Result<std::u16string> wide(std::string_view text, std::string_view what) const {
        std::u16string w;
        w.reserve(text.size() + 1);
        if (!AppendUtf16(text, w)) return error(what, "the text is not valid UTF-8");
        return w;
    }

    // Prepares a statement and binds its "?" placeholders to params; the
    // statement has run when this returns.
    Result<StmtPtr> prepareBound(std::string_view sql, std::span<const dataset::Value> params,
                                 std::string_view what);

    // Reads every further result of a statement that ran; the first error wins.
    Status drainResults(SQLHSTMT h, std::string_view what) {
        for (;;) {
            const SQLRETURN rc = SQLMoreResults(h);
            if (rc == SQL_NO_DATA) return Status::Ok();
            if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
        }
    }

    // Streams the current result of h, whose columns are fields, into sink.
    Status stream(SQLHSTMT h, const FieldDefs& fields, RowSink& sink, std::string_view what);

    // Reads the whole value of column col, in pieces, into out (its C form);
    // *isNull tells a NULL.
    Status readWhole(SQLHSTMT h, SQLUSMALLINT col, Form form, std::string& out, bool* isNull,
                     std::string_view what);
    // The same for a value of a fixed C form.
    Status readFixed(SQLHSTMT h, SQLUSMALLINT col, Form form, std::string& out, bool* isNull,
                     std::string_view what);

    Status endTransaction(SQLSMALLINT kind, std::string_view what) {
        if (!inTxn_) return DriverError(params_, what, "no transaction is open");
        Status s;
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, kind))) {
            s = fail(SQL_HANDLE_DBC, dbc_, what);
            if (kind == SQL_COMMIT) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        }
        SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT,
                           reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
        inTxn_ = false;
        return s;
    }

    // Catalogue results are small: every cell as text (nullopt for NULL).
    using CatalogRow = std::vector<std::optional<std::string>>;
    Result<std::vector<CatalogRow>> readCatalog(SQLHSTMT h, SQLSMALLINT rc, std::string_view what);
    // The rows of a catalogue function about one table: call(statement,
    // schema, schema length, name) runs it on a new statement, with the
    // schema and name in UTF-16 (as search patterns where the function takes
    // patterns), and no schema (nullptr, 0) where schema is "".
    template <class Call>
    Result<std::vector<CatalogRow>> readTableCatalog(const std::string& schema,
                                                     const std::string& name, bool patterns,
                                                     std::string_view what, Call call);

    // A search pattern that matches the name only.
    std::u16string pattern(std::string_view name) const {
        std::u16string w;
        std::u16string plain;
        AppendUtf16(name, plain);
        for (char16_t c : plain) {
            if (!escape_.empty() && (c == u'_' || c == u'%' || c == escape_[0])) w += escape_;
            w += c;
        }
        return w;
    }

    // The schema a name without one means: the engine's current one where
    // we know how to ask, else "" (the driver's own choice).
    const std::string& defaultSchema();
    std::string schemaOf(const TableRef& table) {
        return table.schema.empty() ? defaultSchema() : table.schema;
    }

    Result<std::vector<ColumnDesc>> describe(const TableRef& table);
    Result<std::vector<std::string>> primaryKey(const TableRef& table, std::string* name);

    // Loads: binds the batch's arrays from row first on, count rows.
    Status bindLoad(SQLHSTMT h, std::vector<LoadColumn>& cols, std::size_t first, std::size_t count,
                    std::string_view what);
    // Appends one source value for column c; false with *problem when it
    // cannot be stored in the column's type.
    static bool appendValue(LoadColumn& c, const dataset::RowView& row, std::string* problem);

    bool isPostgres() const { return dbms_ == "PostgreSQL"; }

    ConnectParams params_;
    SQLHENV env_;
    SQLHDBC dbc_;
    bool inTxn_ = false;
    std::u16string escape_;  // the search pattern escape; empty when the driver has none
    SQLUINTEGER getData_ = 0;
    bool paramArrays_ = false;
    std::string dbms_;
    std::optional<std::string> defaultSchema_;
};

}  // namespace corvane::db::odbc_detail
