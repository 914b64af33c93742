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

constexpr std::int64_t kTraceLimit = 10 * 1024 * 1024;

std::string ToLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Lower-cases every word that starts with "TB_" (up to and including the
// next blank), everywhere it occurs.
void LowerInHousePrefixes(std::string& text) {
    for (std::size_t at = text.find("TB_"); at != std::string::npos; at = text.find("TB_")) {
        const std::size_t blank = text.find(' ', at);
        const std::string word =
            text.substr(at, blank == std::string::npos ? std::string::npos : blank - at + 1);
        ReplaceAll(text, word, ToLower(word));
    }
}

// Doubles single and paired backslashes for MySQL string literals; runs of
// three or more stay as they are, and the first character is never doubled.
std::string DoubleBackslashes(std::string_view s) {
    if (s.size() <= 1) return std::string(s);
    std::string out(1, s[0]);
    bool flag = true;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        out += c;
        if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == '\\') flag = false;
        if (c != '\\') flag = true;
        if (c == '\\' && flag) out += '\\';
    }
    return out;
}

bool HasUpperExtension(const std::string& path, std::string_view ext) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string e = path.substr(dot);
    std::transform(e.begin(), e.end(), e.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return e == ext;
}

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
        if (c == '\'' || c == '\\') out += c == '\'' ? '\'' : '\\';
        out += c;
    }
    return out + "'";
}

bool ContainsIgnoringCase(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return util::EqualsIgnoringAsciiCase(n, name);
    });
}

std::string PasswordOf(const std::string& databaseName) {
    if (Database* d = Database::Find(databaseName)) {
        for (const std::string& p : d->Params) {
            if (p.rfind("PASSWORD=", 0) == 0) return p.substr(9);
        }
    }
    return {};
}

}  // namespace

void TraceStatement(std::string_view owner, std::string_view statement, std::string_view password) {
    const char* path = std::getenv("CORVANE_SQL_TRACE");
    if (!path || !*path) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (util::FileSizeOf(path) > kTraceLimit) ::unlink(path);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%y/%m/%d %H:%M:%S", &local);
    std::string line = "[" + std::string(stamp) + " " + std::string(owner) + " ] " +
                       ScrubSecret(std::string(statement), password) + "\n";
    // Statements can hold data: only the user may read the trace.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // tracing never fails a statement
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string TMTable::ResolveAlias() const {
    if (DataBaseName.empty()) return DataBaseName;
    if (Database* d = Database::Find(DataBaseName); d && !d->AliasName.empty()) {
        return d->AliasName;
    }
    return DataBaseName;
}

int TMTable::EngineKind() const {
    return DetectEngineKind(ResolveAlias());
}

std::string TMTable::PrepareStatement(std::string_view statement) const {
    std::string text(statement);
    ReplaceAll(text, "[TABLENAME]", TableName);
    if (EngineKind() == kMySql) {
        LowerInHousePrefixes(text);
        text = DoubleBackslashes(text);
    }
    return text;
}

Result<Connection*> TMTable::connection() const {
    Database* d = Database::Find(DataBaseName);
    if (!d) return Status::NotFound("no database named \"" + DataBaseName + "\"");
    if (!d->Connected()) return Status::Failed(ResolveAlias() + ": not connected");
    return d->connection();
}

Status TMTable::ExecuteStatement(std::string_view statement, bool trace) {
    auto c = connection();
    if (!c.ok()) return c.status();
    const std::string sql = PrepareStatement(statement);
    if (trace) TraceStatement(DataBaseName + "." + TableName, sql, PasswordOf(DataBaseName));
    return (*c)->execute(sql);
}

Status TMTable::ExecuteDdl(std::string_view sql) {
    auto c = connection();
    if (!c.ok()) return c.status();
    TraceStatement(DataBaseName + "." + TableName, sql, PasswordOf(DataBaseName));
    return (*c)->execute(sql);
}

Status TMTable::OpenStatement(std::string_view statement) {
    SQL.clear();
    SQL.push_back(PrepareStatement(statement));
    TraceStatement(DataBaseName + "." + TableName, SQL.back(), PasswordOf(DataBaseName));
    return Status::Ok();
}

Status TMTable::ForEachRow(RowSink& sink) {
    auto c = connection();
    if (!c.ok()) return c.status();
    if (SQL.empty()) return (*c)->exportTable(TableRef::Parse(TableName), sink);
    std::string sql;
    for (const std::string& line : SQL) sql += (sql.empty() ? "" : "\n") + line;
    return (*c)->query(sql, sink);
}

Result<bool> TMTable::HasTable(std::string_view name) {
    const int kind = EngineKind();
    if (kind == kOracle || kind == kDbase) return true;
    if (kind == kAccess) {
        // The ODBC driver's table list; a database that cannot be opened has no tables.
        auto c = connection();
        if (!c.ok()) return false;
        const std::string wanted = TableRef::Parse(name).name;
        auto tables = (*c)->listTables();
        if (!tables.ok()) return tables.status();
        return std::any_of(tables->begin(), tables->end(), [&](const TableRef& t) {
            return util::EqualsIgnoringAsciiCase(t.name, wanted);
        });
    }
    auto c = connection();
    if (!c.ok()) return c.status();
    const TableRef ref = TableRef::Parse(name);
    switch (kind) {
        case kMySql: {
            TextRows names;
            // A failing listing is taken as "exists", so a drop is attempted and its error shows.
            if (!(*c)->query(" Show Tables", names).ok()) return true;
            return ContainsIgnoringCase(names.column(0), ref.name);
        }
        case kPostgreSql: {
            TextRows names;
            const dataset::Value schema(ref.schema);
            const std::vector<dataset::Value> params{schema};
            Status s = (*c)->query(
                " SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES "
                "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), current_schema())",
                params, names);
            if (!s.ok()) return s;
            return ContainsIgnoringCase(names.column(0), ref.name);
        }
        case kMsSql:
        case kSqlServer: {
            TextRows count;
            const std::vector<dataset::Value> params{dataset::Value(ref.name)};
            Status s = (*c)->query(
                " SELECT Count(*) FROM sysobjects  WHERE type = 'U' AND name = ? ", params, count);
            if (!s.ok()) return s;
            const auto values = count.column(0);
            return !values.empty() && values[0] != "0" && !values[0].empty();
        }
        default: {  // SQLite and the generic path: the connection's table list
            auto tables = (*c)->listTables();
            if (!tables.ok()) return tables.status();
            for (const TableRef& t : *tables) {
                if (util::EqualsIgnoringAsciiCase(t.schema, ref.schema) &&
                    util::EqualsIgnoringAsciiCase(t.name, ref.name)) {
                    return true;
                }
            }
            return false;
        }
    }
}

Status TMTable::DropTable(std::string_view name) {
    const std::string target(name.empty() ? std::string_view(TableName) : name);
    if (target.empty()) return Status::Ok();
    auto exists = HasTable(target);
    if (!exists.ok()) return exists.status();
    if (!*exists) return Status::Ok();
    auto c = connection();
    if (!c.ok()) return c.status();
    // The name is quoted, not pasted: it may come from a file name.
    const std::string sql = "Drop Table " + (*c)->quoteTable(TableRef::Parse(target));
    TraceStatement(DataBaseName + "." + TableName, sql, PasswordOf(DataBaseName));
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
    TraceStatement(DataBaseName + "." + TableName, sql, PasswordOf(DataBaseName));
    return (*c)->execute(sql);
}

Status TMTable::SaveToDataFile(const std::string& path) {
    auto c = connection();
    if (!c.ok()) return c.status();
    if (SQL.empty()) {
        if (TableName.empty()) return Status::InvalidArgument("no table and no statement to save");
        auto rows = SaveTableToCds(**c, TableRef::Parse(TableName), path);
        return rows.ok() ? Status::Ok() : rows.status();
    }
    std::string sql;
    for (const std::string& line : SQL) sql += (sql.empty() ? "" : "\n") + line;
    auto rows = SaveQueryToCds(**c, sql, TableName, path);
    return rows.ok() ? Status::Ok() : rows.status();
}

Result<LoadReport> TMTable::LoadFromDataFile(const std::string& path, bool /*showProgress*/) {
    auto c = connection();
    if (!c.ok()) return c.status();
    Connection& conn = **c;
    const int kind = EngineKind();
    const TableRef table = TableRef::Parse(TableName);
    if (kind == kMySql && HasUpperExtension(path, ".CSV")) {
        const std::string sql =
            " LOAD DATA INFILE " + MySqlString(path) + " INTO TABLE " + conn.quoteTable(table);
        if (Status s = conn.execute(sql); !s.ok()) return s;
        return LoadReport{};
    }
    if (kind != kAccess && util::FileSizeOf(path) == 0) return LoadReport{};
    return LoadFromDataFiles({path});
}

Result<LoadReport> TMTable::LoadFromDataFiles(const std::vector<std::string>& paths,
                                              bool emptyTable) {
    auto c = connection();
    if (!c.ok()) return c.status();
    Connection& conn = **c;
    if (EngineKind() == kAccess) {
        return Status::Unsupported(ResolveAlias() +
                                   ": loading into Access databases is not available");
    }
    ImportOptions options;
    options.emptyTable = emptyTable;
    if (OnLoadingCds) {
        options.progress = [this](std::uint64_t done, std::uint64_t total) {
            OnLoadingCds(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
        };
    }
    // The shared load keeps the rule: all rows or none.
    return LoadCdsFilesIntoTable(conn, TableRef::Parse(TableName), paths, options);
}

}  // namespace corvane::db
