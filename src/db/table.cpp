/*
 * Implements TMTable, which reaches the database only through its Session's connection. The
 * connection is checked on each call, and a missing one comes back as a Status naming the alias.
 * Statements go through PrepareStatement and are traced before they run. DDL built from quoted
 * names skips that rewriting. SQL holds the statement set by OpenStatement; ForEachRow and
 * SaveToDataFile run it, or export the whole table when it is empty. Data files load through the
 * server's LOAD DATA for MySQL-style CSV, or through the shared all-or-nothing .cds load.
 * TraceStatement appends timestamped lines to the file named by CORVANE_SQL_TRACE.
 */
#include "db/table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>

#include "db/engine_kind.h"
#include "db/session.h"
#include "db/text_rows.h"
#include "db/transfer.h"
#include "util/paths.h"
#include "util/text.h"

namespace corvane::db {

namespace {

// Once the trace file is past this size it is unlinked before the next write, and O_CREAT then
// starts a new one.
constexpr std::int64_t kTraceLimit = 10 * 1024 * 1024;

// The extension counts only when no "/" follows the last dot, so a dot in a directory name is
// ignored. The comparison is case-blind against an upper-case ext: "t1.csv" matches ".CSV",
// "dir.v2/t1" does not.
bool HasUpperExtension(const std::string& path, std::string_view ext) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string e = path.substr(dot);
    std::transform(e.begin(), e.end(), e.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return e == ext;
}

// Replaces the last extension or appends one: "bk/T1.cds" gives "bk/T1.CSV", and "bk.d/T1" gives
// "bk.d/T1.CSV".
std::string WithExtension(const std::string& path, std::string_view ext) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
        return path + std::string(ext);
    }
    return path.substr(0, dot) + std::string(ext);
}

// A MySQL string literal: quotes and backslashes escaped.
std::string MySqlString(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Each quote and each backslash is written twice: a\b'c becomes 'a\\b''c'.
        if (c == '\'' || c == '\\') out += c == '\'' ? '\'' : '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

void TraceStatement(std::string_view owner, std::string_view statement, std::string_view password) {
    const char* path = std::getenv("CORVANE_SQL_TRACE");
    if (!path || !*path) return;
    // One lock for the whole process, so the size check, unlink and append of one line are not
    // interleaved with another thread's.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (util::FileSizeOf(path) > kTraceLimit) ::unlink(path);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Produces "yy/mm/dd HH:MM:SS" in local time; 32 bytes holds it with room to spare.
    std::strftime(stamp, sizeof stamp, "%y/%m/%d %H:%M:%S", &local);
    std::string line = "[" + std::string(stamp) + " " + std::string(owner) + " ] " +
                       ScrubSecret(std::string(statement), password) + "\n";
    // Statements can hold data: only the user may read the trace.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // tracing never fails a statement
    // A failed or short write is ignored.
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

const std::string& TMTable::ResolveAlias() const {
    return session_->alias();
}

EngineKind TMTable::kind() const {
    return session_->kind();
}

const Dialect& TMTable::dialect() const {
    return session_->dialect();
}

std::string TMTable::PrepareStatement(std::string_view statement) const {
    std::string text(statement);
    // The placeholder is filled in before the dialect's rewriting, so that rewriting also applies
    // to the substituted table name.
    util::ReplaceAll(text, "[TABLENAME]", TableName);
    return dialect().inHouseStatement(std::move(text));
}

Result<Connection*> TMTable::connection() const {
    if (!session_->Connected()) return Status::Failed(ResolveAlias() + ": not connected");
    return session_->connection();
}

void TMTable::trace(std::string_view sql) const {
    TraceStatement(session_->owner() + "." + TableName, sql, session_->password());
}

Status TMTable::ExecuteStatement(std::string_view statement, bool withTrace) {
    auto c = connection();
    if (!c.ok()) return c.status();
    const std::string sql = PrepareStatement(statement);
    // The traced text is the prepared SQL, exactly what the connection runs.
    if (withTrace) trace(sql);
    return (*c)->execute(sql);
}

Status TMTable::ExecuteDdl(std::string_view sql) {
    auto c = connection();
    if (!c.ok()) return c.status();
    trace(sql);
    return (*c)->execute(sql);
}

Status TMTable::ExecuteDdlAlone(std::string_view sql) {
    auto c = connection();
    if (!c.ok()) return c.status();
    trace(sql);
    return (*c)->executeAlone(sql);
}

Status TMTable::OpenStatement(std::string_view statement) {
    SQL.clear();
    // Nothing runs here; the statement replaces any earlier one and runs later, in ForEachRow or
    // SaveToDataFile. The trace is written now, at open time.
    SQL.push_back(PrepareStatement(statement));
    trace(SQL.back());
    return Status::Ok();
}

Status TMTable::ForEachRow(RowSink& sink) {
    auto c = connection();
    if (!c.ok()) return c.status();
    if (SQL.empty()) return (*c)->exportTable(TableRef::Parse(TableName), sink);
    std::string sql;
    // Several SQL lines are joined with line breaks into one statement.
    for (const std::string& line : SQL) sql += (sql.empty() ? "" : "\n") + line;
    return (*c)->query(sql, sink);
}

Result<bool> TMTable::HasTable(std::string_view name) {
    const Dialect& d = dialect();
    // Dialects that do not read the catalogue always answer true, so DropTable then always tries
    // the drop.
    if (!d.readsTableCatalogue()) return true;
    auto c = connection();
    if (!c.ok()) {
        // For these dialects a database that is not open counts as having no tables, rather than
        // as an error.
        if (d.unopenedDatabaseHasNoTables()) return false;
        return c.status();
    }
    return d.hasTable(**c, TableRef::Parse(name));
}

Status TMTable::DropTable(std::string_view name) {
    // An empty name falls back to TableName; when both are empty nothing is dropped.
    const std::string target(name.empty() ? std::string_view(TableName) : name);
    if (target.empty()) return Status::Ok();
    // Checked first so that dropping a table that does not exist succeeds without a statement.
    auto exists = HasTable(target);
    if (!exists.ok()) return exists.status();
    if (!*exists) return Status::Ok();
    auto c = connection();
    if (!c.ok()) return c.status();
    // The name is quoted, not pasted: it may come from a file name.
    const std::string sql = "Drop Table " + (*c)->quoteTable(TableRef::Parse(target));
    trace(sql);
    return (*c)->execute(sql);
}

Status TMTable::LoadCsvFile(const std::string& path) {
    auto c = connection();
    if (!c.ok()) return c.status();
    // The path as it is: on this system a backslash is part of a name, and
    // the file the backup wrote keeps the letter case of its extension.
    const std::string csv = HasUpperExtension(path, ".CSV") ? path : WithExtension(path, ".CSV");
    const std::string sql = "LOAD DATA INFILE " + MySqlString(csv) + " INTO Table " +
                            (*c)->quoteTable(TableRef::Parse(TableName));
    trace(sql);
    return (*c)->execute(sql);
}

Status TMTable::SaveToDataFile(const std::string& path) {
    auto c = connection();
    if (!c.ok()) return c.status();
    if (SQL.empty()) {
        // A whole-table save needs a table name.
        if (TableName.empty()) return Status::InvalidArgument("no table and no statement to save");
        auto rows = SaveTableToCds(**c, TableRef::Parse(TableName), path);
        return rows.ok() ? Status::Ok() : rows.status();
    }
    std::string sql;
    for (const std::string& line : SQL) sql += (sql.empty() ? "" : "\n") + line;
    auto rows = SaveQueryToCds(**c, sql, TableName, path);
    return rows.ok() ? Status::Ok() : rows.status();
}

Result<LoadReport> TMTable::LoadFromDataFile(const std::string& path, util::FileOps& ops) {
    auto c = connection();
    if (!c.ok()) return c.status();
    Connection& conn = **c;
    const TableRef table = TableRef::Parse(TableName);
    if (dialect().serverExport() == Dialect::ServerExport::kOutfile &&
        HasUpperExtension(path, ".CSV")) {
        const std::string sql =
            " LOAD DATA INFILE " + MySqlString(path) + " INTO TABLE " + conn.quoteTable(table);
        if (Status s = conn.execute(sql); !s.ok()) return s;
        return LoadReport{};
    }
    // A zero-size file loads nothing and is not an error. The plain LoadFromDataFiles treats an
    // empty file as an error instead.
    if (dialect().loadsRows() && util::RegularFileSize(ops, path) == 0) {
        return LoadReport{};
    }
    return LoadFromDataFiles({path}, false, ops);
}

Result<LoadReport> TMTable::LoadFromDataFiles(const std::vector<std::string>& paths,
                                              bool emptyTable, util::FileOps& ops) {
    auto c = connection();
    if (!c.ok()) return c.status();
    Connection& conn = **c;
    // Dialects without a row load refuse before any file is read.
    if (!dialect().loadsRows()) {
        return Status::Unsupported(ResolveAlias() + ": loading into " +
                                   std::string(dialect().name()) + " databases is not available");
    }
    ImportOptions options;
    options.emptyTable = emptyTable;
    if (OnLoadingCds) {
        // Adapts the load's unsigned counts to the signed callback. Progress is reported only when
        // OnLoadingCds is set when the load starts.
        options.progress = [this](std::uint64_t done, std::uint64_t total) {
            OnLoadingCds(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
        };
    }
    // The shared load keeps the rule: all rows or none.
    return LoadCdsFilesIntoTable(conn, TableRef::Parse(TableName), paths, options, ops);
}

}  // namespace corvane::db
