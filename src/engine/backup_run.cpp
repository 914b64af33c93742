#include "engine/backup_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "db/alias_params.h"
#include "db/dialect.h"
#include "db/schema_objects.h"
#include "db/session.h"
#include "db/table.h"
#include "db/transfer.h"
#include "engine/archiver.h"
#include "engine/backup_lists.h"
#include "engine/backup_set.h"
#include "engine/retention.h"
#include "engine/server_export.h"
#include "engine/set_commit.h"
#include "engine/set_schema.h"
#include "util/atomic_file.h"
#include "util/file_ops.h"
#include "util/text.h"

namespace corvane::engine {

namespace {

using ServerExport = db::Dialect::ServerExport;

// The total bar after table i of count: i / (count - 1) x 100, halves to even.
int TotalPercent(int i, int count) {
    if (count <= 1) return 0;
    return static_cast<int>(std::nearbyint(100.0 * i / (count - 1)));
}

bool FileExists(util::FileOps& ops, const std::string& path) {
    struct stat st {};
    return ops.stat(path.c_str(), &st) == 0;
}

// One run's state: the connection, the set folder and the files written.
class Run {
public:
    Run(const BackupJob& job, RunObserver& observer, db::Session& session, std::string set,
        util::FileOps& ops)
        : job_(job),
          observer_(observer),
          session_(session),
          conn_(*session.connection()),
          set_(std::move(set)),
          dialect_(session.dialect()),
          ops_(ops) {}

    Status prepare() {
        if (job_.serverMode && dialect_.serverExport() == ServerExport::kBulkCopy) {
            auto found = ReadOwnerAndServer(session_);
            if (!found.ok()) return found.status();
            ownerAndServer_ = *found;
        }
        return Status::Ok();
    }

    Status exportTable(const std::string& table, const std::string& base) {
        db::TMTable t(session_);
        t.TableName = table;
        const ServerExport server = job_.serverMode ? dialect_.serverExport() : ServerExport::kNone;
        if (server == ServerExport::kOutfile) return exportOnServer(t, base);
        if (server == ServerExport::kBulkCopy) return exportWithBulkCopy(t, table, base);
        if (Status s = exportDataset(table, base); !s.ok()) return s;
        if (job_.withIndexes) {
            if (Status s = writeIndexFile(t, base); !s.ok()) return s;
        }
        if (Status s = writeScriptFile(t, base); !s.ok()) return s;
        if (server == ServerExport::kPackedFiles && !job_.oneArchive) {
            return packTable(base);
        }
        return Status::Ok();
    }

    // The manifest of the files the run wrote (a packed file is gone: its
    // archive stands for it), in the staging folder.
    Status writeManifest() const {
        std::vector<ManifestEntry> entries;
        for (const std::string& f : written_) {
            if (!FileExists(ops_, f)) continue;
            auto e = DescribeFile(f, ops_);
            if (!e.ok()) return e.status();
            if (auto it = shortened_.find(std::string(TableBaseOf(e->name)));
                it != shortened_.end()) {
                e->table = it->second;
            }
            entries.push_back(std::move(*e));
        }
        return WriteManifest(set_, job_.alias, entries, ops_);
    }

    // The one-file archive of the set: exactly the files this run wrote,
    // so files of other runs in a folder used without AUTODIR stay out.
    Status packSet() {
        if (!job_.oneArchive || written_.empty()) return Status::Ok();
        observer_.packing(true);
        const std::string archive = set_ + job_.alias + ".rar";
        Status s = PackFiles(archiver(), archive, written_);
        observer_.packing(false);
        if (s.ok()) written_.push_back(archive);
        return s;
    }

    // Every file of the run on disk, before the description file says so.
    Status flush() const {
        std::vector<std::string> files;
        for (const std::string& f : written_) {
            if (FileExists(ops_, f)) files.push_back(f);  // packed files are gone
        }
        return util::FlushToDisk(files, ops_);
    }

    // The set's table list and the objects besides tables and rows, read
    // in the run's snapshot, into <alias>.schema.
    Status writeSchema(const std::vector<std::string>& tables) {
        auto objects = dialect_.readSchemaObjects(conn_);
        if (!objects.ok()) return objects.status();
        // The set's tables first: a restore takes exactly these, whatever
        // else the folder holds.
        std::vector<db::SchemaObject> all;
        all.reserve(tables.size() + objects->size() + 1);
        // Which engine's statements these are.
        db::SchemaObject engine;
        engine.phase = db::SchemaObject::Phase::kBeforeTables;
        engine.kind = kSetEngineKind;
        engine.name = std::string(dialect_.name());
        all.push_back(std::move(engine));
        for (const std::string& t : tables) {
            db::SchemaObject o;
            o.phase = db::SchemaObject::Phase::kBeforeTables;
            o.kind = kSetTableKind;
            o.name = t;
            o.table = t;
            all.push_back(std::move(o));
        }
        for (db::SchemaObject& o : *objects) all.push_back(std::move(o));
        const std::string file = set_ + SchemaFileName(job_.alias);
        if (Status s = WriteSchemaFile(file, all, /*flushNow=*/false, ops_); !s.ok()) return s;
        written_.push_back(file);
        return Status::Ok();
    }

    const BackupOutcome& outcome() const { return outcome_; }

    // Where the run's table list notes the names it shortened, for the manifest.
    ShortenedNames& shortenedNames() { return shortened_; }

private:
    std::string archiver() const {
        return job_.archiverPath.empty() ? DefaultArchiverPath() : job_.archiverPath;
    }

    Result<std::string> path(const std::string& base, TableFileKind kind) {
        auto p = TableFilePath(set_, base, kind);
        if (p.ok()) written_.push_back(*p);
        return p;
    }

    // Every table as .cds files, read as one stream; MySQL tables in volumes.
    Status exportDataset(const std::string& table, const std::string& base) {
        auto data = TableFilePath(set_, base, TableFileKind::kDataset);
        if (!data.ok()) return data.status();
        const db::TableRef ref = db::TableRef::Parse(table);
        std::optional<std::uint64_t> estimate;
        if (auto e = conn_.estimatedRowCount(ref); e.ok()) estimate = *e;

        db::SaveSplit split;
        std::string volumeError;
        if (dialect_.writesVolumes()) {
            split.volumeBytes = kVolumeBytes;
            split.volumePath = [&](int n) {
                auto v = VolumeFilePath(set_, base, n);
                if (!v.ok()) {
                    volumeError = v.status().message();
                    return std::string();
                }
                written_.push_back(*v);
                return *v;
            };
        }
        bool stopped = false;
        split.progress = [&](std::uint64_t rows, std::uint64_t bytes) {
            int percent = -1;
            if (estimate && *estimate > 0) {
                percent = static_cast<int>(std::min<std::uint64_t>(100, rows * 100 / *estimate));
            }
            observer_.tableProgress(rows, bytes, percent);
            stopped = observer_.stopRequested();
            return !stopped;
        };
        // Flushed all at once before the description file: a flush per
        // file would stop the read at every volume.
        dataset::CdsWriteOptions options;
        options.flushOnFinish = false;
        options.ops = &ops_;
        if (job_.compressLevel > dataset::kNoCompression) {
            options.codec = dataset::cds::Codec::kZstdColumns;
            options.zstdLevel = job_.compressLevel;
        }
        auto saved = db::SaveTableToCdsFiles(conn_, ref, *data, split, options);
        if (!volumeError.empty()) return Status::InvalidArgument(volumeError);
        if (!saved.ok()) {
            if (stopped)
                return Status::Failed(job_.alias + ": the backup was stopped in table " + table);
            return saved.status();
        }
        written_.push_back(*data);
        outcome_.rows += saved->rows;
        outcome_.bytes += saved->bytes;
        return Status::Ok();
    }

    Status writeIndexFile(db::TMTable& t, const std::string& base) {
        std::vector<std::string> lines;
        if (Status s = t.ReadIndexDefinitions(lines); !s.ok()) return s;
        if (lines.empty()) return Status::Ok();
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return writeSmallFile(base, TableFileKind::kIndexScript, text);
    }

    // The engine's own CREATE TABLE text beside the data, so a restore into
    // an empty database gets the table as it was (types, defaults, keys),
    // not only what the data file's fields can say. An engine that cannot
    // give one leaves no file; the data is whole without it.
    Status writeScriptFile(db::TMTable& t, const std::string& base) {
        auto script = t.GetCreateScript();
        if (!script.ok() || script->empty()) return Status::Ok();
        return writeSmallFile(base, TableFileKind::kStructureScript, *script);
    }

    // Flushed to disk with the data files, before the description file.
    Status writeSmallFile(const std::string& base, TableFileKind kind, std::string_view text) {
        auto file = path(base, kind);
        if (!file.ok()) return file.status();
        util::AtomicFile out(*file, 0600, ops_);
        if (Status s = out.open(); !s.ok()) return s;
        if (Status s = out.write(text); !s.ok()) return s;
        return out.commit(/*flushNow=*/false);
    }

    Status exportOnServer(db::TMTable& t, const std::string& base) {
        if (Status s = ExportServerTable(t, set_, base, job_.withIndexes); !s.ok()) return s;
        recordStructureFiles(base, TableFileKind::kServerExport);
        return Status::Ok();
    }

    Status exportWithBulkCopy(db::TMTable& t, const std::string& table, const std::string& base) {
        auto data = TableFilePath(set_, base, TableFileKind::kBulkCopyText);
        if (!data.ok()) return data.status();
        BulkCopyCall call;
        call.program = job_.bulkCopyPath;
        std::vector<std::string> params;
        db::AliasEditor().GetAliasParams(job_.alias, params);
        call.database = db::ParamValue(params, "DATABASE NAME");
        call.owner = ownerAndServer_.owner;
        call.table = table;
        call.dataFile = *data;
        call.nativeFormat = job_.bcpNative;
        call.user = job_.user;
        call.password = job_.password;
        call.server = ownerAndServer_.server;
        // An index list that cannot be read is named in the log; the table counts as done.
        auto logTable = [this](const std::string& name) { outcome_.indexFailures.push_back(name); };
        if (Status s = ExportBulkCopyTable(t, call, set_, base, job_.withIndexes, logTable);
            !s.ok()) {
            return s;
        }
        recordStructureFiles(base, TableFileKind::kBulkCopyText);
        return Status::Ok();
    }

    // The data file and whichever of .Sql and .Idx the server paths wrote.
    void recordStructureFiles(const std::string& base, TableFileKind dataKind) {
        for (TableFileKind k :
             {dataKind, TableFileKind::kStructureScript, TableFileKind::kIndexScript}) {
            auto p = TableFilePath(set_, base, k);
            if (p.ok() && FileExists(ops_, *p)) written_.push_back(*p);
        }
    }

    // A file database's table in server mode: its files into <table>.rar.
    Status packTable(const std::string& base) {
        std::vector<std::string> files;
        for (TableFileKind k : {TableFileKind::kDataset, TableFileKind::kIndexScript,
                                TableFileKind::kStructureScript}) {
            auto p = TableFilePath(set_, base, k);
            if (p.ok() && FileExists(ops_, *p)) files.push_back(*p);
        }
        auto archive = TableFilePath(set_, base, TableFileKind::kTableArchive);
        if (!archive.ok()) return archive.status();
        if (Status s = PackFiles(archiver(), *archive, files); !s.ok()) return s;
        written_.push_back(*archive);
        return Status::Ok();
    }

    const BackupJob& job_;
    RunObserver& observer_;
    db::Session& session_;
    db::Connection& conn_;
    std::string set_;
    const db::Dialect& dialect_;
    OwnerAndServer ownerAndServer_;
    std::vector<std::string> written_;
    util::FileOps& ops_;
    ShortenedNames shortened_;  // tables whose file names were shortened for their length
    BackupOutcome outcome_;
};

}  // namespace

Result<BackupOutcome> BackupDatabase(const BackupJob& job,
                                     const std::vector<std::string>& excludedTables,
                                     const jobs::Clock& clock, RunObserver& observer,
                                     util::FileOps& ops) {
    if (Status s = CheckSetAlias(job.alias); !s.ok()) return s;
    db::Session session("CorvaneBackup");
    session.PrepareForRun(job.alias, job.user, job.password);
    // A backup reads: a database file that is not there is an error, not an
    // empty database made to be backed up.
    session.CreateIfMissing = false;
    // Connect before making the set folder: a failed connection writes nothing.
    if (Status s = session.Open(); !s.ok()) return s;
    db::Connection& conn = *session.connection();

    if (job.autoDir) CleanLeftoverSets(job.folder, job.alias, ops);
    auto set = PrepareSetFolder(job.folder, job.alias, job.autoDir, clock.now(), ops);
    if (!set.ok()) return set.status();
    auto lock = LockSetFolder(*set, job.alias, SetAccess::kWrite);
    if (!lock.ok()) {
        if (job.autoDir) (void)util::RemoveTree(ops, *set);
        return lock.status();
    }
    // A commit a killed run left half-done is finished, a staging folder it
    // never committed goes; the set already in the folder stays whole until
    // this run's set is complete, and then is replaced by it at once.
    if (Status s = RecoverSetFolder(*set, ops); !s.ok()) return s;
    // A folder holds the set of one alias (asked once a half-done commit is
    // finished, which may have been another alias's): a second alias's table files would
    // overwrite the first's of the same name, and a restore of the first
    // would load the second's tables.
    for (const std::string& other : SetAliasesIn(*set, ops)) {
        if (!util::EqualsIgnoringAsciiCase(other, job.alias)) {
            return Status::Failed(job.alias + ": " + *set + " holds the backup set of " + other +
                                  "; back up into a folder of its own, or let each run make "
                                  "its own set folder (AUTODIR, --autodir)");
        }
    }
    auto staging = MakeStagingFolder(*set, job.alias, ops);
    if (!staging.ok()) return staging.status();

    const db::Dialect& dialect = session.dialect();
    Run run(job, observer, session, *staging, ops);
    int count = 0;
    auto write = [&]() -> Status {
        if (Status s = run.prepare(); !s.ok()) return s;
        // Every table of the run is read in one snapshot where the engine has one.
        if (Status s = dialect.beginSnapshot(conn); !s.ok()) return s;
        auto listed = conn.listTables();
        if (!listed.ok()) return listed.status();
        // One read of the catalogue for all tables, in the same snapshot.
        if (Status s = conn.prefetchCatalogue(); !s.ok()) return s;
        std::vector<std::string> tables;
        for (const db::TableRef& t : *listed) tables.push_back(t.text());
        StripOwnerPrefix(dialect, tables);
        RemoveExcludedTables(excludedTables, tables);
        std::stable_sort(tables.begin(), tables.end(), util::LessIgnoringAsciiCase);
        const ServerExport server = job.serverMode ? dialect.serverExport() : ServerExport::kNone;
        const bool bulkCopy = server == ServerExport::kOutfile || server == ServerExport::kBulkCopy;
        const std::vector<std::string> bases =
            TableBaseNames(tables, !bulkCopy, &run.shortenedNames());

        count = static_cast<int>(tables.size());
        for (int i = 0; i < count; ++i) {
            const std::string& table = tables[static_cast<std::size_t>(i)];
            observer.tableStarted(table, i, count);
            if (Status s = run.exportTable(table, bases[static_cast<std::size_t>(i)]); !s.ok()) {
                return s;
            }
            if (observer.stopRequested()) {
                return Status::Failed(job.alias + ": the backup was stopped after table " + table);
            }
            observer.totalProgress(TotalPercent(i, count));
        }
        if (Status s = run.writeSchema(tables); !s.ok()) return s;
        // The snapshot only read; nothing to keep.
        if (conn.inTransaction()) (void)conn.rollback();
        if (Status s = run.packSet(); !s.ok()) return s;
        if (Status s = run.flush(); !s.ok()) return s;

        const QDateTime now = clock.now();
        SetDescription d;
        d.date = now.date();
        d.voidDate = ExpiryDate(now, job.retention);
        d.types = job.types;
        d.files = count;
        d.compress = job.serverMode;
        d.comp1 = job.oneArchive;
        d.sqlbcpN = job.bcpNative;
        if (Status s = run.writeManifest(); !s.ok()) return s;
        // The description, last, commits the staged set.
        if (Status s = WriteSetDescription(*staging, job.alias, d, ops); !s.ok()) return s;
        return CommitStagedSet(*set, job.alias, ops);
    };
    if (Status s = write(); !s.ok()) {
        // What a failed or stopped run wrote is no set: it goes, so that it
        // neither fills the disk nor is ever taken for one. A commit that
        // was cut short is finished instead by the next run into the folder.
        if (!HasCommittedStaging(*set, ops)) {
            (void)util::RemoveTree(ops, *staging);
            if (job.autoDir) (void)util::RemoveTree(ops, *set);
        }
        return s;
    }
    BackupOutcome outcome = run.outcome();
    outcome.setFolder = *set;
    outcome.tables = count;
    return outcome;
}

}  // namespace corvane::engine
