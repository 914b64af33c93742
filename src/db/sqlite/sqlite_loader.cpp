// importRows: .cds rows into a table through one prepared INSERT, each value
// bound in its own class (the column's affinity then applies), inside a
// transaction of its own unless the caller has one. Refused rows are
// counted and the rest kept.

#include <array>
#include <string>
#include <vector>

#include "db/sqlite/sqlite_connection.h"

namespace corvane::db::sqlite_detail {

using dataset::StorageClass;

namespace {

// Result codes of a row the table refuses; anything else ends the load.
bool IsRowRefusal(int rc) {
    // SQLite extended result codes keep the primary code in the low eight bits, so masking with
    // 0xff lets extended variants, such as a NOT NULL or UNIQUE failure, match SQLITE_CONSTRAINT.
    const int primary = rc & 0xff;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG;
}

}  // namespace

// Returns counts of rows read, loaded and rejected, or an error status; on error, a transaction
// this call began is rolled back.
Result<LoadReport> SqliteConnection::importRows(const TableRef& table,
                                                const std::vector<std::string>& columns,
                                                const dataset::FieldDefs& columnTypes,
                                                const std::vector<int>& sourceIndex,
                                                dataset::CdsReader& source,
                                                const ImportOptions& options) {
    const LoadProgress& progress = options.progress;
    (void)columnTypes;  // binding follows the file's types and the columns' affinities
    const std::string what = "loading " + table.text() + " failed";
    // columns and sourceIndex are parallel, so columns[k] is filled from source field
    // sourceIndex[k]; an empty or mismatched pair fails before any SQL runs.
    if (columns.empty() || columns.size() != sourceIndex.size()) {
        return DriverError(params_, what, "no columns to load");
    }
    const FieldDefs& srcFields = source.fields();
    // Each index is checked against the file's field count here, so the binding loop below can
    // index srcFields and the row without further checks.
    for (int k : sourceIndex) {
        if (k < 0 || static_cast<std::size_t>(k) >= srcFields.size()) {
            return DriverError(params_, what, "a column names a field the file does not have");
        }
    }

    // Affinity of each destination column, for reals going into text.
    std::vector<Column> declared;
    if (Status s = readColumns(table, &declared); !s.ok()) return s;
    // One entry per destination column, in placeholder order; textColumn is true only when that
    // column's declared affinity is text.
    struct Binding {
        std::size_t source;
        StorageClass storage;
        bool textColumn;
    };
    std::vector<Binding> bindings;
    std::string sql = "INSERT INTO " + quoteTable(table) + " (";
    std::string values = ") VALUES (";
    for (std::size_t k = 0; k < columns.size(); ++k) {
        bool text = false;
        // Names match case-insensitively and the last matching declared column decides; a name not
        // found in declared leaves text false.
        for (const Column& c : declared) {
            if (EqualsNoCase(c.field.name, columns[k])) text = c.affinity == Affinity::kText;
        }
        const auto src = static_cast<std::size_t>(sourceIndex[k]);
        bindings.push_back({src, dataset::StorageClassOf(srcFields[src].type), text});
        if (k > 0) {
            sql += ',';
            values += ',';
        }
        sql += quoteIdentifier(columns[k]);
        values += '?';
    }
    // For two columns this yields INSERT INTO <table> (<a>,<b>) VALUES (?,?), with placeholder k+1
    // matching bindings[k].
    sql += values + ')';

    Stmt stmt;
    if (Status s = prepare(sql, &stmt); !s.ok()) return s;
    sqlite3_stmt* ins = stmt.get();

    // Inside a caller's transaction, rows join it and no COMMIT or ROLLBACK is issued here; BEGIN
    // IMMEDIATE starts a write transaction at once.
    const bool own = !inTransaction();
    if (own) {
        if (Status s = execute("BEGIN IMMEDIATE"); !s.ok()) return s;
    }
    // Rolls back only a transaction this call opened and that is still active, since SQLite may
    // already have ended it.
    auto abandon = [&](Status s) -> Result<LoadReport> {
        if (own && inTransaction()) (void)execute("ROLLBACK");
        return s;
    };

    // Each column gets its own kNumberBuffer-byte buffer, so values formatted for different
    // columns of one row never share storage.
    std::vector<std::array<char, kNumberBuffer>> scratch(bindings.size());
    LoadReport report;
    // Progress is reported every 65,536 rows read, e.g. after rows 65,536 and 131,072.
    constexpr std::uint64_t kProgressEvery = 1 << 16;
    while (source.next()) {
        const dataset::RowView& row = source.row();
        ++report.rowsRead;
        int rc = SQLITE_OK;
        for (std::size_t k = 0; k < bindings.size() && rc == SQLITE_OK; ++k) {
            const Binding& b = bindings[k];
            // SQLite numbers parameters from 1, so column k binds placeholder k+1.
            const int i = static_cast<int>(k) + 1;
            char* buf = scratch[k].data();
            // Null is tested before the storage class, so a null in a field of any type binds SQL
            // NULL.
            if (row.isNull(b.source)) {
                rc = sqlite3_bind_null(ins, i);
                continue;
            }
            switch (b.storage) {
                case StorageClass::kInt64:
                    rc = sqlite3_bind_int64(ins, i, row.getInt(b.source));
                    break;
                case StorageClass::kBool:
                    // Booleans are stored as the integers 1 and 0.
                    rc = sqlite3_bind_int64(ins, i, row.getBool(b.source) ? 1 : 0);
                    break;
                case StorageClass::kDouble:
                    rc = BindReal(ins, i, row.getDouble(b.source), b.textColumn, buf);
                    break;
                case StorageClass::kDecimal:
                    rc = BindDecimal(ins, i, row.getBytes(b.source), buf);
                    break;
                case StorageClass::kText:
                    rc = BindText(ins, i, row.getBytes(b.source));
                    break;
                case StorageClass::kBytes:
                    rc = BindBlob(ins, i, row.getBytes(b.source));
                    break;
                // A variant field's class is read per row, so one column can bind an integer in
                // one row and text in the next.
                case StorageClass::kVariant:
                    switch (row.variantClass(b.source)) {
                        case dataset::VariantClass::kInteger:
                            rc = sqlite3_bind_int64(ins, i, row.getInt(b.source));
                            break;
                        case dataset::VariantClass::kReal:
                            rc = BindReal(ins, i, row.getDouble(b.source), b.textColumn, buf);
                            break;
                        case dataset::VariantClass::kText:
                            rc = BindText(ins, i, row.getBytes(b.source));
                            break;
                        case dataset::VariantClass::kBytes:
                            rc = BindBlob(ins, i, row.getBytes(b.source));
                            break;
                    }
                    break;
                // Dates and times are bound as text written into the column's buffer; the format
                // call returns the length used.
                case StorageClass::kDate:
                    rc = BindText(ins, i,
                                  std::string_view(buf, FormatDate(row.getDate(b.source), buf)));
                    break;
                case StorageClass::kTime:
                    rc = BindText(ins, i,
                                  std::string_view(buf, FormatTime(row.getTime(b.source), buf)));
                    break;
                case StorageClass::kDateTime:
                    rc = BindText(
                        ins, i,
                        std::string_view(buf, FormatDateTime(row.getDateTime(b.source), buf)));
                    break;
            }
        }
        // A failed bind skips the step and falls through to the checks below, where SQLITE_TOOBIG
        // from binding counts as a refused row.
        if (rc == SQLITE_OK) rc = sqlite3_step(ins);
        if (rc == SQLITE_DONE) {
            // A conflict clause of OR IGNORE skips a row without an error.
            if (sqlite3_changes64(db_) > 0) {
                ++report.rowsLoaded;
            } else {
                ++report.rowsRejected;
                // Only the first rejection's message is kept; later ones only raise the count.
                if (report.firstError.empty()) {
                    report.firstError = "row " + std::to_string(report.rowsRead) +
                                        ": the table's conflict clause ignored the row";
                }
            }
        } else if (IsRowRefusal(rc) && inTransaction()) {
            // The transaction is still open here, so rows already inserted stay and the load goes
            // on.
            ++report.rowsRejected;
            if (report.firstError.empty()) {
                // The library's message is passed through ScrubSecret with the connection password
                // before it goes into the report.
                report.firstError = ScrubSecret(
                    "row " + std::to_string(report.rowsRead) + ": " + sqlite3_errmsg(db_),
                    params_.password);
            }
        } else {
            // Includes a refusal that made SQLite end the whole transaction
            // (ON CONFLICT ROLLBACK, RAISE(ROLLBACK)): the rows before it are gone.
            Status s = fail(what);
            if (IsRowRefusal(rc)) {
                s = DriverError(params_, what,
                                "row " + std::to_string(report.rowsRead) + ": " +
                                    sqlite3_errmsg(db_) +
                                    " (the database rolled back the transaction)");
            }
            // The statement is reset before abandon, so it is no longer mid-step when the rollback
            // runs.
            sqlite3_reset(ins);
            return abandon(std::move(s));
        }
        // Resetting after every row lets the one prepared statement run again; the next row's
        // binds overwrite the old values.
        sqlite3_reset(ins);
        if (progress && report.rowsRead % kProgressEvery == 0)
            progress(report.rowsRead, source.declaredRows());
    }
    // next() returns false on a read error as well as at the end, so the reader's status is
    // checked before committing.
    if (!source.status().ok()) return abandon(source.status());
    if (own) {
        if (Status s = execute("COMMIT"); !s.ok()) return abandon(std::move(s));
    }
    // The last call reports rows read as both done and total, so a caller sees completion even
    // when declaredRows() differed.
    if (progress) progress(report.rowsRead, report.rowsRead);
    return report;
}

}  // namespace corvane::db::sqlite_detail
