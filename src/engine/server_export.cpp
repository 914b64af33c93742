#include "engine/server_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/connection.h"
#include "db/engine_kind.h"
#include "db/session.h"
#include "db/text_rows.h"
#include "engine/backup_set.h"
#include "util/atomic_file.h"
#include "util/file_ops.h"
#include "util/paths.h"
#include "util/process.h"

namespace corvane::engine {

namespace {

// How much of a failed tool's output goes into the error: its last lines
// say why, the rest would flood the log.
constexpr std::size_t kOutputTailBytes = 512;

constexpr std::string_view kOwnerQuery =
    "SELECT B.name as owner, A.name FROM sysobjects A,sysusers B  WHERE (A.type <> 'S') AND "
    "(A.type IN ('U', 'S')) AND ( (A.uid = B.uid))";

std::string BareTableName(const std::string& table) {
    return db::TableRef::Parse(table).name;
}

// A MySQL string literal that ends only where it should, whatever the text.
// backslashEscapes: the session reads "\" as an escape (sql_mode without
// NO_BACKSLASH_ESCAPES); then a backslash is doubled, else it stands alone.
std::string MySqlStringLiteral(std::string_view text, bool backslashEscapes) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += '\'';
        if (c == '\\' && backslashEscapes) out += '\\';
        out += c;
    }
    return out + "'";
}

// Whether the session reads "\" in string literals as an escape.
Result<bool> BackslashEscapes(db::Connection& conn) {
    db::TextRows rows;
    if (Status s = conn.query("SELECT @@SESSION.sql_mode", rows); !s.ok()) return s;
    const std::string mode = rows.rows.empty() || rows.rows[0].empty() ? "" : rows.rows[0][0];
    return mode.find("NO_BACKSLASH_ESCAPES") == std::string::npos;
}

// Removes path when it is there. The error names what and why; a missing
// file is no error.
Status RemoveOldFile(const std::string& path, const std::string& what) {
    if (util::FileOps::System().unlink(path.c_str()) == 0 || errno == ENOENT) return Status::Ok();
    return Status::IoError(what + ": cannot remove the old file " + path + ": " +
                           std::strerror(errno));
}

bool IsRegularFile(const std::string& path) {
    return util::IsRegularFile(util::FileOps::System(), path);
}

// The end of a tool's output, password scrubbed.
std::string OutputTail(const std::string& output, const std::string& password) {
    return util::OutputTail(db::ScrubSecret(output, password), kOutputTailBytes);
}

// status with "<alias>: " in front, unless the message starts with it already.
Status WithAlias(const std::string& alias, const Status& status) {
    if (status.ok() || status.message().rfind(alias + ": ", 0) == 0) return status;
    return Status::Error(status.code(), alias + ": " + status.message());
}

std::string WithOutput(std::string message, const std::string& tail) {
    if (!tail.empty()) message += ": " + tail;
    return message;
}

}  // namespace

Status WriteStructureFiles(db::TMTable& table, const std::string& setFolder,
                           const std::string& base, bool withIndexes,
                           const std::function<void(const std::string&)>& indexReadFailed) {
    const std::string folder = util::WithTrailingSlash(setFolder);
    auto script = table.GetCreateScript();
    if (!script.ok()) return script.status();
    if (!script->empty()) {
        auto sql = TableFilePath(folder, base, TableFileKind::kStructureScript);
        if (!sql.ok()) return sql.status();
        if (Status s = util::WriteFileAtomically(*sql, *script); !s.ok()) return s;
    }
    if (!withIndexes) return Status::Ok();
    std::vector<std::string> lines;
    if (Status s = table.ReadIndexDefinitions(lines); !s.ok()) {
        if (!indexReadFailed) return s;
        indexReadFailed(BareTableName(table.TableName));
        return Status::Ok();
    }
    if (lines.empty()) return Status::Ok();
    auto idx = TableFilePath(folder, base, TableFileKind::kIndexScript);
    if (!idx.ok()) return idx.status();
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return util::WriteFileAtomically(*idx, text);
}

Status ExportServerTable(db::TMTable& table, const std::string& setFolder, const std::string& base,
                         bool withIndexes) {
    const std::string alias = table.ResolveAlias();
    if (table.dialect().serverExport() != db::Dialect::ServerExport::kOutfile) {
        return Status::InvalidArgument(alias + ": table " + table.TableName +
                                       ": the server writes export files for MySQL only");
    }
    auto conn = table.connection();
    if (!conn.ok()) return conn.status();
    auto path =
        TableFilePath(util::WithTrailingSlash(setFolder), base, TableFileKind::kServerExport);
    if (!path.ok()) return WithAlias(alias, path.status());
    const std::string& file = *path;
    // The server refuses to overwrite a file.
    if (Status s = RemoveOldFile(file, alias + ": table " + table.TableName); !s.ok()) return s;
    // The file is named as it is on disk, beside the structure files; only a
    // backslash in it needs to know how the session reads literals.
    bool backslashEscapes = true;
    if (file.find('\\') != std::string::npos) {
        auto escapes = BackslashEscapes(**conn);
        if (!escapes.ok()) return WithAlias(alias, escapes.status());
        backslashEscapes = *escapes;
    }
    const std::string sql = "SELECT * FROM " +
                            (*conn)->quoteTable(db::TableRef::Parse(table.TableName)) +
                            " INTO OUTFILE " + MySqlStringLiteral(file, backslashEscapes);
    if (Status s = table.ExecuteDdl(sql); !s.ok()) return WithAlias(alias, s);
    return WithAlias(alias, WriteStructureFiles(table, setFolder, base, withIndexes));
}

bool IsFreeBcp(std::string_view program) {
    const std::size_t slash = program.rfind('/');
    return program.substr(slash == std::string_view::npos ? 0 : slash + 1) == "freebcp";
}

std::vector<std::string> BulkCopyArguments(const BulkCopyCall& call, std::string_view direction) {
    std::vector<std::string> args{call.database + "." + call.owner + call.table,
                                  std::string(direction),
                                  call.dataFile,
                                  call.nativeFormat ? "-n" : "-c",
                                  "-U",
                                  call.user};
    // Microsoft's bcp gets no -P at all: it then takes SQLCMDPASSWORD.
    if (IsFreeBcp(call.program)) args.insert(args.end(), {"-P", "-"});
    args.insert(args.end(), {"-S", call.server});
    return args;
}

Status RunBulkCopy(const BulkCopyCall& call, std::string_view direction) {
    const std::string what = "bulk copy " + std::string(direction) + " of table " + call.database +
                             "." + call.owner + call.table;
    if (direction != "out" && direction != "in") {
        return Status::InvalidArgument(what + ": the direction must be \"out\" or \"in\"");
    }
    if (call.program.empty()) return Status::InvalidArgument(what + ": no bulk-copy program set");
    const bool out = direction == "out";
    if (out) {
        if (Status s = RemoveOldFile(call.dataFile, what); !s.ok()) return s;
    }
    // Never in the arguments, which every local user can read in
    // /proc/PID/cmdline: freebcp takes "-P -" as "read the password's line
    // from standard input"; Microsoft's bcp, which cannot read it from
    // there, takes it from SQLCMDPASSWORD, an environment only its owner reads.
    util::RunOptions options;
    if (IsFreeBcp(call.program)) {
        options.stdinData = call.password + "\n";
    } else {
        options.environment.emplace_back(std::string(kBcpPasswordVariable), call.password);
    }
    const util::ProcessResult run =
        util::RunCapturingOutput(call.program, BulkCopyArguments(call, direction), options);
    const std::string tail = OutputTail(run.output, call.password);
    if (!run.started) {
        return Status::Failed(what + ": " + db::ScrubSecret(run.error, call.password));
    }
    if (run.crashed) {
        return Status::Failed(
            WithOutput(what + ": " + db::ScrubSecret(run.error, call.password), tail));
    }
    if (run.exitCode != 0) {
        return Status::Failed(WithOutput(
            what + ": the tool ended with exit code " + std::to_string(run.exitCode), tail));
    }
    if (out && !IsRegularFile(call.dataFile)) {
        return Status::Failed(
            WithOutput(what + ": the tool wrote no data file " + call.dataFile, tail));
    }
    return Status::Ok();
}

Status ExportBulkCopyTable(db::TMTable& table, const BulkCopyCall& call,
                           const std::string& setFolder, const std::string& base, bool withIndexes,
                           const std::function<void(const std::string&)>& logLine) {
    const std::string alias = table.ResolveAlias();
    BulkCopyCall run = call;
    if (run.dataFile.empty()) {
        auto data =
            TableFilePath(util::WithTrailingSlash(setFolder), base, TableFileKind::kBulkCopyText);
        if (!data.ok()) return WithAlias(alias, data.status());
        run.dataFile = *data;
    }
    if (Status s = RunBulkCopy(run, "out"); !s.ok()) return WithAlias(alias, s);
    auto noIndexes = [&](const std::string& bare) {
        if (logLine) logLine(bare);
    };
    return WithAlias(alias, WriteStructureFiles(table, setFolder, base, withIndexes, noIndexes));
}

Result<OwnerAndServer> ReadOwnerAndServer(db::Session& session) {
    db::TMTable catalogue(session);
    db::TextRows rows;
    if (Status s = catalogue.OpenStatement(kOwnerQuery); !s.ok()) return s;
    if (Status s = catalogue.ForEachRow(rows); !s.ok()) return s;
    OwnerAndServer found;
    const std::string owner = rows.rows.empty() ? "" : rows.cell(0, "owner");
    found.owner = owner.empty() ? "dbo." : owner + ".";
    found.server = db::ServerNameOf(session.alias());
    return found;
}

}  // namespace corvane::engine
