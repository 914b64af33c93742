#include "engine/restore_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <map>

#include "dataset/cds_reader.h"
#include "db/alias_params.h"
#include "db/engine_kind.h"
#include "db/session.h"
#include "db/table.h"
#include "engine/archiver.h"
#include "engine/backup_set.h"
#include "engine/server_export.h"
#include "util/paths.h"
#include "util/text.h"

namespace corvane::engine {

namespace {

constexpr const char* kDatabaseName = "CorvaneRestore";

std::string Upper(std::string_view text) {
    return util::AsciiUpper(text);
}

std::uint64_t SizeOf(const std::string& path) {
    return static_cast<std::uint64_t>(QFileInfo(QString::fromStdString(path)).size());
}

// One table of the set and its data files in load order: its own file,
// then its volumes by number.
struct TableFiles {
    std::string table;
    std::string base;                // of the own file: where .Sql and .Idx are looked for
    std::vector<std::string> files;  // paths
    std::uint64_t bytes = 0;
};

// The data files of folder grouped by table, in the order of the first
// file of each table. For .cds files the header names the table, so a
// table "weird_VX001" written by hand next to a table "weird" stays a
// table of its own; other files go by the strict volume pattern.
Result<std::vector<TableFiles>> GroupDataFiles(const std::string& folder, std::string_view ext) {
    const bool cds = ext == ExtensionOf(TableFileKind::kDataset);
    struct Entry {
        std::string path;
        bool volume;
        std::int64_t number;
    };
    std::map<std::string, std::size_t> index;  // table -> position in groups
    std::vector<TableFiles> groups;
    std::vector<std::vector<Entry>> entries;
    for (const std::string& name : ListSetFiles(folder, ext)) {
        if (Upper(name).find("VW_") != std::string::npos) continue;
        const std::string path = folder + name;
        auto parsed = ParseTableFileName(name);
        if (!parsed) continue;
        std::string table = parsed->table;
        bool volume = parsed->volume;
        if (cds) {
            // A file whose header cannot be read stays the table its name
            // says; the check before loading reports the damage.
            if (auto header = dataset::ReadCdsHeader(path); header.ok()) {
                volume = volume && parsed->table == header->tableName;
                table = header->tableName;
            }
        }
        auto [it, added] = index.emplace(table, groups.size());
        if (added) {
            groups.push_back(TableFiles{table, {}, {}, 0});
            entries.emplace_back();
        }
        TableFiles& g = groups[it->second];
        if (!volume && g.base.empty()) {
            g.base = name.substr(0, name.size() - ext.size());
        }
        entries[it->second].push_back(Entry{path, volume, volume ? parsed->volumeNumber : 0});
        g.bytes += SizeOf(path);
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::stable_sort(entries[i].begin(), entries[i].end(), [](const Entry& a, const Entry& b) {
            if (a.volume != b.volume) return !a.volume;
            return a.number < b.number;
        });
        for (const Entry& e : entries[i]) groups[i].files.push_back(e.path);
        if (groups[i].base.empty()) groups[i].base = EscapeTableName(groups[i].table);
    }
    return groups;
}

class Restore {
public:
    Restore(const RestoreJob& job, RunObserver& observer, db::Connection& conn, std::string folder,
            int kind, bool bulkCopy, bool nativeFormat)
        : job_(job),
          observer_(observer),
          conn_(conn),
          folder_(std::move(folder)),
          kind_(kind),
          bulkCopy_(bulkCopy),
          nativeFormat_(nativeFormat) {}

    // Errors that end the run come back; a table that cannot be loaded goes
    // into outcome.failures.
    Status table(const TableFiles& t, RestoreOutcome& outcome) {
        db::TMTable tm;
        tm.DataBaseName = kDatabaseName;
        tm.TableName = t.table;
        tm.AutoCreate = tm.AutoCheckFieldSize = tm.AutoApply = false;
        const bool cds = !t.files.empty() && Upper(t.files.front()).ends_with(".CDS");

        // The structure first: its errors end the run, as nothing sensible follows.
        if (!cds) {
            if (auto sql = FindSetFile(
                    folder_, t.base + std::string(ExtensionOf(TableFileKind::kStructureScript)))) {
                std::string text;
                if (Status s = ReadText(folder_ + *sql, &text); !s.ok()) return s;
                if (Status s = tm.DropTable(); !s.ok()) return s;
                if (Status s = tm.ExecuteDdl(text); !s.ok()) return s;
            }
        }
        auto has = tm.HasTable(t.table);
        if (!has.ok()) return has.status();
        if (!*has) {
            if (Status s = createTable(tm, t, cds); !s.ok()) return s;
        }
        if (kind_ == db::kMySql) (void)conn_.execute("FLUSH TABLES ");

        if (cds) {
            // A damaged file is found before anything in the table changes.
            for (const std::string& f : t.files) {
                auto whole = dataset::VerifyCdsFile(f);
                if (!whole.ok()) return fail(outcome, t, whole.status().message());
            }
        }
        auto loaded = load(tm, t, cds, !*has);
        if (!loaded.ok()) return fail(outcome, t, loaded.status().message());
        outcome.rows += *loaded;

        if (job_.withIndexes) {
            if (auto idx = FindSetFile(
                    folder_, t.base + std::string(ExtensionOf(TableFileKind::kIndexScript)))) {
                std::string text;
                if (Status s = ReadText(folder_ + *idx, &text); !s.ok()) {
                    return fail(outcome, t, s.message());
                }
                tm.IndexCreate.clear();
                std::size_t start = 0;
                while (start < text.size()) {
                    std::size_t end = text.find('\n', start);
                    if (end == std::string::npos) end = text.size();
                    std::string line = text.substr(start, end - start);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (!line.empty()) tm.IndexCreate.push_back(line);
                    start = end + 1;
                }
                if (Status s = tm.CreateIndexes(); !s.ok()) return fail(outcome, t, s.message());
            }
        }
        ++outcome.tables;
        return Status::Ok();
    }

private:
    // A missing table: from the CREATE TABLE text the backup kept when the
    // engine reads it back as it was written (MySQL, SQLite), so types,
    // defaults and keys come back as they were; otherwise, or when the
    // script does not run here (a set of another engine), from the data
    // file's fields. PostgreSQL tables come from the data file: their keys
    // are made from .Idx after the rows, as pg_restore does, which loads
    // faster and never meets a foreign key before its table.
    Status createTable(db::TMTable& tm, const TableFiles& t, bool cds) {
        if (cds && (kind_ == db::kMySql || kind_ == db::kSqLite)) {
            if (auto sql = FindSetFile(
                    folder_, t.base + std::string(ExtensionOf(TableFileKind::kStructureScript)))) {
                std::string text;
                if (ReadText(folder_ + *sql, &text).ok() && tm.ExecuteDdl(text).ok()) {
                    return Status::Ok();
                }
            }
        }
        return tm.CreateTableFromFile(t.files.front());
    }

    static Status ReadText(const std::string& path, std::string* text) {
        QFile f(QString::fromStdString(path));
        if (!f.open(QIODevice::ReadOnly)) {
            return Status::IoError("cannot read " + path + ": " + f.errorString().toStdString());
        }
        const QByteArray bytes = f.readAll();
        text->assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        return Status::Ok();
    }

    Status fail(RestoreOutcome& outcome, const TableFiles& t, std::string reason) {
        observer_.tableFailed(t.table, reason);
        outcome.failures.push_back(TableFailure{t.table, std::move(reason)});
        return Status::Ok();
    }

    // Empties the table and loads every file of it: one transaction where
    // the engine has one, so a failure leaves the old rows.
    Result<std::uint64_t> load(db::TMTable& tm, const TableFiles& t, bool cds, bool created) {
        const std::string quoted = conn_.quoteTable(db::TableRef::Parse(t.table));
        if (bulkCopy_) {
            // The tool loads through its own connection: no transaction spans it.
            if (Status s = conn_.execute("DELETE FROM " + quoted); !s.ok()) return s;
            for (const std::string& f : t.files) {
                if (Status s = RunBulkCopy(bulkCopyCall(t.table, f), "in"); !s.ok()) return s;
            }
            return std::uint64_t{0};
        }
        tm.OnLoadingCds = [this](std::int64_t done, std::int64_t total) {
            const int percent =
                total > 0 ? static_cast<int>(std::lround(100.0 * static_cast<double>(done) /
                                                         static_cast<double>(total)))
                          : -1;
            observer_.tableProgress(static_cast<std::uint64_t>(done), 0, percent);
        };
        // A table this run has just made needs no DELETE, and the engine may
        // fill it by its faster path for new tables. Should that path refuse
        // the rows, they go in once more the usual way, whose error names
        // the row (the fast path may only say that a statement failed).
        const bool fresh = cds && created;
        auto loaded = loadInTransaction(tm, t, cds, quoted, fresh);
        if (!loaded.ok() && fresh) loaded = loadInTransaction(tm, t, cds, quoted, false);
        return loaded;
    }

    Result<std::uint64_t> loadInTransaction(db::TMTable& tm, const TableFiles& t, bool cds,
                                            const std::string& quoted, bool emptyTable) {
        if (Status s = conn_.begin(); !s.ok()) return s;
        auto rollback = [this](Status s) -> Result<std::uint64_t> {
            (void)conn_.rollback();
            return s;
        };
        if (!emptyTable) {
            if (Status s = conn_.execute("DELETE FROM " + quoted); !s.ok()) return rollback(s);
        }
        std::uint64_t rows = 0;
        auto take = [&rows](const Result<db::LoadReport>& report,
                            const std::string& file) -> Status {
            if (!report.ok()) return report.status();
            if (report->rowsRejected > 0) {
                return Status::Failed(std::to_string(report->rowsRejected) + " rows of " + file +
                                      " were refused, the first: " + report->firstError);
            }
            rows += report->rowsLoaded;
            return Status::Ok();
        };
        if (cds) {
            // Volumes and all, one load: the engine sees the table filled at once.
            if (Status s = take(tm.LoadFromDataFiles(t.files, emptyTable), t.files.front());
                !s.ok()) {
                return rollback(s);
            }
        } else {
            for (const std::string& f : t.files) {
                if (Status s = take(tm.LoadFromDataFile(f), f); !s.ok()) return rollback(s);
            }
        }
        if (Status s = conn_.commit(); !s.ok()) return rollback(s);
        return rows;
    }

    BulkCopyCall bulkCopyCall(const std::string& table, const std::string& file) {
        if (!ownerRead_) {
            auto found = ReadOwnerAndServer(kDatabaseName);
            if (found.ok()) ownerAndServer_ = *found;
            ownerRead_ = true;
        }
        std::vector<std::string> params;
        db::AliasEditor().GetAliasParams(job_.alias, params);
        BulkCopyCall call;
        call.program = job_.bulkCopyPath;
        call.database = db::ParamValue(params, "DATABASE NAME");
        call.owner = ownerAndServer_.owner;
        call.table = table;
        call.dataFile = file;
        call.nativeFormat = nativeFormat_;
        call.user = job_.user;
        call.password = job_.password;
        call.server = ownerAndServer_.server;
        return call;
    }

    const RestoreJob& job_;
    RunObserver& observer_;
    db::Connection& conn_;
    std::string folder_;
    int kind_;
    bool bulkCopy_;
    bool nativeFormat_;
    bool ownerRead_ = false;
    OwnerAndServer ownerAndServer_;
};

// Removes the unpacking folder when the run ends, however it ends.
struct TempFolder {
    std::string path;
    ~TempFolder() {
        if (!path.empty()) QDir(QString::fromStdString(path)).removeRecursively();
    }
};

}  // namespace

Result<RestoreOutcome> RestoreSet(const RestoreJob& job, RunObserver& observer) {
    if (Status s = CheckSetAlias(job.alias); !s.ok()) return s;
    const std::string set = util::WithTrailingBackslash(job.setFolder);
    auto description = ReadSetDescription(set, job.alias);
    if (!description.ok()) {
        if (description.status().code() == StatusCode::kNotFound) {
            return Status::NotFound(job.alias + ": no complete backup set in " + set + " (no " +
                                    DescriptionFileName(job.alias) + ")");
        }
        return description.status();
    }

    db::Database database(kDatabaseName);
    database.PrepareForRun(job.alias, job.user, job.password);
    if (Status s = database.Open(); !s.ok()) return s;
    db::Connection& conn = *database.connection();
    const int kind = db::DetectEngineKind(job.alias);
    // Tables come back one by one in name order, and a table's script may
    // name tables not made yet: like mysqldump's files, the session does
    // not check foreign keys while it restores.
    if (kind == db::kMySql) (void)conn.execute("SET FOREIGN_KEY_CHECKS = 0");

    // Archives: the set's one archive and per-table ones, all into <set>temp.
    std::string folder = set;
    TempFolder temp;
    const std::string archiver =
        job.archiverPath.empty() ? DefaultArchiverPath() : job.archiverPath;
    std::vector<std::string> archives =
        ListSetFiles(set, ExtensionOf(TableFileKind::kTableArchive));
    if (description->comp1) {
        const auto own = FindSetFile(set, job.alias + ".RAR");
        if (!own) {
            return Status::NotFound(job.alias + ": the set's archive " + job.alias +
                                    ".rar is missing from " + set);
        }
    }
    if (!archives.empty()) {
        temp.path = set + "temp";
        QDir(QString::fromStdString(temp.path)).removeRecursively();  // a crashed run's
        observer.unpacking(true);
        for (const std::string& a : archives) {
            if (Status s = UnpackArchive(archiver, set + a, temp.path); !s.ok()) {
                observer.unpacking(false);
                return s;
            }
        }
        observer.unpacking(false);
        folder = temp.path + "/";
    }

    std::string ext(ExtensionOf(TableFileKind::kDataset));
    if (description->compress && kind == db::kMySql)
        ext = ExtensionOf(TableFileKind::kServerExport);
    if (description->compress && kind == db::kMsSql)
        ext = ExtensionOf(TableFileKind::kBulkCopyText);
    auto groups = GroupDataFiles(folder, ext);
    if (!groups.ok()) return groups.status();
    std::uint64_t total = 0;
    for (const TableFiles& g : *groups) total += g.bytes;
    if (total == 0) {
        return Status::NotFound(job.alias + ": no data files (*" + ext + ") in " + folder);
    }

    const bool bulkCopy = ext == ExtensionOf(TableFileKind::kBulkCopyText);
    Restore restore(job, observer, conn, folder, kind, bulkCopy, description->sqlbcpN);
    RestoreOutcome outcome;
    std::uint64_t done = 0;
    const int count = static_cast<int>(groups->size());
    for (int i = 0; i < count; ++i) {
        const TableFiles& t = (*groups)[static_cast<std::size_t>(i)];
        observer.tableStarted(t.table, i, count);
        if (Status s = restore.table(t, outcome); !s.ok()) return s;
        if (observer.stopRequested()) {
            return Status::Failed(job.alias + ": the restore was stopped after table " + t.table);
        }
        done += t.bytes;
        observer.totalProgress(static_cast<int>(
            std::lround(100.0 * static_cast<double>(done) / static_cast<double>(total))));
    }
    return outcome;
}

}  // namespace corvane::engine
