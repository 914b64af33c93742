// importRows: .cds rows into a table through one prepared INSERT, with
// arrays of parameters where the driver reports row counts for them and one
// row at a time otherwise. Refused rows are counted and every accepted one
// kept, unless the engine drops the transaction.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/driver_support/import_columns.h"
#include "db/odbc/odbc_connection.h"

namespace corvane::db::odbc_detail {

namespace {

// A load sends at most this many rows, and about this many bytes, per array.
constexpr std::size_t kLoadRows = 1000;
// A batch is sent once it holds 1000 rows or once its estimated size, checked after every row
// read, reaches 8 << 20 = 8,388,608 bytes, whichever comes first.
constexpr std::size_t kLoadBytes = 8 << 20;
// A load reports progress every this many rows.
constexpr std::uint64_t kProgressRows = 65536;

}  // namespace

// Appends one field of the row to column c's buffers, one entry per row. Fixed-size values go back
// to back into c.fixed, and variable ones into c.var with their end offset in c.end. Each failing
// path shown sets problem and returns before anything is appended, so the caller only has to undo
// earlier columns of the same row.
bool OdbcConnection::appendValue(LoadColumn& c, const dataset::RowView& row, std::string* problem) {
    if (row.isNull(c.source)) {
        // A null still takes a row slot so offsets stay aligned: a zero-length entry in end, or
        // zeroed bytes in fixed. Its SQL_NULL_DATA indicator tells the driver to ignore them.
        c.indicator.push_back(SQL_NULL_DATA);
        if (IsVariable(c.form)) {
            c.end.push_back(c.var.size());
        } else {
            c.fixed.resize(c.fixed.size() + FixedSize(c.form));
        }
        return true;
    }
    std::optional<dataset::Value> converted;
    // Text and bytes count as the same kind here, so no conversion happens between them. The raw
    // bytes are read and, for a text column, re-encoded to UTF-16 below.
    const bool strings =
        (c.sourceStorage == StorageClass::kText || c.sourceStorage == StorageClass::kBytes) &&
        (c.storage == StorageClass::kText || c.storage == StorageClass::kBytes);
    const bool direct = c.sourceStorage == c.storage || strings;
    // Otherwise the value is converted to the column's type, and a failed or null conversion
    // refuses the row. The message quotes at most the first 40 bytes of the source text.
    if (!direct) {
        const dataset::Value source = row.value(c.source);
        converted = dataset::ConvertValue(source, c.type);
        if (!converted || converted->isNull()) {
            *problem = "the value \"" + source.toText().substr(0, 40) + "\" cannot be stored as " +
                       std::string(dataset::FieldTypeName(c.type));
            return false;
        }
    }
    // Copies the value's native bytes and writes a non-null indicator.
    auto appendFixed = [&](const void* p, std::size_t n) {
        const char* b = static_cast<const char*>(p);
        c.fixed.insert(c.fixed.end(), b, b + n);
        c.indicator.push_back(0);
    };
    // The indicator is the byte length, and maxBytes tracks the longest value so flush can size
    // the array. Example: "ab" then "xyz" give var "abxyz", end {2, 5}, maxBytes 3.
    auto appendVar = [&](std::string_view v) {
        c.var.append(v);
        c.end.push_back(c.var.size());
        c.maxBytes = std::max(c.maxBytes, v.size());
        c.indicator.push_back(static_cast<SQLLEN>(v.size()));
    };
    switch (c.storage) {
        case StorageClass::kInt64: {
            const SQLBIGINT v = direct ? row.getInt(c.source) : *converted->asInt();
            appendFixed(&v, sizeof v);
            return true;
        }
        case StorageClass::kDouble: {
            const SQLDOUBLE v = direct ? row.getDouble(c.source) : *converted->asDouble();
            appendFixed(&v, sizeof v);
            return true;
        }
        case StorageClass::kBool: {
            // Booleans go as one byte, 1 or 0.
            const SQLCHAR v = (direct ? row.getBool(c.source) : *converted->asBool()) ? 1 : 0;
            appendFixed(&v, sizeof v);
            return true;
        }
        case StorageClass::kDate: {
            const dataset::Date d = direct ? row.getDate(c.source) : *converted->asDate();
            int y;
            unsigned m, day;
            d.toYmd(&y, &m, &day);
            // The year field of SQL_DATE_STRUCT is an SQLSMALLINT, so a year outside -32768..32767
            // would not fit and the row is refused.
            if (y < -32768 || y > 32767) {
                *problem = "the date " + d.toString() + " is out of range";
                return false;
            }
            const SQL_DATE_STRUCT v{static_cast<SQLSMALLINT>(y), static_cast<SQLUSMALLINT>(m),
                                    static_cast<SQLUSMALLINT>(day)};
            appendFixed(&v, sizeof v);
            return true;
        }
        case StorageClass::kTime:
            // Times and datetimes travel as text. For datetime, importRows chooses
            // Form::kTimestampText.
            appendVar((direct ? row.getTime(c.source) : *converted->asTime()).toString());
            return true;
        case StorageClass::kDateTime:
            appendVar((direct ? row.getDateTime(c.source) : *converted->asDateTime()).toString());
            return true;
        case StorageClass::kDecimal:
            // Decimals travel as their text.
            appendVar(direct ? row.getBytes(c.source) : converted->asDecimal()->text);
            return true;
        case StorageClass::kText: {
            const std::string_view v = direct ? row.getBytes(c.source) : *converted->asString();
            std::u16string w;
            w.reserve(v.size());
            // Text is sent as UTF-16 code units, so maxBytes counts bytes here. Example: "héllo"
            // is 6 UTF-8 bytes but 5 units, that is 10 bytes.
            if (!AppendUtf16(v, w)) {
                *problem = "the value is not valid UTF-8 text";
                return false;
            }
            appendVar(std::string_view(reinterpret_cast<const char*>(w.data()),
                                       w.size() * sizeof(char16_t)));
            return true;
        }
        case StorageClass::kBytes:
            appendVar(direct ? row.getBytes(c.source) : *converted->asString());
            return true;
        case StorageClass::kVariant:
            break;  // no column is of this class
    }
    return false;
}

// Binds every column as a column-wise parameter array covering rows [first, first + count). With
// parameter arrays it also sets the paramset size. For variable columns it relies on flush having
// already built c.array and c.width.
Status OdbcConnection::bindLoad(SQLHSTMT h, std::vector<LoadColumn>& cols, std::size_t first,
                                std::size_t count, std::string_view what) {
    if (paramArrays_ && !SQL_SUCCEEDED(SQLSetStmtAttrW(h, SQL_ATTR_PARAMSET_SIZE,
                                                       reinterpret_cast<SQLPOINTER>(count), 0))) {
        return fail(SQL_HANDLE_STMT, h, what);
    }
    for (std::size_t k = 0; k < cols.size(); ++k) {
        LoadColumn& c = cols[k];
        char* data;
        SQLLEN width;
        SQLULEN size = c.size;
        if (IsVariable(c.form)) {
            width = static_cast<SQLLEN>(c.width);
            // Variable values sit in fixed slots of c.width bytes, so row first starts at first *
            // c.width.
            data = c.array.data() + first * c.width;
            // The engine, not the declared size, decides about a value too long.
            const std::size_t units =
                c.form == Form::kText ? c.maxBytes / sizeof(SQLWCHAR) : c.maxBytes;
            // The bound size is the largest of the declared size, the longest value in characters
            // or bytes, and 1. Example: declared size 10 with a longest text of 30 bytes gives 15
            // units, so size 15.
            size = std::max<SQLULEN>({size, units, 1});
        } else {
            width = static_cast<SQLLEN>(FixedSize(c.form));
            data = c.fixed.data() + first * FixedSize(c.form);
        }
        if (!SQL_SUCCEEDED(SQLBindParameter(h, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT,
                                            ReadCType(c.form), c.sqlType, size, c.digits, data,
                                            width, c.indicator.data() + first))) {
            return fail(SQL_HANDLE_STMT, h, what);
        }
    }
    return Status::Ok();
}

// Checks and maps the columns, builds one LoadColumn per target, and prepares the INSERT. It
// starts a transaction if none is open, then buffers rows and flushes full batches. Rows an array
// refuses are retried one at a time. On PostgreSQL it then moves sequences forward, and finally
// commits its own transaction.
Result<LoadReport> OdbcConnection::importRows(const TableRef& table,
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
    const FieldDefs& sourceFields = source.fields();
    std::vector<std::string> tableColumns;
    for (const ColumnDesc& x : *desc) tableColumns.push_back(x.field.name);
    // found[k] is the position in the described table of the column matched to columns[k].
    auto found = driver_support::FindImportColumns(params_.alias, what, columns, sourceIndex,
                                                   tableColumns, sourceFields.size());
    if (!found.ok()) return found.status();

    std::vector<LoadColumn> cols(columns.size());
    std::string names, marks;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const ColumnDesc* d = &(*desc)[(*found)[k]];
        LoadColumn& c = cols[k];
        c.name = d->field.name;
        c.type = columnTypes[k].type;
        c.storage = dataset::StorageClassOf(c.type);
        c.form = c.storage == StorageClass::kDateTime ? Form::kTimestampText : FormOf(c.storage);
        c.sqlType = d->sqlType;
        // A negative described size becomes 0. Digits are clamped to 0..1000 so they fit an
        // SQLSMALLINT.
        c.size = static_cast<SQLULEN>(std::max<long long>(d->size, 0));
        c.digits = static_cast<SQLSMALLINT>(std::clamp<long long>(d->digits, 0, 1000));
        // 26 is the length of "YYYY-MM-DD HH:MM:SS.ffffff", and 15 below that of
        // "HH:MM:SS.ffffff", each with six fractional digits.
        if (c.storage == StorageClass::kDateTime) {
            c.size = std::max<SQLULEN>(c.size, 26);
            c.digits = 6;
        } else if (c.storage == StorageClass::kTime) {
            c.size = std::max<SQLULEN>(c.size, 15);
            c.digits = 6;
        } else if (c.storage != StorageClass::kDecimal && !IsVariable(c.form)) {
            c.digits = 0;
        }
        c.source = static_cast<std::size_t>(sourceIndex[k]);
        c.sourceStorage = dataset::StorageClassOf(sourceFields[c.source].type);
        // The comma operator appends both separators.
        if (k > 0) names += ", ", marks += ", ";
        names += quoteIdentifier(c.name);
        marks += "?";
    }

    // One placeholder per column, with names quoted by quoteIdentifier. Two columns a and b give
    // "(a, b) VALUES (?, ?)".
    auto sql =
        wide("INSERT INTO " + quoteTable(table) + " (" + names + ") VALUES (" + marks + ")", what);
    if (!sql.ok()) return sql.status();
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    SQLHSTMT h = st->get();
    if (!SQL_SUCCEEDED(SQLPrepareW(h, W(*sql), SQL_NTS))) return fail(SQL_HANDLE_STMT, h, what);

    // Our own transaction when the caller has none: one load, one commit.
    const bool ownTxn = !inTxn_;
    if (ownTxn) {
        if (Status s = begin(); !s.ok()) return s;
    }
    // Rolls back only a transaction this load began, and only while it is still open. A caller's
    // transaction is left to the caller.
    auto abandon = [&](Status s) -> Result<LoadReport> {
        if (ownTxn && inTxn_) (void)rollback();
        return s;
    };

    // Without parameter arrays each batch is one row, and status needs a single slot.
    const std::size_t maxRows = paramArrays_ ? kLoadRows : 1;
    std::vector<SQLUSMALLINT> status(maxRows, SQL_PARAM_UNUSED);
    SQLULEN processed = 0;
    if (paramArrays_) {
        // Column-wise binding matches the per-column buffers. The driver writes each row's outcome
        // into status and the number of rows it handled into processed.
        SQLSetStmtAttrW(h, SQL_ATTR_PARAM_BIND_TYPE,
                        reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
        SQLSetStmtAttrW(h, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
        SQLSetStmtAttrW(h, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    }

    LoadReport report;
    bool lost = false;  // the transaction is gone: no row of this load stays
    // Every refused row is counted, but only the first message is kept, with the password scrubbed
    // out.
    auto reject = [&](const std::string& message) {
        ++report.rowsRejected;
        if (report.firstError.empty()) {
            report.firstError = ScrubSecret(message, params_.password);
        }
    };
    // Runs rows [first, first + count) once; the outcome of each row in status.
    auto run = [&](std::size_t first, std::size_t count,
                   std::vector<DiagRecord>* diag) -> Result<SQLRETURN> {
        // Binding is redone on every run because the buffer addresses depend on first and on
        // count.
        if (Status s = bindLoad(h, cols, first, count, what); !s.ok()) return s;
        // Slots the driver leaves unwritten stay SQL_PARAM_UNUSED, so flush retries those rows
        // singly.
        std::fill(status.begin(), status.begin() + static_cast<std::ptrdiff_t>(count),
                  SQL_PARAM_UNUSED);
        const SQLRETURN rc = SQLExecute(h);
        diag->clear();
        // SQL_NO_DATA counts as success. A lost connection ends the whole load as an error instead
        // of refusing rows.
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
            *diag = ReadDiagnostics(SQL_HANDLE_STMT, h);
            if (ConnectionLost(*diag)) return error(what, DiagText(*diag));
        }
        // Without arrays no status pointer is set, so the outcome comes from the return code.
        if (!paramArrays_)
            status[0] =
                SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA ? SQL_PARAM_SUCCESS : SQL_PARAM_ERROR;
        return rc;
    };
    // Sends the buffered rows, sorts them into loaded and refused, then empties the buffers.
    auto flush = [&]() -> Status {
        const std::size_t n = cols.front().indicator.size();
        if (n == 0) return Status::Ok();
        for (LoadColumn& c : cols) {
            if (!IsVariable(c.form)) continue;
            // One width for the column's array: its longest value in this batch.
            c.width = c.maxBytes + Terminator(c.form) + 1;
            c.width += c.width % 2;
            // The zero fill gives each value its terminator after the copied bytes.
            c.array.assign(c.width * n, 0);
            for (std::size_t r = 0; r < n; ++r) {
                // Row r occupies var[end[r-1], end[r]), and a null row has zero length.
                const std::size_t from = r == 0 ? 0 : c.end[r - 1];
                std::memcpy(c.array.data() + r * c.width, c.var.data() + from, c.end[r] - from);
            }
        }
        std::vector<DiagRecord> diag;
        // After a loss no rows are buffered, so a flush only clears.
        if (!lost) {
            auto rc = run(0, n, &diag);
            if (!rc.ok()) return rc.status();
            if (n == 1 || !paramArrays_) {
                if (status[0] == SQL_PARAM_SUCCESS || status[0] == SQL_PARAM_SUCCESS_WITH_INFO) {
                    ++report.rowsLoaded;
                } else {
                    if (TransactionLost(diag)) lost = true;
                    reject(DiagText(diag));
                }
            } else {
                // Rows the array did not take are tried one by one: that tells
                // the refused ones apart, whatever the driver does with the rest.
                std::vector<std::size_t> again;
                for (std::size_t r = 0; r < n; ++r) {
                    if (status[r] == SQL_PARAM_SUCCESS ||
                        status[r] == SQL_PARAM_SUCCESS_WITH_INFO) {
                        ++report.rowsLoaded;
                    } else {
                        again.push_back(r);
                    }
                }
                // If the array's failure cost the transaction, one rejection records it and no
                // single rows are retried. The lost branch later counts every row as refused
                // anyway.
                if (!again.empty() && TransactionLost(diag)) {
                    lost = true;
                    reject(DiagText(diag));
                }
                for (std::size_t r : again) {
                    if (lost) break;
                    // Retrying row r alone rebinds with first = r and a paramset size of 1.
                    auto one = run(r, 1, &diag);
                    if (!one.ok()) return one.status();
                    if (status[0] == SQL_PARAM_SUCCESS ||
                        status[0] == SQL_PARAM_SUCCESS_WITH_INFO) {
                        ++report.rowsLoaded;
                    } else {
                        if (TransactionLost(diag)) lost = true;
                        reject(DiagText(diag));
                    }
                }
            }
        }
        // Buffers are cleared whatever the outcome, so the next batch starts at row 0.
        for (LoadColumn& c : cols) c.clear();
        return Status::Ok();
    };

    std::size_t batchBytes = 0;
    std::string problem;
    while (source.next()) {
        const dataset::RowView& row = source.row();
        ++report.rowsRead;
        if (!lost) {
            // failed stays equal to cols.size() while every column accepts the value. The loop
            // stops at the first one that refuses.
            std::size_t failed = cols.size();
            for (std::size_t k = 0; k < cols.size() && failed == cols.size(); ++k) {
                if (!appendValue(cols[k], row, &problem)) failed = k;
            }
            if (failed < cols.size()) {
                // This row cannot go in as it is; the rest of its batch can.
                for (std::size_t j = 0; j < failed; ++j) cols[j].dropLast();
                reject("row " + std::to_string(report.rowsRead) + ", field " +
                       sourceFields[cols[failed].source].name + ": " + problem);
            }
            // The estimate is rebuilt after every row. Example: an 8-byte column plus a text
            // column with maxBytes 100 over 10 rows gives (104 + 8) * 10 = 1120.
            batchBytes = 0;
            for (const LoadColumn& c : cols) {
                batchBytes +=
                    (IsVariable(c.form) ? c.maxBytes + 4 : FixedSize(c.form)) * c.indicator.size();
            }
            if (cols.front().indicator.size() >= maxRows || batchBytes >= kLoadBytes) {
                if (Status s = flush(); !s.ok()) return abandon(s);
            }
        }
        // Counts rows read, including refused rows and rows skipped after a loss.
        if (progress && report.rowsRead % kProgressRows == 0) {
            progress(report.rowsRead, source.declaredRows());
        }
    }
    // A read error ends the load and rolls back its own transaction.
    if (!source.status().ok()) return abandon(source.status());
    if (Status s = flush(); !s.ok()) return abandon(s);
    // Parameters are unbound before cols, which owns the bound buffers, goes out of scope.
    SQLFreeStmt(h, SQL_RESET_PARAMS);

    if (lost) {
        // The engine dropped the transaction: nothing of this load is in the
        // table, and a caller's transaction can only roll back.
        report.rowsLoaded = 0;
        // With the transaction gone, every row read is reported as refused.
        report.rowsRejected = report.rowsRead;
        if (ownTxn && inTxn_) (void)rollback();
        if (progress) progress(report.rowsRead, report.rowsRead);
        return report;
    }

    if (isPostgres()) {
        // Loaded values of serial and identity columns: move their sequences past them.
        for (const LoadColumn& c : cols) {
            if (c.type != FieldType::ftAutoInc) continue;
            const std::vector<dataset::Value> args{dataset::Value(quoteTable(table)),
                                                   dataset::Value(c.name)};
            // The ? arguments are the table text and column name passed to pg_get_serial_sequence.
            // The sequence is only set when it exists and the column's maximum is above its last
            // value, counted as 0 if it was never used, so it never moves backward.
            const std::string setval =
                "SELECT pg_catalog.setval(s.seq, m.v) FROM "
                "(SELECT pg_catalog.pg_get_serial_sequence(?, ?) AS seq) s, "
                "(SELECT pg_catalog.max(" +
                quoteIdentifier(c.name) + ") AS v FROM " + quoteTable(table) +
                ") m WHERE s.seq IS NOT NULL AND m.v IS NOT NULL AND m.v > "
                "COALESCE(pg_catalog.pg_sequence_last_value(s.seq::regclass), 0)";
            if (Status s = execute(setval, args); !s.ok()) return abandon(s);
        }
    }
    if (ownTxn) {
        if (Status s = commit(); !s.ok()) return s;
    }
    // A final call reports read rows out of read rows as a completed load.
    if (progress) progress(report.rowsRead, report.rowsRead);
    return report;
}

}  // namespace corvane::db::odbc_detail
