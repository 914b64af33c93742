#include "engine/backup_run.h"

#include <algorithm>
#include <cmath>

#include "db/engine_kind.h"
#include "db/session.h"
#include "db/table.h"
#include "engine/backup_lists.h"
#include "engine/backup_set.h"
#include "engine/retention.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace corvane::engine {

namespace {

constexpr const char* kDatabaseName = "CorvaneBackup";

// Starts the read snapshot every table of the run is read in.
Status BeginSnapshot(db::Connection& conn, int kind) {
    switch (kind) {
        case db::kPostgreSql:
            return conn.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        case db::kMySql:
            if (Status s = conn.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
                !s.ok()) {
                return s;
            }
            return conn.execute("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
        case db::kSqLite:
            return conn.begin();
        default:
            return Status::Ok();  // every table in a consistent read of its own
    }
}

// The total bar after table i of count: i / (count - 1) x 100, halves to even.
int TotalPercent(int i, int count) {
    if (count <= 1) return 0;
    return static_cast<int>(std::nearbyint(100.0 * i / (count - 1)));
}

}  // namespace

Result<BackupOutcome> BackupDatabase(const BackupJob& job,
                                     const std::vector<std::string>& excludedTables,
                                     const jobs::Clock& clock, RunObserver& observer) {
    if (Status s = CheckSetAlias(job.alias); !s.ok()) return s;
    db::Database database(kDatabaseName);
    database.PrepareForRun(job.alias, job.user, job.password);
    // Connect before making the set folder: a failed connection writes nothing.
    if (Status s = database.Open(); !s.ok()) return s;
    db::Connection& conn = *database.connection();

    auto set = PrepareSetFolder(job.folder, job.alias, job.autoDir, clock.now());
    if (!set.ok()) return set.status();

    const int kind = db::DetectEngineKind(job.alias);
    if (Status s = BeginSnapshot(conn, kind); !s.ok()) return s;
    auto listed = conn.listTables();
    if (!listed.ok()) return listed.status();
    std::vector<std::string> tables;
    for (const db::TableRef& t : *listed) tables.push_back(t.text());
    StripOwnerPrefix(kind, tables);
    RemoveExcludedTables(excludedTables, tables);
    std::stable_sort(tables.begin(), tables.end(), util::LessIgnoringAsciiCase);
    const std::vector<std::string> bases = TableBaseNames(tables, true);

    const int count = static_cast<int>(tables.size());
    for (int i = 0; i < count; ++i) {
        const std::string& table = tables[static_cast<std::size_t>(i)];
        const std::string& base = bases[static_cast<std::size_t>(i)];
        observer.tableStarted(table, i, count);
        db::TMTable t;
        t.DataBaseName = kDatabaseName;
        t.TableName = table;
        t.AutoCreate = t.AutoCheckFieldSize = t.AutoApply = false;
        auto data = TableFilePath(*set, base, TableFileKind::kDataset);
        if (!data.ok()) return data.status();
        if (Status s = t.SaveToDataFile(*data); !s.ok()) return s;
        if (job.withIndexes) {
            std::vector<std::string> lines;
            if (Status s = t.ReadIndexDefinitions(lines); !s.ok()) return s;
            if (!lines.empty()) {
                auto idx = TableFilePath(*set, base, TableFileKind::kIndexScript);
                if (!idx.ok()) return idx.status();
                std::string text;
                for (const std::string& line : lines) text += line + "\n";
                if (Status s = util::WriteFileAtomically(*idx, text); !s.ok()) return s;
            }
        }
        if (observer.stopRequested()) {
            return Status::Failed(job.alias + ": the backup was stopped after table " + table);
        }
        observer.totalProgress(TotalPercent(i, count));
    }
    // The snapshot only read; nothing to keep.
    if (conn.inTransaction()) (void)conn.rollback();

    const QDateTime now = clock.now();
    SetDescription d;
    d.date = now.date();
    d.voidDate = ExpiryDate(now, job.retention);
    d.types = job.types;
    d.files = count;
    d.compress = job.serverMode;
    d.comp1 = job.oneArchive;
    d.sqlbcpN = job.bcpNative;
    if (Status s = WriteSetDescription(*set, job.alias, d); !s.ok()) return s;
    return BackupOutcome{*set, count};
}

}  // namespace corvane::engine
