/*
 * Provides the PostgreSQL connection over libpq. OpenPostgresConnection connects, applies fixed
 * session settings and hands the handle to PgConnection, whose destructor finishes it. Statements
 * are sent asynchronously, and finishStatement then reads every result until libpq returns null;
 * abandon and abandonCopy end a statement midway and leave any COPY state. Statements with "?"
 * placeholders are renumbered to $1, $2, ... and bound as typed text parameters, with bytes sent
 * in binary. Catalogue queries are prepared once per connection and keyed by their text. Inside an
 * open transaction, executeAlone wraps one statement in a savepoint so that its failure leaves the
 * transaction usable.
 */
#include "db/postgresql/postgresql_connection.h"

#include <algorithm>

#include "db/postgresql/postgresql_driver.h"
#include "db/postgresql/postgresql_text_forms.h"

namespace corvane::db {

namespace pg_detail {

namespace {

// ---------------------------------------------------------------------------
// Statements with "?" placeholders.

bool IsIdentChar(char c) {
    // Characters that may continue an identifier or a dollar-quote tag; bytes of 0x80 and above
    // count, so multibyte UTF-8 letters in names do too.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The statement with every "?" outside literals, quoted identifiers and
// comments numbered $1, $2, ... in order; *count gets the number.
std::string NumberPlaceholders(std::string_view sql, int* count) {
    std::string out;
    // Each "?" becomes at least two characters ("$1"), so the output can outgrow the input.
    out.reserve(sql.size() + 16);
    int n = 0;
    std::size_t i = 0;
    // Appends the untouched span from i to end and moves i there; end is clamped, so an npos or an
    // unterminated literal just copies the rest of the text.
    auto copyTo = [&](std::size_t end) {
        end = std::min(end, sql.size());
        out.append(sql.substr(i, end - i));
        i = end;
    };
    while (i < sql.size()) {
        const char c = sql[i];
        // A space before the first character lets the tests below treat the start of the text as a
        // non-identifier position.
        const char prev = i > 0 ? sql[i - 1] : ' ';
        if (c == '\'') {
            // A literal; E'...' takes backslash escapes.
            const bool escapes =
                (prev == 'E' || prev == 'e') && (i < 2 || !IsIdentChar(sql[i - 2]));
            // The E prefix counts only when it stands alone: in "somE'x'" the character before E
            // is an identifier character, so backslashes stay plain.
            std::size_t j = i + 1;
            while (j < sql.size()) {
                if (escapes && sql[j] == '\\') {
                    // A backslash skips the next character, so \' does not end an E'...' literal.
                    j += 2;
                } else if (sql[j] == '\'') {
                    // A doubled quote stays inside the literal: 'it''s' is one literal, and a "?"
                    // in it is kept.
                    if (j + 1 < sql.size() && sql[j + 1] == '\'') {
                        j += 2;
                    } else {
                        break;
                    }
                } else {
                    ++j;
                }
            }
            // j + 1 takes in the closing quote; for an unterminated literal j is the text's size
            // and copyTo clamps it.
            copyTo(j + 1);
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < sql.size() &&
                   !(sql[j] == '"' && (j + 1 >= sql.size() || sql[j + 1] != '"'))) {
                // A doubled "" inside a quoted identifier is skipped as one escaped quote.
                j += sql[j] == '"' ? 2 : 1;
            }
            copyTo(j + 1);
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            // The newline itself is copied later by the plain-character branch; with no newline,
            // the comment runs to the end.
            copyTo(sql.find('\n', i));
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            std::size_t j = i + 2;
            for (int depth = 1; j < sql.size() && depth > 0;) {
                if (sql.compare(j, 2, "/*") == 0) {
                    ++depth, j += 2;
                } else if (sql.compare(j, 2, "*/") == 0) {
                    --depth, j += 2;
                } else {
                    ++j;
                }
            }
            copyTo(j);
        } else if (c == '$' && !IsIdentChar(prev)) {
            // $tag$ ... $tag$; "$1" is a parameter, not a tag.
            std::size_t j = i + 1;
            // The scan stops on a digit straight after "$", so "$1" copies just "$" and the digits
            // follow as plain text rather than a tag.
            while (j < sql.size() && IsIdentChar(sql[j]) && sql[j] != '$' &&
                   !(j == i + 1 && sql[j] >= '0' && sql[j] <= '9')) {
                ++j;
            }
            // "$$" gives an empty tag (j == i + 1) and "$body$" gives "$body$"; the text runs to
            // the next copy of the same tag, or to the end if none follows.
            if (j < sql.size() && sql[j] == '$') {
                const std::string_view tag = sql.substr(i, j - i + 1);
                const std::size_t close = sql.find(tag, j + 1);
                copyTo(close == std::string_view::npos ? sql.size() : close + tag.size());
            } else {
                copyTo(j);
            }
        } else if (c == '?') {
            out += '$';
            AppendNumber(out, ++n);
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    *count = n;
    return out;
}

}  // namespace

std::string ErrorText(const PGresult* r, PGconn* conn) {
    // Without a primary message field (no result, or an error raised inside libpq) the plainer
    // messages are used instead.
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!primary) {
        const char* m = r ? PQresultErrorMessage(r) : "";
        // A null result yields "", which also falls through to the connection's message.
        if (!*m) m = PQerrorMessage(conn);
        return OneLine(m);
    }
    // The text has the form "primary (detail) [context] SQLSTATE code", and each part appears only
    // when the server sent it.
    std::string text = primary;
    if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) {
        text += " (" + OneLine(detail) + ")";
    }
    if (const char* context = PQresultErrorField(r, PG_DIAG_CONTEXT)) {
        text += " [" + OneLine(context) + "]";
    }
    if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE)) {
        text += " SQLSTATE " + std::string(state);
    }
    return text;
}

Status PgConnection::finishStatement() {
    Status status;
    // libpq accepts no new command until PQgetResult has returned null, so every result is read
    // even after an error.
    while (PGresult* raw = PQgetResult(conn_)) {
        ResultPtr r(raw);
        const ExecStatusType st = PQresultStatus(raw);
        // A COPY state would not end by reading results alone, so it is ended here and reported
        // once.
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT) {
            if (status.ok()) {
                status = DriverError(params_, "statement failed",
                                     "COPY with the client is not supported here");
            }
            abandonCopy(st);
        } else if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && status.ok()) {
            status = resultError("statement failed", raw);
        }
    }
    // The server may drop the connection without sending an error result; this reports it rather
    // than success.
    if (status.ok() && PQstatus(conn_) == CONNECTION_BAD)
        return connectionError("statement failed");
    return status;
}

// For COPY IN, giving an error message to PQputCopyEnd makes the server fail the COPY. For COPY
// OUT, the rows are read in blocking mode and freed until the copy ends.
void PgConnection::abandonCopy(ExecStatusType st) {
    if (st == PGRES_COPY_IN) {
        PQputCopyEnd(conn_, "abandoned by the client");
    } else if (st == PGRES_COPY_OUT) {
        char* buf = nullptr;
        while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
    }
}

void PgConnection::abandon(bool drainOnly) {
    if (!drainOnly) {
        // The cancel is a best-effort request; its error text in err is not used.
        if (PGcancel* c = PQgetCancel(conn_)) {
            char err[256];
            PQcancel(c, err, sizeof err);
            PQfreeCancel(c);
        }
    }
    while (PGresult* raw = PQgetResult(conn_)) {
        const ExecStatusType st = PQresultStatus(raw);
        PQclear(raw);
        abandonCopy(st);
        // A broken connection may keep the loop from ending, so it stops here.
        if (PQstatus(conn_) == CONNECTION_BAD) break;
    }
}

Result<ResultPtr> PgConnection::catalog(const std::string& sql,
                                        const std::vector<std::string>& params,
                                        std::string_view what) {
    // Keyed by the statement text, so the same text reuses the name it was prepared under.
    auto [named, added] = prepared_.try_emplace(sql);
    if (added) {
        // Named by the map size after the insert: the first text becomes "corvane_catalogue_1". No
        // parameter types are given, so the server infers them.
        named->second = "corvane_catalogue_" + std::to_string(prepared_.size());
        ResultPtr p(PQprepare(conn_, named->second.c_str(), sql.c_str(), 0, nullptr));
        if (!p || PQresultStatus(p.get()) != PGRES_COMMAND_OK) {
            // The failed entry is removed so that the next call prepares the text again.
            prepared_.erase(named);
            return resultError(what, p.get());
        }
    }
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    // Null lengths and formats send every parameter as NUL-terminated text, and the result comes
    // back in text format.
    ResultPtr r(PQexecPrepared(conn_, named->second.c_str(), static_cast<int>(values.size()),
                               values.data(), nullptr, nullptr, 0));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return resultError(what, r.get());
    return r;
}

Result<ResultPtr> PgConnection::catalogOnce(const std::string& sql,
                                            const std::vector<std::string>& params,
                                            std::string_view what) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    // An unnamed, unprepared run, suited to a text used once.
    ResultPtr r(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return resultError(what, r.get());
    return r;
}

Status PgConnection::executeAlone(std::string_view sql) {
    // Only an open, healthy transaction takes the savepoint path; idle or failed ones go to the
    // base Connection.
    if (PQtransactionStatus(conn_) != PQTRANS_INTRANS) return Connection::executeAlone(sql);
    // The statement may change a definition, so cached catalogue data is dropped.
    forget();
    // The savepoint, the statement and the release go in one pipeline: one
    // round trip instead of three. The pipeline sends the statement alone
    // (the extended protocol takes one statement); a failure skips the
    // release, and the savepoint is rolled back to after it.
    if (!PQenterPipelineMode(conn_)) return Connection::executeAlone(sql);
    const std::string text(sql);
    const char* statements[] = {"SAVEPOINT corvane_alone", text.c_str(),
                                "RELEASE SAVEPOINT corvane_alone"};
    bool sent = true;
    for (const char* st : statements) {
        // Once one send fails, the && stops the later sends.
        sent = sent && PQsendQueryParams(conn_, st, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    }
    sent = sent && PQpipelineSync(conn_) == 1;
    Status status;
    bool synced = false;
    // Each statement's results end with a null; the sync's result ends it all.
    for (int nulls = 0; sent && !synced && PQstatus(conn_) == CONNECTION_OK;) {
        PGresult* raw = PQgetResult(conn_);
        if (raw == nullptr) {
            if (++nulls > 3) break;  // one per statement; then only the sync can come
            continue;
        }
        ResultPtr r(raw);
        switch (PQresultStatus(raw)) {
            case PGRES_PIPELINE_SYNC:
                synced = true;
                break;
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
            // A statement after the failed one is reported as aborted; only the real failure sets
            // the status.
            case PGRES_PIPELINE_ABORTED:
                break;
            default:
                if (status.ok()) status = resultError("statement failed", raw);
        }
    }
    if (!sent || !synced) {
        // The connection failed under the pipeline: nothing more can be said.
        (void)PQexitPipelineMode(conn_);
        return status.ok() ? connectionError("statement failed") : status;
    }
    // After the sync has been read, leaving pipeline mode should succeed; a failure here means the
    // connection broke.
    if (!PQexitPipelineMode(conn_)) return connectionError("statement failed");
    if (!status.ok()) {
        // The failed statement left the transaction in error, and its RELEASE was aborted. Rolling
        // back to the savepoint restores the transaction, and the release removes the savepoint.
        // The statement's own error is then returned.
        if (Status undo = execute("ROLLBACK TO SAVEPOINT corvane_alone"); !undo.ok()) return undo;
        if (Status release = execute("RELEASE SAVEPOINT corvane_alone"); !release.ok()) {
            return release;
        }
    }
    return status;
}

Status PgConnection::sendWithParams(std::string_view sql, std::span<const dataset::Value> params) {
    int count = 0;
    const std::string text = NumberPlaceholders(sql, &count);
    // The mismatch is reported before anything reaches the server.
    if (static_cast<std::size_t>(count) != params.size()) {
        return Status::InvalidArgument(params_.alias + ": the statement has " +
                                       std::to_string(count) + " placeholders but " +
                                       std::to_string(params.size()) + " values were given");
    }
    const std::size_t n = params.size();
    std::vector<std::string> forms(n);
    // Oid 0 lets the server infer the type; nulls and strings keep it.
    std::vector<Oid> types(n, 0);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0), formats(n, 0);
    bool strings = false;
    for (std::size_t i = 0; i < n; ++i) {
        const dataset::Value& v = params[i];
        std::string& f = forms[i];
        // A null pointer in values sends SQL NULL.
        if (v.isNull()) continue;
        if (auto x = v.asBool()) {
            // Every other value is sent as its text form with an explicit type oid.
            types[i] = kBoolOid, f = *x ? "t" : "f";
        } else if (auto x = v.asInt()) {
            types[i] = kInt8Oid, AppendNumber(f, *x);
        } else if (auto x = v.asDouble()) {
            types[i] = kFloat8Oid, AppendDouble(f, *x);
        } else if (auto x = v.asDecimal()) {
            types[i] = kNumericOid, f = x->text;
        } else if (auto x = v.asDate()) {
            types[i] = kDateOid, AppendDate(f, x->days);
        } else if (auto x = v.asTime()) {
            types[i] = kTimeOid, AppendTimeOfDay(f, x->micros);
        } else if (auto x = v.asDateTime()) {
            types[i] = kTimestampOid, AppendDateTime(f, x->micros);
        } else if (auto x = v.asString()) {
            f = *x;
            strings = true;
        } else if (auto x = v.asBytes()) {
            // Bytes go in binary form with their length, because they may hold NUL characters.
            types[i] = kByteaOid, formats[i] = 1, f = x->data;
        }
        values[i] = f.c_str();
        lengths[i] = static_cast<int>(f.size());
    }
    // Without strings no type needs the server's view, so the statement goes in one send.
    if (!strings) {
        if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(n), types.data(),
                               values.data(), lengths.data(), formats.data(), 0)) {
            return connectionError("statement failed");
        }
        return Status::Ok();
    }
    // A string may be text or bytes; the server's idea of each parameter's
    // type decides: bytes go to bytea in binary form, untouched.
    ResultPtr prep(PQprepare(conn_, "", text.c_str(), static_cast<int>(n), types.data()));
    if (!prep || PQresultStatus(prep.get()) != PGRES_COMMAND_OK) {
        return resultError("statement failed", prep.get());
    }
    ResultPtr desc(PQdescribePrepared(conn_, ""));
    if (!desc || PQresultStatus(desc.get()) != PGRES_COMMAND_OK) {
        return resultError("statement failed", desc.get());
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!params[i].asString()) continue;
        // A string whose parameter the server types as bytea is sent in binary form, so its bytes
        // are not altered.
        if (PQparamtype(desc.get(), static_cast<int>(i)) == kByteaOid) {
            formats[i] = 1;
        } else if (forms[i].find('\0') != std::string::npos) {
            return Status::InvalidArgument(params_.alias + ": value " + std::to_string(i + 1) +
                                           " holds a NUL character, which text cannot");
        }
    }
    if (!PQsendQueryPrepared(conn_, "", static_cast<int>(n), values.data(), lengths.data(),
                             formats.data(), 0)) {
        return connectionError("statement failed");
    }
    return Status::Ok();
}

}  // namespace pg_detail

using pg_detail::ErrorText;
using pg_detail::OneLine;
using pg_detail::PgConnection;
using pg_detail::ResultPtr;

Result<std::unique_ptr<Connection>> OpenPostgresConnection(const ConnectParams& params) {
    const std::string host = Param(params, "SERVER NAME");
    const std::string port = Param(params, "PORT");
    const std::string database = Param(params, "DATABASE NAME");
    // The time-out is at least 2 seconds: a setting of 0 sends "2".
    const std::string timeout = std::to_string(std::max(params.connectTimeoutSeconds, 2));
    // Keep-alives find a dead server on an idle connection within about a
    // minute and a half; no read time-out, so a long COPY is never cut.
    // expand_dbname stays off: a database name is only ever a name.
    const char* keys[] = {"host",
                          "port",
                          "dbname",
                          "user",
                          "password",
                          "connect_timeout",
                          "client_encoding",
                          "application_name",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          nullptr};
    const char* values[] = {host.c_str(),
                            port.c_str(),
                            database.c_str(),
                            params.user.c_str(),
                            params.password.c_str(),
                            timeout.c_str(),
                            "UTF8",
                            "Corvane",
                            "1",
                            "30",
                            "10",
                            "6",
                            nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    const std::string where = "cannot connect to database \"" + database + "\"";
    if (!conn) return DriverError(params, where, "out of memory");
    // A failed PGconn must still be finished to free it.
    if (PQstatus(conn) != CONNECTION_OK) {
        Status s = DriverError(params, where, OneLine(PQerrorMessage(conn)));
        PQfinish(conn);
        return s;
    }
    // Notices (NOTICE, WARNING) would go to stderr.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    // One PQexec sends all the SETs; an error in any of them fails the setup.
    ResultPtr r(PQexec(conn,
                       "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; "
                       "SET IntervalStyle = 'postgres'; SET extra_float_digits = 3; "
                       "SET bytea_output = 'hex'; SET lc_monetary = 'C'"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        Status s = DriverError(params, "cannot set up the session", ErrorText(r.get(), conn));
        // s already holds the message, so the result can be freed before the connection.
        r.reset();
        PQfinish(conn);
        return s;
    }
    // The catalogue statements are prepared once, but a custom plan would
    // still be made at every call (and after every CREATE TABLE of a
    // restore): planning them cost more than running them. Servers before
    // 12 have no such setting and plan as they will.
    if (PQserverVersion(conn) >= 120000) {
        // The result is freed unread; if the setting fails, the session simply keeps its default
        // planning.
        ResultPtr mode(PQexec(conn, "SET plan_cache_mode = force_generic_plan"));
    }
    // PgConnection now owns conn and finishes it in its destructor.
    return std::unique_ptr<Connection>(new PgConnection(params, conn));
}

}  // namespace corvane::db
