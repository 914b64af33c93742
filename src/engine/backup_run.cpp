#include "engine/backup_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
#include "engine/table_pool.h"
#include "engine/written_files.h"
#include "util/atomic_file.h"
#include "util/file_ops.h"
#include "util/text.h"

namespace corvane::engine {

namespace {

using ServerExport = db::Dialect::ServerExport;

bool FileExists(util::FileOps& ops, const std::string& path) {
    struct stat st {};
    return ops.stat(path.c_str(), &st) == 0;
}

// One run's state: the connection, the set folder and the files written.
class Run {
public:
    Run(const BackupJob& job, RunObserver& observer, db::Session& session, std::string set,
        WrittenFiles& files)
        : job_(job),
          observer_(observer),
          session_(session),
          conn_(*session.connection()),
          set_(std::move(set)),
          dialect_(session.dialect()),
          files_(files),
          ops_(files),
          reading_(&observer) {}

    // Where the reads of tables report, when the run has several readers.
    void readThrough(RunObserver& observer) { reading_ = &observer; }

    // Takes over what another reader of the run wrote and counted.
    void absorb(Run& other) {
        written_.insert(written_.end(), other.written_.begin(), other.written_.end());
        packed_ = packed_ || other.packed_;
        outcome_.rows += other.outcome_.rows;
        outcome_.bytes += other.outcome_.bytes;
        outcome_.indexFailures.insert(outcome_.indexFailures.end(),
                                      other.outcome_.indexFailures.begin(),
                                      other.outcome_.indexFailures.end());
    }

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
            if (packed_ && !FileExists(ops_, f)) continue;
            // Read again only where the bytes did not all pass by as written.
            std::optional<ManifestEntry> e = files_.entryOf(f);
            if (!e) {
                auto read = DescribeFile(f, ops_);
                if (!read.ok()) return read.status();
                e = std::move(*read);
            }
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
        packed_ = true;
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
            if (!packed_ || FileExists(ops_, f)) files.push_back(f);  // packed files are gone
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
            reading_->tableProgress(rows, bytes, percent);
            stopped = reading_->stopRequested();
            return !stopped;
        };
        // Flushed all at once before the description file: a flush per
        // file would stop the read at every volume.
        dataset::CdsWriteOptions options;
        options.flushOnFinish = false;
        options.ops = &ops_;
        // The staging folder is the set only once the description is in it.
        options.inPlace = true;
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
        out.writeInPlace();  // in the staging folder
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
        packed_ = true;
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
    WrittenFiles& files_;
    util::FileOps& ops_;        // files_
    bool packed_ = false;       // some of written_ went into an archive, which removed them
    ShortenedNames shortened_;  // tables whose file names were shortened for their length
    BackupOutcome outcome_;
    RunObserver* reading_;
};

// How many connections read the run's tables: the job's count (one per
// core by default), no more than there are tables, and no more than half
// the connections the server has free besides the first, so others still
// get theirs. One where the engine cannot share its snapshot or in server
// mode, whose exports run one at a time.
int ReaderCount(const BackupJob& job, db::Connection& conn, const db::Dialect& dialect,
                std::size_t tables, std::vector<std::string>& warnings) {
    if (job.serverMode || !dialect.sharesSnapshots()) return 1;
    std::size_t wanted = job.jobs > 0 ? static_cast<std::size_t>(job.jobs)
                                      : std::max(1u, std::thread::hardware_concurrency());
    return AllowedConnections(conn, dialect, std::min(wanted, tables), job.jobs > 0, job.alias,
                              "readers", "the tables are read by one connection", warnings);
}

// A table this big (by the engine's estimate) is worth a reader of its
// own: a further connection costs its set-up and its own read of the
// catalogue, more than many small tables take to read. A table without an
// estimate (PostgreSQL before its first ANALYZE) counts as small: one
// reader, as before there were several.
inline constexpr std::uint64_t kRowsWorthAReader = 100000;

struct ReadPlan {
    std::vector<std::size_t> order;  // indices into the table list
    int readers = 1;
};

// The order the readers take the tables in, and how many read: one reader
// in the list's order; several the largest first, so that the last table
// to end is a small one. A count the user asked for is kept; the default
// one is cut to the big tables plus one.
ReadPlan PlanReads(db::Connection& conn, const std::vector<std::string>& tables, int wanted,
                   bool asked) {
    std::vector<std::uint64_t> rows(tables.size(), 0);
    ReadPlan plan;
    if (wanted <= 1) {
        plan.order = LargestFirst(rows);  // all alike: the list's order
        return plan;
    }
    int big = 0;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (auto e = conn.estimatedRowCount(db::TableRef::Parse(tables[i])); e.ok()) rows[i] = *e;
        if (rows[i] >= kRowsWorthAReader) ++big;
    }
    plan.order = LargestFirst(rows);
    plan.readers = asked ? wanted : std::min(wanted, big + 1);
    return plan;
}

// Opens up to count - 1 further connections and has each join the first
// session's snapshot. Those that could not are left out, and why goes into
// warnings; when the snapshot cannot be shared at all, none reads but the
// first, which is then in a snapshot of its own.
std::vector<std::unique_ptr<db::Session>> JoinReaders(const BackupJob& job, db::Session& first,
                                                      const std::vector<std::string>& tables,
                                                      int count,
                                                      std::vector<std::string>& warnings) {
    std::vector<std::unique_ptr<db::Session>> readers;
    if (count <= 1) return readers;
    for (int i = 1; i < count; ++i) {
        auto reader = std::make_unique<db::Session>(first.owner());
        reader->PrepareForRun(job.alias, job.user, job.password);
        reader->CreateIfMissing = false;
        if (Status s = reader->Open(); !s.ok()) {
            warnings.push_back(s.message() + "; the tables are read by " + std::to_string(i) +
                               " connection(s)");
            break;
        }
        readers.push_back(std::move(reader));
    }
    if (readers.empty()) return readers;
    std::vector<db::TableRef> refs;
    refs.reserve(tables.size());
    for (const std::string& t : tables) refs.push_back(db::TableRef::Parse(t));
    auto shared = first.dialect().shareSnapshot(*first.connection(), refs,
                                                [&first] { return first.OpenAnother(); });
    if (!shared.ok()) {
        warnings.push_back(shared.status().message() + "; the tables are read by one connection");
        return {};
    }
    std::vector<std::unique_ptr<db::Session>> joined;
    for (auto& reader : readers) {
        if (Status s = (*shared)->join(*reader->connection()); !s.ok()) {
            warnings.push_back(s.message() + "; that connection reads nothing");
            continue;
        }
        joined.push_back(std::move(reader));
    }
    // A hold that could not be let go ends with its connection, which goes now.
    (void)(*shared)->release();
    return joined;
}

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
    WrittenFiles files(ops);
    Run run(job, observer, session, *staging, files);
    int count = 0;
    std::vector<std::string> warnings;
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

        const int wanted = ReaderCount(job, conn, dialect, tables.size(), warnings);
        // The estimates are read before the snapshot is shared: the instant
        // in which MariaDB holds writers back stays short.
        ReadPlan plan = PlanReads(conn, tables, wanted, /*asked=*/job.jobs > 0);
        std::vector<std::unique_ptr<db::Session>> others =
            JoinReaders(job, session, tables, plan.readers, warnings);
        // Each further reader reads the catalogue once, in the shared snapshot.
        for (const auto& other : others) {
            if (Status s = other->connection()->prefetchCatalogue(); !s.ok()) return s;
        }
        TablePool pool(observer, job.alias, "backup", tables, std::move(plan.order));
        std::vector<std::unique_ptr<TablePoolObserver>> views;
        std::vector<std::unique_ptr<Run>> readers;
        for (std::size_t i = 0; i <= others.size(); ++i) {
            views.push_back(std::make_unique<TablePoolObserver>(pool, static_cast<int>(i)));
        }
        run.readThrough(*views[0]);
        for (std::size_t i = 0; i < others.size(); ++i) {
            readers.push_back(
                std::make_unique<Run>(job, *views[i + 1], *others[i], *staging, files));
        }
        {
            std::vector<std::jthread> threads;
            auto readWith = [&tables, &bases](Run& reader) {
                return [&tables, &bases, &reader](std::size_t t) {
                    return reader.exportTable(tables[t], bases[t]);
                };
            };
            for (std::size_t i = 0; i < readers.size(); ++i) {
                threads.emplace_back([&pool, &readWith, &reader = *readers[i], i] {
                    pool.work(static_cast<int>(i + 1), readWith(reader));
                });
            }
            pool.work(0, readWith(run));
        }
        run.readThrough(observer);
        for (const auto& reader : readers) run.absorb(*reader);
        for (const auto& other : others) other->Close();  // their snapshots only read
        if (!pool.failure().ok()) return pool.failure();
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
    outcome.warnings = std::move(warnings);
    return outcome;
}

}  // namespace corvane::engine
