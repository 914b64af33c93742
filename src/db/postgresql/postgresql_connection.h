#pragma once

// The PostgreSQL connection behind OpenPostgresConnection, shared by the
// driver's files: postgresql_connection.cpp (connect, statements with
// parameters, transactions), postgresql_reader.cpp (query results and table
// exports), postgresql_catalogue.cpp (tables, columns, indexes, definitions,
// row estimates) and postgresql_loader.cpp (importRows).
//
// PostgreSQL through libpq.
//
// Whole tables move with COPY in the binary format both ways: it measures
// faster than the text format on the server side and spares us parsing
// numbers and escapes. Catalogue queries and query() use the text format in
// single-row mode, so any statement's result streams.
//
// The session runs with TimeZone UTC (timestamptz values are UTC wall clock
// both ways), ISO dates, hex bytea output, full float precision and the C
// money format, so the text forms that types without a dataset type of their
// own travel in read back the same on any server.
//
// One connection is used by one thread at a time, as every Connection.
// Errors come back as Status values naming the alias and the server's
// message (one line, with its detail and SQLSTATE); nothing throws.

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.h"
#include "db/driver_support/error_text.h"
#include "db/postgresql/postgresql_types.h"

namespace corvane::db::pg_detail {

using dataset::FieldDefs;
using driver_support::OneLine;

// The error of a result: primary message, detail, where it happened and
// the SQLSTATE; the connection's message when there is no result.
std::string ErrorText(const PGresult* r, PGconn* conn);

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct CopyBufferDeleter {
    void operator()(char* p) const { PQfreemem(p); }
};

class PgConnection final : public Connection {
public:
    PgConnection(ConnectParams params, PGconn* conn)
        : Connection(params.alias, '"', '"'), params_(std::move(params)), conn_(conn) {}
    ~PgConnection() override { PQfinish(conn_); }

    Status execute(std::string_view sql) override {
        forget();  // the statement may change a definition
        if (!PQsendQuery(conn_, std::string(sql).c_str()))
            return connectionError("statement failed");
        return finishStatement();
    }

    Status execute(std::string_view sql, std::span<const dataset::Value> params) override {
        forget();
        if (Status s = sendWithParams(sql, params); !s.ok()) return s;
        return finishStatement();
    }

    Status executeAlone(std::string_view sql) override;

    // A query reads: what was read of the catalogue stays (the caller of
    // prefetchCatalogue changes no definition until its transaction ends).
    Status query(std::string_view sql, RowSink& sink) override {
        lastDescribed_.reset();
        const bool inTxn = inTransaction();
        if (!PQsendQuery(conn_, std::string(sql).c_str())) return connectionError("query failed");
        return streamResult(sink, inTxn);
    }

    Status query(std::string_view sql, std::span<const dataset::Value> params,
                 RowSink& sink) override {
        lastDescribed_.reset();
        const bool inTxn = inTransaction();
        if (Status s = sendWithParams(sql, params); !s.ok()) return s;
        return streamResult(sink, inTxn);
    }

    Result<std::vector<TableRef>> listTables() override;
    Result<std::vector<IndexInfo>> tableIndexes(const TableRef& table) override;
    Result<std::string> createTableScript(const TableRef& table) override;

    Result<std::uint64_t> estimatedRowCount(const TableRef& table) override;
    Status prefetchCatalogue() override;
    Result<dataset::FieldDefs> tableColumns(const TableRef& table) override;

    Status exportTable(const TableRef& table, RowSink& sink) override;

    Result<LoadReport> importRows(const TableRef& table, const std::vector<std::string>& columns,
                                  const dataset::FieldDefs& columnTypes,
                                  const std::vector<int>& sourceIndex, dataset::CdsReader& source,
                                  const ImportOptions& options) override;

    Status begin() override {
        if (inTransaction()) {
            return DriverError(params_, "cannot begin a transaction", "one is already open");
        }
        forget();
        return execute("BEGIN");
    }

    Status commit() override {
        forget();
        if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
            // The server would answer COMMIT with a rollback; say so.
            (void)execute("ROLLBACK");
            return DriverError(params_, "cannot commit",
                               "an earlier statement failed, so the transaction was rolled back");
        }
        if (!PQsendQuery(conn_, "COMMIT")) return connectionError("cannot commit");
        return finishStatement();
    }

    Status rollback() override {
        forget();
        return execute("ROLLBACK");
    }

    bool inTransaction() const override {
        const PGTransactionStatusType s = PQtransactionStatus(conn_);
        return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
    }

private:
    Status connectionError(std::string_view what) {
        return DriverError(params_, what, OneLine(PQerrorMessage(conn_)));
    }

    Status resultError(std::string_view what, const PGresult* r) {
        return DriverError(params_, what, ErrorText(r, conn_));
    }

    // Reads every result of the statement just sent; the first error wins.
    Status finishStatement();

    void abandonCopy(ExecStatusType st);

    // Ends the statement in progress, reading and dropping what is left.
    // Unless drainOnly, it is cancelled first; callers drain only inside a
    // transaction (a cancel would abort it) or when the server has already
    // ended the statement.
    void abandon(bool drainOnly);

    // Catalogue query with text parameters; the whole (small) result. The
    // statement is prepared on its first use and reused after, so the
    // server plans it once per connection: sql must be one of a few fixed
    // texts. catalogOnce is for a text made for one call.
    Result<ResultPtr> catalog(const std::string& sql, const std::vector<std::string>& params,
                              std::string_view what);
    Result<ResultPtr> catalogOnce(const std::string& sql, const std::vector<std::string>& params,
                                  std::string_view what);

    // A table's row of pg_class, as the catalogue statements need it.
    struct Relation {
        char relkind = 'r';
        std::optional<std::uint64_t> estimate;  // none: never analysed
        std::optional<std::string> partitionKey;
        std::optional<std::string> parents;  // the tables it inherits from
    };
    // What the catalogue says about a set of tables, by oid.
    struct Catalogue {
        bool complete = false;  // every table listTables lists (prefetchCatalogue)
        std::unordered_map<std::string, Oid> byName;  // CacheKey -> oid
        std::unordered_map<Oid, Relation> relations;
        std::unordered_map<Oid, std::vector<ColumnDesc>> columns;
        std::unordered_map<Oid, std::vector<IndexInfo>> indexes;
        std::unordered_map<Oid, std::vector<std::string>> scriptLines;  // CREATE TABLE's body
    };
    // Each reads its part for the tables of an oid array literal ("{1,2}").
    Status readRelations(bool allTables, const std::string& oids, Catalogue& into);
    Status readColumns(const std::string& oids, Catalogue& into);
    // The columns by a statement of kColumnsSql's form with one parameter.
    Status readColumnsWith(const std::string& sql, const std::string& param, Catalogue& into);
    Status readIndexes(const std::string& oids, Catalogue& into);
    Status readScriptLines(const std::string& oids, Catalogue& into);
    // The table's oid in the prefetched catalogue while its transaction
    // lasts; nullptr when it must be asked for.
    const Oid* cachedOid(const TableRef& table);

    // Drops what was read of the catalogue: a statement may have changed it.
    void forget() {
        cache_ = {};
        lastDescribed_.reset();
    }

    // The table's columns as the server sees them. The last answer is kept
    // until the next statement or the end of the transaction: a load asks
    // twice in a row (the columns to match, then the load itself).
    Result<TableDesc> describe(const TableRef& table);
    Result<Oid> tableOid(const TableRef& table);

    // Sends a statement with bound parameters (text forms; bytea in binary).
    Status sendWithParams(std::string_view sql, std::span<const dataset::Value> params);

    // Streams the results of the statement just sent into sink (text format,
    // one row at a time).
    Status streamResult(RowSink& sink, bool inTxn);

    // Moves the sequences of auto-increment columns past the loaded values.
    Status advanceSequences(const TableDesc& desc, const std::vector<std::size_t>& loadedColumns,
                            const TableRef& table);

    template <class Encoder>
    Status sendRows(Encoder& enc, const std::vector<LoadColumn>& plan,
                    const std::vector<StorageClass>& sourceStorage, dataset::CdsReader& source,
                    const LoadProgress& progress, LoadReport& report, std::string* rowError);

    ConnectParams params_;
    PGconn* conn_;
    std::string copyBuf_;                                    // reused between loads
    std::unordered_map<std::string, std::string> prepared_;  // catalogue text -> statement name
    Catalogue cache_;  // from prefetchCatalogue, for the transaction it was read in
    std::optional<std::pair<TableRef, TableDesc>> lastDescribed_;
};

}  // namespace corvane::db::pg_detail
