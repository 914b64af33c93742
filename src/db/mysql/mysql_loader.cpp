// importRows: .cds rows into a table, through LOAD DATA LOCAL INFILE fed by
// a RowFeed, or through bound multi-row INSERTs where the server or the
// alias does not allow LOCAL INFILE; all rows or none.

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "db/mysql/mysql_connection.h"
#include "db/mysql/mysql_params.h"
#include "db/mysql/mysql_row_feed.h"
#include "util/text.h"

namespace corvane::db::mysql_detail {

namespace {

// The file name LOAD DATA LOCAL asks for; the handler serves nothing else.
constexpr std::string_view kLoadToken = "corvane-rows";

// Fixed session mode for loads: refused values are errors or warnings
// (never silently changed), id 0 stays 0, and every date the engine could
// have stored loads back.
constexpr std::string_view kLoadSqlMode =
    "STRICT_ALL_TABLES,NO_AUTO_VALUE_ON_ZERO,NO_ENGINE_SUBSTITUTION,ALLOW_INVALID_DATES";

bool IsConnectionError(unsigned code) {
    // Client-side errors: the connection, not the data, failed.
    return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
}

}  // namespace

std::string MySqlConnection::firstWarning(unsigned count) {
    if (count == 0) return {};
    if (mysql_query(mysql_, "SHOW WARNINGS LIMIT 10")) return mysql_error(mysql_);
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (!res) return mysql_error(mysql_);
    std::string found;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        if (row[0] && std::string_view(row[0]) != "Note" && row[2]) {
            found = row[2];
            break;
        }
    }
    mysql_free_result(res);
    return found;
}

int MySqlConnection::InfileInit(void** ptr, const char* filename, void* userdata) {
    auto* self = static_cast<MySqlConnection*>(userdata);
    *ptr = self;
    return self->feed_ && filename && kLoadToken == filename ? 0 : 1;
}
int MySqlConnection::InfileRead(void* ptr, char* buf, unsigned int len) {
    auto* self = static_cast<MySqlConnection*>(ptr);
    return self->feed_ ? self->feed_->read(buf, len) : -1;
}
void MySqlConnection::InfileEnd(void*) {}
int MySqlConnection::InfileError(void* ptr, char* msg, unsigned int len) {
    auto* self = static_cast<MySqlConnection*>(ptr);
    std::string text = "the server asked for a local file that was not offered";
    if (self && self->feed_) text = self->feed_->status().message();
    std::snprintf(msg, len, "%s", text.c_str());
    return CR_UNKNOWN_ERROR;
}

Status MySqlConnection::loadWithInfile(const TableRef& table,
                                       const std::vector<LoadColumn>& columns, RowFeed& feed,
                                       std::uint64_t* affected) {
    std::string sql = "LOAD DATA LOCAL INFILE '" + std::string(kLoadToken) + "' INTO TABLE " +
                      quoteTable(table) +
                      " CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' "
                      "LINES TERMINATED BY '\\n' (";
    std::string set;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k) sql += ", ";
        if (columns[k].bit) {
            const std::string var = "@corvane_" + std::to_string(k);
            sql += var;
            set += (set.empty() ? " SET " : ", ") + quoteIdentifier(columns[k].name) + " = CAST(" +
                   var + " AS UNSIGNED)";
        } else {
            sql += quoteIdentifier(columns[k].name);
        }
    }
    sql += ")" + set;
    feed_ = &feed;
    const int rc = mysql_real_query(mysql_, sql.data(), sql.size());
    feed_ = nullptr;
    if (rc) return fail("cannot load table " + table.text());
    *affected = mysql_affected_rows(mysql_);
    return Status::Ok();
}

Status MySqlConnection::loadWithInserts(const TableRef& table,
                                        const std::vector<LoadColumn>& columns,
                                        dataset::CdsReader& source, const LoadProgress& progress,
                                        std::uint64_t* rowsRead, std::string* refused) {
    const std::string what = "cannot load table " + table.text();
    const std::size_t width = columns.size();
    // As many rows per statement as the placeholder limit allows, up to 500.
    const std::size_t batch = std::clamp<std::size_t>(65535 / width, 1, 500);
    std::string head = "INSERT INTO " + quoteTable(table) + " (";
    std::string tuple = "(";
    for (std::size_t k = 0; k < width; ++k) {
        head += (k ? ", " : "") + quoteIdentifier(columns[k].name);
        tuple += k ? ", " : "";
        tuple += columns[k].bit ? "CAST(? AS UNSIGNED)" : "?";
    }
    head += ") VALUES ";
    tuple += ")";

    auto prepare = [&](std::size_t rows, StatementHandle& h) -> Status {
        std::string sql = head;
        for (std::size_t r = 0; r < rows; ++r) sql += (r ? ", " : "") + tuple;
        if (!h.stmt) return fail(what);
        if (mysql_stmt_prepare(h.stmt, sql.data(), sql.size())) {
            return failStatement(h.stmt, what);
        }
        return Status::Ok();
    };
    StatementHandle full(mysql_);
    if (Status s = prepare(batch, full); !s.ok()) return s;

    std::vector<MYSQL_BIND> binds(batch * width);
    std::vector<ParamSlot> slots(batch * width);
    std::vector<std::pair<std::size_t, std::size_t>> spans(batch * width);  // arena offset, size
    std::string arena;
    std::size_t rows = 0;

    auto flush = [&](MYSQL_STMT* stmt) -> Status {
        for (std::size_t k = 0; k < rows * width; ++k) {
            MYSQL_BIND& b = binds[k];
            if (b.buffer_type == MYSQL_TYPE_STRING || b.buffer_type == MYSQL_TYPE_BLOB ||
                b.buffer_type == MYSQL_TYPE_NEWDECIMAL) {
                b.buffer = arena.data() + spans[k].first;
                b.buffer_length = spans[k].second;
            }
        }
        if (mysql_stmt_bind_param(stmt, binds.data()) || mysql_stmt_execute(stmt)) {
            if (IsConnectionError(mysql_stmt_errno(stmt))) return failStatement(stmt, what);
            *refused = mysql_stmt_error(stmt);
            return Status::Ok();
        }
        const auto warnings = static_cast<unsigned>(mysql_stmt_warning_count(stmt));
        if (std::string w = firstWarning(warnings); !w.empty()) *refused = std::move(w);
        rows = 0;
        arena.clear();
        return Status::Ok();
    };

    while (refused->empty() && source.next()) {
        const dataset::RowView& row = source.row();
        for (std::size_t k = 0; k < width; ++k) {
            const std::size_t i = static_cast<std::size_t>(columns[k].source);
            const std::size_t at = rows * width + k;
            MYSQL_BIND& b = binds[at];
            ParamSlot& slot = slots[at];
            std::memset(&b, 0, sizeof b);
            if (row.isNull(i)) {
                b.buffer_type = MYSQL_TYPE_NULL;
                continue;
            }
            // Text, bytes and decimal text are copied to the arena (flush points the
            // binds at it); the other values into their slots.
            auto bindText = [&](enum_field_types type) {
                const std::string_view v = row.getBytes(i);
                spans[at] = {arena.size(), v.size()};
                arena.append(v);
                b.buffer_type = type;
            };
            switch (columns[k].storage) {
                case StorageClass::kDecimal:
                    bindText(DecimalBufferType(row.getBytes(i)));
                    break;
                case StorageClass::kText:
                    bindText(MYSQL_TYPE_STRING);
                    break;
                case StorageClass::kBytes:
                    bindText(MYSQL_TYPE_BLOB);
                    break;
                case StorageClass::kVariant:
                    if (row.variantClass(i) == dataset::VariantClass::kText) {
                        bindText(MYSQL_TYPE_STRING);
                    } else if (row.variantClass(i) == dataset::VariantClass::kBytes) {
                        bindText(MYSQL_TYPE_BLOB);
                    } else {
                        BindValue(row.value(i), &b, &slot);
                    }
                    break;
                default:
                    BindValue(row.value(i), &b, &slot);
                    break;
            }
        }
        ++rows;
        ++*rowsRead;
        if (progress && *rowsRead % (1 << 16) == 0) progress(*rowsRead, source.declaredRows());
        if (rows == batch) {
            if (Status s = flush(full.stmt); !s.ok()) return s;
        }
    }
    if (!source.status().ok()) return source.status();
    if (rows > 0 && refused->empty()) {
        StatementHandle rest(mysql_);
        if (Status s = prepare(rows, rest); !s.ok()) return s;
        if (Status s = flush(rest.stmt); !s.ok()) return s;
    }
    return Status::Ok();
}

Result<LoadReport> MySqlConnection::importRows(
    const TableRef& table, const std::vector<std::string>& columns, const FieldDefs& columnTypes,
    const std::vector<int>& sourceIndex, dataset::CdsReader& source, const ImportOptions& options) {
    const LoadProgress& progress = options.progress;
    const std::string what = "cannot load table " + table.text();
    const FieldDefs& sourceFields = source.fields();
    if (columns.size() != sourceIndex.size() || columns.size() != columnTypes.size()) {
        return Status::InvalidArgument(params_.alias + ": " + what +
                                       ": column, type and source lists differ in length");
    }
    auto catalog = catalogColumns(table);
    if (!catalog.ok()) return catalog.status();

    std::vector<LoadColumn> load;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const int src = sourceIndex[k];
        if (src < 0 || static_cast<std::size_t>(src) >= sourceFields.size()) {
            return Status::InvalidArgument(params_.alias + ": " + what + ": column " + columns[k] +
                                           " has no source field");
        }
        const auto info = std::find_if(catalog->begin(), catalog->end(), [&](const ColumnInfo& c) {
            return util::EqualsIgnoringAsciiCase(c.name, columns[k]);
        });
        // Generated columns compute their own values.
        if (info != catalog->end() && info->generated) continue;
        LoadColumn c;
        c.name = columns[k];
        c.source = src;
        c.storage = dataset::StorageClassOf(sourceFields[static_cast<std::size_t>(src)].type);
        c.bit = info != catalog->end() && info->type == MYSQL_TYPE_BIT;
        c.year = info != catalog->end() && info->type == MYSQL_TYPE_YEAR;
        load.push_back(std::move(c));
    }
    LoadReport report;
    if (load.empty()) {
        Status s = source.skipToEnd();
        if (!s.ok()) return s;
        report.rowsRead = source.totalRows();
        return report;
    }

    // Session settings for the load, put back whatever happens. Checks of
    // foreign keys are off, as in the engine's own dump files, since the
    // tables of a set load in any order. unique_checks goes off only for a
    // table the caller has just created: InnoDB then fills it without undo
    // records and builds its indexes sorted, checking unique keys as it
    // builds them (a duplicate fails the statement). Into any other table it
    // would let a server with change buffering skip those checks.
    auto saved = fetchAll(
        "SELECT @@SESSION.sql_mode, @@SESSION.foreign_key_checks, "
        "@@SESSION.unique_checks",
        {}, what);
    if (!saved.ok()) return saved.status();
    const auto& was = (*saved)[0];
    const std::vector<Value> oldSession = {Value(was[0].value_or("")),
                                           Value(std::int64_t{was[1] != "0"}),
                                           Value(std::int64_t{was[2] != "0"})};
    static constexpr std::string_view kSetSession =
        "SET SESSION sql_mode = ?, foreign_key_checks = ?, unique_checks = ?";
    {
        const std::vector<Value> load = {Value(std::string(kLoadSqlMode)), Value(std::int64_t{0}),
                                         Value(std::int64_t{options.emptyTable ? 0 : 1})};
        if (Status s = execute(kSetSession, load); !s.ok()) return s;
    }
    struct RestoreSession {
        MySqlConnection* self;
        const std::vector<Value>& values;
        ~RestoreSession() { (void)self->execute(kSetSession, values); }
    } restoreSession{this, oldSession};

    // All rows or none: a transaction of our own, or a savepoint inside the
    // caller's.
    const bool own = !inTransaction();
    if (Status s = execute(own ? "START TRANSACTION" : "SAVEPOINT corvane_load"); !s.ok()) {
        return s;
    }
    auto undo = [&]() -> Status {
        return execute(own ? "ROLLBACK" : "ROLLBACK TO SAVEPOINT corvane_load");
    };

    std::string refused;
    bool loaded = false;
    if (localInfile_) {
        RowFeed feed(source, load, progress);
        std::uint64_t affected = 0;
        Status s = loadWithInfile(table, load, feed, &affected);
        report.rowsRead = feed.rows();
        if (!feed.status().ok()) {
            (void)undo();
            return feed.status();
        }
        const unsigned code = mysql_errno(mysql_);
        if (s.ok()) {
            loaded = true;
            // LOCAL loads turn refused values and duplicate keys into
            // warnings and skipped rows; any of them refuses the load.
            refused = firstWarning(mysql_warning_count(mysql_));
            if (refused.empty() && affected != report.rowsRead) {
                refused = std::to_string(report.rowsRead - std::min(affected, report.rowsRead)) +
                          " rows were skipped";
            }
        } else if (feed.rows() == 0 &&
                   (code == ER_NOT_ALLOWED_COMMAND || code == ER_LOAD_INFILE_CAPABILITY_DISABLED ||
                    code == CR_UNKNOWN_ERROR)) {
            // The server (or the alias, through the client library) does
            // not allow LOCAL INFILE: the rows go in as INSERTs below, and
            // so do later loads on this connection.
            localInfile_ = false;
        } else if (IsConnectionError(code)) {
            (void)undo();
            return s;
        } else {
            loaded = true;
            refused = mysql_error(mysql_);
        }
    }
    if (!loaded) {
        Status s = loadWithInserts(table, load, source, progress, &report.rowsRead, &refused);
        if (!s.ok()) {
            (void)undo();
            return s;
        }
    }

    if (!refused.empty()) {
        if (Status s = undo(); !s.ok()) return s;
        // Count the whole file, so the report says how many rows stayed out.
        if (Status s = source.skipToEnd(); !s.ok()) return s;
        report.rowsRead = std::max(report.rowsRead, source.totalRows());
        report.rowsLoaded = 0;
        report.rowsRejected = report.rowsRead;
        report.firstError = ScrubSecret(std::move(refused), params_.password);
    } else {
        if (Status s = execute(own ? "COMMIT" : "RELEASE SAVEPOINT corvane_load"); !s.ok()) {
            return s;
        }
        report.rowsLoaded = report.rowsRead;
    }
    if (progress) progress(report.rowsRead, report.rowsRead);
    return report;
}

}  // namespace corvane::db::mysql_detail
