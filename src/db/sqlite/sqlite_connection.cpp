/*
 * Opens a SQLite file as a Connection and runs and binds statements on it. OpenSqliteConnection
 * checks the path's folder and file, opens the handle, reads the schema once, and then hands the
 * handle to a SqliteConnection that closes it when destroyed. execute runs every statement in a
 * text. prepare accepts exactly one statement, and prepareBound adds values to its placeholders.
 * Bound text is not copied (SQLITE_STATIC), so each caller keeps its scratch buffers alive until
 * the statement has finished stepping.
 */
#include "db/sqlite/sqlite_connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "db/sqlite/sqlite_driver.h"

namespace corvane::db {

namespace sqlite_detail {

// Variable argument count (-1); scanPlan_ is passed as user data, so the aggregate reads whatever
// plan is current when it runs. SQLITE_DIRECTONLY keeps triggers and views from calling it.
Status SqliteConnection::registerFunctions() {
    if (sqlite3_create_function_v2(db_, "corvane_kinds", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                   &scanPlan_, nullptr, KindsStep, KindsFinal,
                                   nullptr) != SQLITE_OK) {
        return fail("cannot open the database");
    }
    return Status::Ok();
}

Status SqliteConnection::execute(std::string_view sql) {
    // sqlite3_prepare_v2 takes the byte length as an int, so longer text cannot be passed.
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return DriverError(params_, "the statement failed", "the statement is too long");
    }
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        // tail moves past each prepared statement, so the statements run in order. A failure stops
        // the later ones, while the earlier ones keep their effects.
        if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &tail) != SQLITE_OK) {
            return fail("the statement failed");
        }
        if (raw == nullptr) break;  // only blanks or comments were left
        Stmt stmt(raw);
        int rc;
        // Rows are stepped through and dropped until SQLITE_DONE.
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return fail("the statement failed");
    }
    return Status::Ok();
}

Status SqliteConnection::execute(std::string_view sql, std::span<const dataset::Value> params) {
    Stmt stmt;
    // Declared here so the texts bound from it outlive every sqlite3_step below.
    std::vector<std::array<char, kNumberBuffer>> scratch;
    if (Status s = prepareBound(sql, params, &stmt, &scratch); !s.ok()) return s;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail("the statement failed");
    return Status::Ok();
}

Status SqliteConnection::prepare(std::string_view sql, Stmt* out) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return DriverError(params_, "the statement failed", "the statement is too long");
    }
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) !=
        SQLITE_OK) {
        return fail("the statement failed");
    }
    // out takes ownership before any check, so a later error still finalizes the first statement
    // through out.
    out->reset(raw);
    if (raw == nullptr) return DriverError(params_, "the statement failed", "it is empty");
    // What follows may only be blanks, semicolons and comments.
    const char* end = sql.data() + sql.size();
    // Preparing the rest of the text shows whether anything but blanks or comments follows; for
    // "SELECT 1; SELECT 2", next is non-null and the text is refused.
    while (tail < end) {
        sqlite3_stmt* next = nullptr;
        if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, &tail) !=
            SQLITE_OK) {
            return fail("the statement failed");
        }
        if (next == nullptr) break;
        // next is not owned by any Stmt, so it is finalized here before the error returns.
        sqlite3_finalize(next);
        return DriverError(params_, "the statement failed",
                           "the text holds more than one statement");
    }
    return Status::Ok();
}

Status SqliteConnection::prepareBound(std::string_view sql, std::span<const dataset::Value> params,
                                      Stmt* out,
                                      std::vector<std::array<char, kNumberBuffer>>* scratch) {
    if (Status s = prepare(sql, out); !s.ok()) return s;
    sqlite3_stmt* s = out->get();
    const int count = sqlite3_bind_parameter_count(s);
    // The placeholder count is the largest index used, so "SELECT ?2" needs two values, not one.
    if (static_cast<std::size_t>(count) != params.size()) {
        return DriverError(params_, "the statement failed",
                           "it has " + std::to_string(count) + " placeholders but " +
                               std::to_string(params.size()) + " values were given");
    }
    // Each parameter gets one buffer. Dates, times and reals written into it stay bound by pointer
    // until the statement is done.
    scratch->resize(params.size());
    for (std::size_t k = 0; k < params.size(); ++k) {
        // SQLite numbers parameters from 1.
        const int i = static_cast<int>(k) + 1;
        char* buf = (*scratch)[k].data();
        const dataset::Value& v = params[k];
        int rc = SQLITE_OK;
        if (v.isNull()) {
            rc = sqlite3_bind_null(s, i);
        } else if (auto* b = v.asBool()) {
            rc = sqlite3_bind_int64(s, i, *b ? 1 : 0);
        } else if (auto* n = v.asInt()) {
            rc = sqlite3_bind_int64(s, i, *n);
        } else if (auto* d = v.asDouble()) {
            // NaN is bound as the text "NaN"; any other real is bound as a double.
            rc = BindReal(s, i, *d, false, buf);
        } else if (auto* t = v.asString()) {
            rc = BindText(s, i, *t);
        } else if (auto* date = v.asDate()) {
            // The date is written into buf and bound as exactly that many bytes.
            rc = BindText(s, i, std::string_view(buf, FormatDate(*date, buf)));
        } else if (auto* time = v.asTime()) {
            rc = BindText(s, i, std::string_view(buf, FormatTime(*time, buf)));
        } else if (auto* dt = v.asDateTime()) {
            rc = BindText(s, i, std::string_view(buf, FormatDateTime(*dt, buf)));
        } else if (auto* dec = v.asDecimal()) {
            rc = BindDecimal(s, i, dec->text, buf);
        } else if (auto* bytes = v.asBytes()) {
            rc = BindBlob(s, i, bytes->data);
        }
        if (rc != SQLITE_OK) return fail("binding a value failed");
    }
    return Status::Ok();
}

}  // namespace sqlite_detail

using sqlite_detail::SqliteConnection;

Result<std::unique_ptr<Connection>> OpenSqliteConnection(const ConnectParams& params) {
    const std::string path = Param(params, "PATH");
    const std::string what = "cannot open the database file \"" + path + "\"";
    if (path.empty()) {
        // Without a PATH parameter there is nothing to open.
        return DriverError(params, "cannot open the database", "the alias gives no PATH");
    }
    // SQLite says only "unable to open database file" for a missing folder.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare name such as "data.db" has no parent path, so the working folder is checked instead.
    if (folder.empty()) folder = ".";
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        return DriverError(params, what,
                           "the folder \"" + folder.string() + "\": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return DriverError(params, what, "\"" + folder.string() + "\" is not a folder");
    }
    // When creating is allowed, a missing file is expected and is not checked.
    if (!params.createIfMissing) {
        // Without this SQLite would say only "unable to open database file".
        if (::stat(path.c_str(), &st) != 0) {
            const int e = errno;
            return DriverError(params, what, e == ENOENT ? "no such file" : std::strerror(e));
        }
        if (!S_ISREG(st.st_mode)) return DriverError(params, what, "it is not a regular file");
    }

    sqlite3* db = nullptr;
    // SQLITE_OPEN_EXRESCODE makes results carry extended codes; NOMUTEX leaves locking to the
    // one-thread-at-a-time rule.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | (params.createIfMissing ? SQLITE_OPEN_CREATE : 0) |
                            SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                        nullptr);
    // SQLite can return a handle even when opening fails. Its message is preferred, with the OS
    // error appended when one is recorded, and the handle is closed in every case.
    auto openError = [&](int code) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        if (const int sys = db ? sqlite3_system_errno(db) : 0; sys != 0) {
            message += std::string(" (") + std::strerror(sys) + ")";
        }
        sqlite3_close_v2(db);
        return DriverError(params, what, std::move(message));
    };
    if (rc != SQLITE_OK) return openError(rc);
    // Another program holding the file's lock is waited for as long as a
    // server connection would be.
    sqlite3_busy_timeout(db, std::clamp(params.connectTimeoutSeconds, 1, 86400) * 1000);
    // Reading the schema now reports a file that is not a database here
    // rather than at the first statement.
    if (const int r =
            sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
        r != SQLITE_OK) {
        // The handle is closed here too, so a file that is not a database returns no connection.
        return openError(r);
    }
    auto connection = std::make_unique<SqliteConnection>(params, db);
    // If registration fails, connection still owns db, and returning destroys it, which closes the
    // handle.
    if (Status s = connection->registerFunctions(); !s.ok()) return s;
    return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace corvane::db
