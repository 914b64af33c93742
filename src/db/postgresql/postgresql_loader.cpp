// importRows: .cds rows into a table through COPY FROM STDIN, in the binary
// format where every column has a binary form we write and in the text
// format otherwise; all rows or none, and the sequences of loaded
// auto-increment columns moved past the loaded values.

#include <cstdlib>
#include <string>
#include <vector>

#include "db/driver_support/import_columns.h"
#include "db/postgresql/postgresql_binary_forms.h"
#include "db/postgresql/postgresql_connection.h"
#include "db/postgresql/postgresql_copy_encoders.h"

namespace corvane::db::pg_detail {

namespace {

// Rows are sent to the server in chunks of about this size.
constexpr std::size_t kCopyChunkBytes = 256 * 1024;
// A load reports progress every this many rows.
constexpr std::uint64_t kProgressRows = 65536;

}  // namespace

template <class Encoder>
Status PgConnection::sendRows(Encoder& enc, const std::vector<LoadColumn>& plan,
                              const std::vector<StorageClass>& sourceStorage,
                              dataset::CdsReader& source, const LoadProgress& progress,
                              LoadReport& report, std::string* rowError) {
    std::string& buf = copyBuf_;
    while (source.next()) {
        const dataset::RowView& row = source.row();
        ++report.rowsRead;
        enc.begin(plan.size());
        for (const LoadColumn& c : plan) {
            if (!EncodeValue(enc, c, sourceStorage[c.source], row, rowError)) {
                *rowError = "row " + std::to_string(report.rowsRead) + ", field " +
                            source.fields()[c.source].name + ": " + *rowError;
                return Status::Ok();
            }
        }
        enc.end();
        if (buf.size() >= kCopyChunkBytes) {
            if (PQputCopyData(conn_, buf.data(), static_cast<int>(buf.size())) != 1) {
                return connectionError("cannot load the rows");
            }
            buf.clear();
        }
        if (progress && report.rowsRead % kProgressRows == 0)
            progress(report.rowsRead, source.declaredRows());
    }
    return Status::Ok();
}

Result<LoadReport> PgConnection::importRows(const TableRef& table,
                                            const std::vector<std::string>& columns,
                                            const dataset::FieldDefs& columnTypes,
                                            const std::vector<int>& sourceIndex,
                                            dataset::CdsReader& source,
                                            const ImportOptions& options) {
    const LoadProgress& progress = options.progress;
    const std::string what = "cannot load table " + table.text();
    if (Status s = driver_support::CheckImportColumns(params_.alias, what, columns, columnTypes,
                                                      sourceIndex);
        !s.ok()) {
        return s;
    }
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();

    // Each destination column: its type on the server and where its values
    // come from in the file.
    std::vector<LoadColumn> plan;
    std::vector<std::size_t> loaded;  // indices into desc->columns
    std::vector<StorageClass> sourceStorage;
    for (const FieldDef& f : source.fields())
        sourceStorage.push_back(dataset::StorageClassOf(f.type));
    bool binary = true;
    std::string list;
    std::vector<std::string> tableColumns;
    for (const ColumnDesc& c : desc->columns) tableColumns.push_back(c.field.name);
    auto found = driver_support::FindImportColumns(params_.alias, what, columns, sourceIndex,
                                                   tableColumns, sourceStorage.size());
    if (!found.ok()) return found.status();
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const std::size_t at = (*found)[k];
        const ColumnDesc& c = desc->columns[at];
        const auto src = static_cast<std::size_t>(sourceIndex[k]);
        const StorageClass natural = NaturalStorage(c.kind);
        const bool direct = sourceStorage[src] == natural ||
                            (IsStringKind(c.kind) && sourceStorage[src] == StorageClass::kBytes);
        plan.push_back(LoadColumn{c.kind, c.field.type, src, direct});
        loaded.push_back(at);
        if (c.kind == Kind::kOther) binary = false;
        if (!list.empty()) list += ", ";
        list += quoteIdentifier(c.field.name);
    }

    // Our own transaction when the caller has none: the rows and the
    // sequences move together.
    const bool ownTxn = !inTransaction();
    if (ownTxn) {
        if (Status s = execute("BEGIN"); !s.ok()) return s;
    }
    auto fail = [&](Status s) -> Result<LoadReport> {
        if (ownTxn) (void)execute("ROLLBACK");
        return s;
    };

    const std::string sql = "COPY " + quoteTable(table) + " (" + list + ") FROM STDIN" +
                            (binary ? " (FORMAT binary)" : "");
    ResultPtr r(PQexec(conn_, sql.c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
        Status s = resultError(what, r.get());
        r.reset();
        abandon(true);
        return fail(s);
    }
    r.reset();

    LoadReport report;
    std::string rowError;
    std::string& buf = copyBuf_;
    buf.clear();
    Status sent;
    if (binary) {
        buf.append(kCopySignature, sizeof kCopySignature);
        Put32(buf, 0);  // flags
        Put32(buf, 0);  // header extension
        BinaryEncoder enc(buf);
        sent = sendRows(enc, plan, sourceStorage, source, progress, report, &rowError);
        if (sent.ok() && rowError.empty()) Put16(buf, 0xffff);
    } else {
        TextEncoder enc(buf);
        sent = sendRows(enc, plan, sourceStorage, source, progress, report, &rowError);
    }
    if (!sent.ok()) return fail(sent);

    // A damaged file or a value that does not fit stops the COPY: the
    // server then rolls back every row of it.
    const Status& sourceStatus = source.status();
    const char* abort = nullptr;
    if (!sourceStatus.ok()) {
        abort = "the source file is damaged";
    } else if (!rowError.empty()) {
        abort = "a value does not fit its column";
    }
    if (!abort && !buf.empty() &&
        PQputCopyData(conn_, buf.data(), static_cast<int>(buf.size())) != 1) {
        return fail(connectionError(what));
    }
    buf.clear();
    if (buf.capacity() > 4 * kCopyChunkBytes) buf.shrink_to_fit();
    if (PQputCopyEnd(conn_, abort) != 1) return fail(connectionError(what));

    std::string copyError;
    std::uint64_t accepted = 0;
    while (PGresult* raw = PQgetResult(conn_)) {
        ResultPtr res(raw);
        if (PQresultStatus(raw) == PGRES_COMMAND_OK) {
            accepted = std::strtoull(PQcmdTuples(raw), nullptr, 10);
        } else if (copyError.empty()) {
            copyError = ScrubSecret(ErrorText(raw, conn_), params_.password);
        }
    }
    if (PQstatus(conn_) == CONNECTION_BAD) return fail(connectionError(what));
    if (!sourceStatus.ok()) return fail(sourceStatus);
    if (!rowError.empty() || !copyError.empty()) {
        // Refused: no row of this load is in the table. Inside the caller's
        // transaction that transaction is now aborted and can only roll back.
        report.rowsRejected = report.rowsRead;
        report.firstError = ScrubSecret(!rowError.empty() ? rowError : copyError, params_.password);
        if (ownTxn) (void)execute("ROLLBACK");
        if (progress) progress(report.rowsRead, report.rowsRead);
        return report;
    }
    report.rowsLoaded = accepted;

    if (Status s = advanceSequences(*desc, loaded, table); !s.ok()) return fail(s);
    if (ownTxn) {
        if (Status s = commit(); !s.ok()) return s;
    }
    if (progress) progress(report.rowsRead, report.rowsRead);
    return report;
}

Status PgConnection::advanceSequences(const TableDesc& desc,
                                      const std::vector<std::size_t>& loadedColumns,
                                      const TableRef& table) {
    for (std::size_t at : loadedColumns) {
        const ColumnDesc& c = desc.columns[at];
        if (c.sequence == 0) continue;
        // Only forward, and only for ascending sequences: the next value the
        // database hands out is past every loaded one.
        const std::string sql =
            "SELECT pg_catalog.setval(q.seqrelid, m.v) FROM (SELECT pg_catalog.max(" +
            quoteIdentifier(c.field.name) + ") AS v FROM " + quoteTable(table) +
            ") m, pg_catalog.pg_sequence q "
            "WHERE q.seqrelid = $1 AND q.seqincrement > 0 AND m.v IS NOT NULL "
            "AND m.v > COALESCE(pg_catalog.pg_sequence_last_value(q.seqrelid), q.seqstart - 1)";
        auto r = catalogOnce(sql, {std::to_string(c.sequence)},
                             "cannot move the sequence of column " + c.field.name);
        if (!r.ok()) return r.status();
    }
    return Status::Ok();
}

}  // namespace corvane::db::pg_detail
