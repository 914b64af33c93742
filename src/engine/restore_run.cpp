#include "engine/restore_run.h"

#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "dataset/cds_reader.h"
#include "db/alias_params.h"
#include "db/restore_steps.h"
#include "db/schema_objects.h"
#include "db/session.h"
#include "db/sql_text.h"
#include "db/table.h"
#include "db/transaction.h"
#include "engine/archiver.h"
#include "engine/backup_set.h"
#include "engine/kept_files.h"
#include "engine/server_export.h"
#include "engine/set_commit.h"
#include "engine/set_schema.h"
#include "engine/table_pool.h"
#include "util/paths.h"
#include "util/text.h"

namespace corvane::engine {

namespace {

std::string Upper(std::string_view text) {
    return util::AsciiUpper(text);
}

// 0 when the file cannot be read: the check before loading says why.
std::uint64_t SizeOf(util::FileOps& ops, const std::string& path) {
    struct stat st {};
    return ops.stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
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
// own: when given, the only names that count (a set's manifest); the
// others are added to *ignored.
Result<std::vector<TableFiles>> GroupDataFiles(const std::string& folder, std::string_view ext,
                                               const ShortenedNames& shortened,
                                               const std::set<std::string>* own,
                                               std::vector<std::string>& ignored,
                                               util::FileOps& ops) {
    const bool cds = ext == ExtensionOf(TableFileKind::kDataset);
    struct Entry {
        std::string path;
        bool volume;
        std::int64_t number;
    };
    std::map<std::string, std::size_t> index;  // table -> position in groups
    std::vector<TableFiles> groups;
    std::vector<std::vector<Entry>> entries;
    auto names = ListSetFilesOrError(folder, ext, ops);
    if (!names.ok()) return names.status();
    for (const std::string& name : *names) {
        if (Upper(name).find("VW_") != std::string::npos) continue;
        if (own != nullptr && !own->contains(name)) {
            ignored.push_back(name);
            continue;
        }
        const std::string path = folder + name;
        auto parsed = ParseTableFileName(name, &shortened);
        if (!parsed) continue;
        std::string table = parsed->table;
        bool volume = parsed->volume;
        if (cds) {
            // A file whose header cannot be read stays the table its name
            // says; the check before loading reports the damage. Otherwise
            // the header names the table, and the file must be that table's
            // own file or one of its volumes by name ("dbo." left out): a
            // copy under another name ("orders (copy).cds") is no file of
            // "orders", and is passed over.
            if (auto header = dataset::ReadCdsHeader(path, ops); header.ok()) {
                const std::string& named = header->tableName;
                auto is = [&named](const std::string& fileTable) {
                    return fileTable == named ||
                           (named.rfind("dbo.", 0) == 0 && named.substr(4) == fileTable);
                };
                const std::string whole =
                    UnescapeTableName(name.substr(0, name.size() - ext.size()));
                const bool shortened = IsShortenedBaseOf(TableBaseOf(name), named);
                if (volume && (is(parsed->table) || shortened)) {
                    table = named;
                } else if (is(whole) || shortened) {
                    volume = false;
                    table = named;
                } else {
                    continue;
                }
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
        g.bytes += SizeOf(ops, path);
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

// The tables of the set that `wanted` names, in set order: each name as
// the set writes it, or differing in letter case only when that finds one
// table. A name the set does not hold is an error listing every such name.
// exactly: names must match as written (the set's own list).
Result<std::vector<TableFiles>> ChooseTables(const std::vector<TableFiles>& groups,
                                             const std::vector<std::string>& wanted, bool exactly) {
    std::vector<bool> chosen(groups.size(), false);
    std::string unknown;
    for (const std::string& name : wanted) {
        std::optional<std::size_t> at;
        std::size_t folded = 0;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (groups[i].table == name) at = i;
        }
        if (!at && !exactly) {
            for (std::size_t i = 0; i < groups.size(); ++i) {
                if (util::EqualsIgnoringAsciiCase(groups[i].table, name)) {
                    at = i;
                    ++folded;
                }
            }
            if (folded > 1) at.reset();
        }
        if (!at) {
            unknown += (unknown.empty() ? "" : ", ") + name;
            continue;
        }
        chosen[*at] = true;
    }
    if (!unknown.empty()) {
        return Status::NotFound(
            (exactly ? "no data file of its table " : "the set holds no table ") + unknown);
    }
    std::vector<TableFiles> out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (chosen[i]) out.push_back(groups[i]);
    }
    return out;
}

// The folder a run unpacks archives into: made by the run itself with a
// name no one else has (beside the set when it may write there, else in the
// system's temporary folder), and removed with everything in it when the
// run ends. Removal never follows a symbolic link.
class UnpackFolder {
public:
    explicit UnpackFolder(util::FileOps& ops) : ops_(ops) {}
    ~UnpackFolder() {
        if (path_.empty()) return;
        (void)util::RemoveTree(ops_, path_);
    }
    UnpackFolder(const UnpackFolder&) = delete;
    UnpackFolder& operator=(const UnpackFolder&) = delete;
    // QDir::tempPath() only names the folder (TMPDIR); it opens nothing.
    Status make(const std::string& set) {
        for (const std::string& parent : {set, QDir::tempPath().toStdString() + "/"}) {
            if (util::MakeUniqueFolder(ops_, parent + ".corvane-restore-", &path_) == 0) {
                return Status::Ok();
            }
        }
        return Status::IoError("cannot make a folder to unpack the set's archives into, beside " +
                               set + " or in " + QDir::tempPath().toStdString() + ": " +
                               std::strerror(errno));
    }
    const std::string& path() const { return path_; }

private:
    util::FileOps& ops_;
    std::string path_;
};

// A table this big is worth a connection of its own to load it by default.
inline constexpr std::uint64_t kRowsWorthALoader = 100000;

// From this many rows on, a table made by the run gets its primary and
// unique keys after its rows (one index build instead of row by row).
inline constexpr std::uint64_t kRowsForKeysAfter = 10000;

// One table of the set as the run will restore it.

struct TablePlan {
    const TableFiles* files = nullptr;
    db::TableRef ref;
    bool cds = false;
    bool existed = false;               // in the database before the run
    std::uint64_t rowsInSet = 0;        // the rows its .cds files hold
    std::optional<std::string> script;  // its CREATE TABLE statement, checked
    std::string scriptName;
    std::vector<std::string> indexLines;
    // Made before any table's rows went in (restoreWhole), with what its
    // making left for later.
    bool made = false;
    bool scripted = false;
    std::vector<db::ForeignKey> keysAfterRows;
};

class Restore {
public:
    Restore(const RestoreJob& job, RunObserver& observer, db::Session& session, std::string folder,
            bool bulkCopy, bool nativeFormat)
        : job_(job),
          observer_(observer),
          session_(session),
          conn_(*session.connection()),
          folder_(std::move(folder)),
          dialect_(session.dialect()),
          bulkCopy_(bulkCopy),
          nativeFormat_(nativeFormat),
          whole_(!bulkCopy && dialect_.undoesDefinitions()) {}

    // The bytes of every data file, for the total bar.
    void setTotal(std::uint64_t total) { total_ = total; }

    // The calls the run's own file reads go through (the database layer
    // opens the data files it loads itself).
    void setFileOps(util::FileOps& ops) { ops_ = &ops; }

    // The set's other objects (its schema file), and whether the run takes
    // the whole set (free-standing objects are made only then).
    void setSchema(std::vector<db::SchemaObject> objects, bool wholeSet) {
        schema_ = std::move(objects);
        wholeSet_ = wholeSet;
    }

    // Checks the whole set, then restores it: PostgreSQL and SQLite as one
    // transaction (every table or none), the others table by table.
    Status run(const std::vector<TableFiles>& groups, RestoreOutcome& outcome) {
        auto listed = conn_.listTables();
        if (!listed.ok()) return listed.status();
        existing_ = *listed;
        std::vector<TablePlan> plans;
        for (const TableFiles& t : groups) {
            auto plan = check(t);
            if (!plan.ok()) return plan.status();
            plans.push_back(std::move(*plan));
        }
        return whole_ ? restoreWhole(plans, outcome) : restoreEach(plans, outcome);
    }

private:
    // The run folder's files, listed once for every table's scripts.
    const SetFileIndex& folderFiles() {
        if (!folderFiles_) folderFiles_ = SetFileIndex::Of(folder_, *ops_);
        return *folderFiles_;
    }

    bool exists(const db::TableRef& t) const {
        // Names are compared as the engine compares them: PostgreSQL and
        // MySQL tell "Ab" from "ab"; SQLite does not.
        return std::any_of(existing_.begin(), existing_.end(),
                           [&](const db::TableRef& e) { return dialect_.sameTable(e, t); });
    }

    // Everything about a table that can be known without changing anything:
    // every data file whole (read through where the engine restores table by
    // table; headers and row counts where one transaction holds the whole
    // run and its load checks every block before the commit), its script one
    // statement, its index lines readable.
    Result<TablePlan> check(const TableFiles& t) {
        TablePlan p;
        p.files = &t;
        p.ref = db::TableRef::Parse(t.table);
        p.cds = !t.files.empty() && Upper(t.files.front()).ends_with(".CDS");
        p.existed = exists(p.ref);
        if (p.cds) {
            if (whole_) {
                auto reader = dataset::CdsReader::OpenSequence(t.files, *ops_);
                if (!reader.ok()) return reader.status();
                p.rowsInSet = (*reader)->declaredRows();
            } else {
                for (const std::string& f : t.files) {
                    auto info = dataset::VerifyCdsFile(f, *ops_);
                    if (!info.ok()) return info.status();
                    p.rowsInSet += info->rows;
                }
            }
        }
        // The script runs when the table is made from it: a server-mode set
        // always, a .cds set when the table is missing.
        if (!p.cds || !p.existed) {
            if (auto sql = folderFiles().find(
                    t.base + std::string(ExtensionOf(TableFileKind::kStructureScript)))) {
                std::string text;
                if (Status s = ReadText(folder_ + *sql, &text); !s.ok()) return s;
                auto one = db::SingleStatement(text, dialect_.textRules(), folder_ + *sql);
                if (!one.ok()) return one.status();
                p.script = *one;
                p.scriptName = *sql;
            }
        }
        if (job_.withIndexes) {
            if (auto idx = folderFiles().find(
                    t.base + std::string(ExtensionOf(TableFileKind::kIndexScript)))) {
                std::string text;
                if (Status s = ReadText(folder_ + *idx, &text); !s.ok()) return s;
                std::size_t start = 0;
                while (start < text.size()) {
                    std::size_t end = text.find('\n', start);
                    if (end == std::string::npos) end = text.size();
                    std::string line = text.substr(start, end - start);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (!line.empty()) p.indexLines.push_back(line);
                    start = end + 1;
                }
            }
        }
        return p;
    }

    // A table the run makes that inherits from another one it makes comes
    // after it (the set lists tables by name, "achild" before "zparent").
    void parentsFirst(std::vector<TablePlan>& plans) const {
        std::map<std::string, std::vector<std::string>> parentsOf;
        for (const db::SchemaObject& o : schema_) {
            if (o.kind == "inherits") parentsOf[o.table].push_back(o.name);
        }
        if (parentsOf.empty()) return;
        std::map<std::string, std::size_t> at;
        for (std::size_t i = 0; i < plans.size(); ++i) at[plans[i].files->table] = i;
        std::vector<TablePlan> ordered;
        std::vector<int> state(plans.size(), 0);  // 0 new, 1 on the way, 2 placed
        std::function<void(std::size_t)> place = [&](std::size_t i) {
            if (state[i] != 0) return;  // placed, or a cycle (left as it is)
            state[i] = 1;
            for (const std::string& parent : parentsOf[plans[i].files->table]) {
                auto p = at.find(parent);
                if (p != at.end() && !plans[p->second].existed) place(p->second);
            }
            state[i] = 2;
            ordered.push_back(std::move(plans[i]));
        };
        for (std::size_t i = 0; i < plans.size(); ++i) place(i);
        plans = std::move(ordered);
    }

    // One transaction for the whole set. Foreign keys that belong to or
    // reference the set's tables are dropped inside it and made again
    // (checking every row) before the commit; any failure undoes all.
    Status restoreWhole(std::vector<TablePlan>& plans, RestoreOutcome& outcome) {
        parentsFirst(plans);
        db::Transaction transaction(conn_);
        if (!transaction.status().ok()) return transaction.status();
        std::vector<db::TableRef> tables;
        for (const TablePlan& p : plans) {
            if (p.existed) tables.push_back(p.ref);
        }
        auto keys = dialect_.foreignKeysTouching(conn_, tables);
        if (!keys.ok()) return keys.status();
        for (const db::ForeignKey& k : *keys) {
            if (Status s = db::DropForeignKey(conn_, k); !s.ok()) return s;
        }
        deferredKeys_ = *keys;
        makeObjects(db::SchemaObject::Phase::kBeforeTables, plans, outcome);
        if (Status s = makeTablesFirst(plans, outcome); !s.ok()) return s;
        if (outcome.undone) return Status::Ok();

        const int count = static_cast<int>(plans.size());
        for (int i = 0; i < count; ++i) {
            TablePlan& p = plans[static_cast<std::size_t>(i)];
            observer_.tableStarted(p.files->table, i, count);
            if (!dialect_.failureAbortsTransaction()) {
                bool damaged = false;
                if (Status s = restoreTableInSavepoint(p, outcome, &damaged); !s.ok()) return s;
                if (damaged) return wholeUndone(outcome);
            } else if (Status s = restoreTable(p, outcome, /*ownTransaction=*/false); !s.ok()) {
                return undoWhole(p, s, outcome);
            }
            if (observer_.stopRequested()) {
                return Status::Failed(job_.alias + ": the restore was stopped at table " +
                                      p.files->table + "; nothing was changed");
            }
            progress(p);
        }
        for (const auto& [key, table] : keysAtEnd_) {
            if (Status s = db::AddForeignKey(conn_, key); !s.ok()) {
                outcome.failures.push_back(TableFailure{table, s.message()});
                observer_.tableFailed(table, s.message());
                return wholeUndone(outcome);
            }
        }
        deferredKeys_.insert(deferredKeys_.end(), deferredElements_.begin(),
                             deferredElements_.end());
        for (const db::ForeignKey& k : deferredKeys_) {
            if (Status s = db::AddForeignKey(conn_, k); !s.ok()) {
                outcome.failures.push_back(TableFailure{k.table.text(), s.message()});
                observer_.tableFailed(k.table.text(), s.message());
                return wholeUndone(outcome);
            }
        }
        makeObjects(db::SchemaObject::Phase::kAfterRows, plans, outcome);
        if (Status s = checkKeys(plans, outcome); !s.ok()) return s;
        if (Status s = transaction.commit(); !s.ok()) return s;
        return Status::Ok();
    }

    // As pg_restore does, where a failed statement ends the transaction
    // (PostgreSQL): every missing table is made first, the catalogue read
    // once for them all, then the rows go in, and the keys built on them
    // come last. Asked table by table after each CREATE TABLE, the server
    // plans its catalogue statement afresh every time. A failure undoes the
    // whole run (outcome.undone).
    Status makeTablesFirst(std::vector<TablePlan>& plans, RestoreOutcome& outcome) {
        if (!dialect_.failureAbortsTransaction()) return Status::Ok();
        keysAtEnd_.clear();
        keysAtEndOn_ = true;
        if (std::none_of(plans.begin(), plans.end(),
                         [](const TablePlan& p) { return p.cds && !p.existed; })) {
            return Status::Ok();
        }
        // All under one savepoint, each statement as it is: a savepoint of
        // its own costs each CREATE TABLE a third more. Should anything fail
        // (a script this server refuses), all of it is undone and made again
        // table by table, each script under its own savepoint, so a table
        // whose script fails is made from its data file's fields instead.
        const std::size_t known = existing_.size();
        const std::size_t elements = deferredElements_.size();
        const std::size_t warnings = outcome.warnings.size();
        if (Status s = conn_.execute("SAVEPOINT corvane_tables"); !s.ok()) return s;
        batchedCreate_ = true;
        Status batch = makeEach(plans, outcome);
        batchedCreate_ = false;
        if (batch.ok()) batch = conn_.execute("RELEASE SAVEPOINT corvane_tables");
        if (!batch.ok()) {
            if (outcome.undone) return Status::Ok();
            if (Status s = conn_.execute("ROLLBACK TO SAVEPOINT corvane_tables"); !s.ok()) return s;
            if (Status s = conn_.execute("RELEASE SAVEPOINT corvane_tables"); !s.ok()) return s;
            existing_.resize(known);
            deferredElements_.resize(elements);
            outcome.warnings.resize(warnings);
            for (TablePlan& p : plans) {
                p.made = false;
                p.keysAfterRows.clear();
            }
            if (Status s = makeEach(plans, outcome); !s.ok() || outcome.undone) return s;
        }
        return conn_.prefetchCatalogue();
    }

    // makeTablesFirst's making of each missing table. With batchedCreate_ a
    // failed statement is returned as it is (the caller starts over); a
    // failure otherwise undoes the run (outcome.undone).
    Status makeEach(std::vector<TablePlan>& plans, RestoreOutcome& outcome) {
        for (TablePlan& p : plans) {
            if (!p.cds || p.existed) continue;
            db::TMTable tm(session_);
            tm.TableName = p.files->table;
            scripted_ = false;
            keysAfterRows_.clear();
            if (Status s = createTable(tm, p, outcome); !s.ok()) {
                if (batchedCreate_) return s;
                return undoWhole(p, s, outcome);
            }
            makePartitions(p, outcome);
            existing_.push_back(p.ref);
            p.made = true;
            p.scripted = scripted_;
            p.keysAfterRows = std::move(keysAfterRows_);
            keysAfterRows_.clear();
        }
        return Status::Ok();
    }

    // SQLite: one transaction still, but a table that fails is undone alone
    // (to its savepoint), named, and the others go on; the commit at the
    // end is of every table that loaded whole. A damaged or unreadable file
    // is a set that cannot come back whole: *damaged, and the caller undoes
    // everything.
    Status restoreTableInSavepoint(TablePlan& p, RestoreOutcome& outcome, bool* damaged) {
        if (Status s = conn_.execute("SAVEPOINT corvane_table"); !s.ok()) return s;
        const std::size_t known = existing_.size();
        Status s = restoreTable(p, outcome, /*ownTransaction=*/false);
        if (s.ok()) return conn_.execute("RELEASE SAVEPOINT corvane_table");
        if (Status undo = conn_.execute("ROLLBACK TO SAVEPOINT corvane_table"); !undo.ok()) {
            return undo;
        }
        if (Status release = conn_.execute("RELEASE SAVEPOINT corvane_table"); !release.ok()) {
            return release;
        }
        existing_.resize(known);  // a table it made is gone again
        outcome.failures.push_back(TableFailure{p.files->table, s.message()});
        observer_.tableFailed(p.files->table, s.message());
        *damaged = s.code() == StatusCode::kCorruption || s.code() == StatusCode::kTruncated ||
                   s.code() == StatusCode::kIoError || s.code() == StatusCode::kNotFound;
        return Status::Ok();
    }

    Status undoWhole(const TablePlan& p, const Status& s, RestoreOutcome& outcome) {
        outcome.failures.push_back(TableFailure{p.files->table, s.message()});
        observer_.tableFailed(p.files->table, s.message());
        return wholeUndone(outcome);
    }

    Status wholeUndone(RestoreOutcome& outcome) {
        outcome.tables = 0;
        outcome.rows = 0;
        outcome.undone = true;
        return Status::Ok();
    }

    // Table by table, each in a transaction of its own where the engine has
    // one; a table that fails keeps its old rows and the run goes on. The
    // foreign keys are checked at the end, since the tables load in name
    // order with the session's key checks off.
    Status restoreEach(std::vector<TablePlan>& plans, RestoreOutcome& outcome) {
        makeObjects(db::SchemaObject::Phase::kBeforeTables, plans, outcome);
        std::vector<std::unique_ptr<db::Session>> others = openLoaders(plans, outcome.notes);
        if (!others.empty()) {
            if (Status s = loadSideBySide(plans, others, outcome); !s.ok()) return s;
            makeObjects(db::SchemaObject::Phase::kAfterRows, plans, outcome);
            return checkKeys(plans, outcome);
        }
        const int count = static_cast<int>(plans.size());
        for (int i = 0; i < count; ++i) {
            TablePlan& p = plans[static_cast<std::size_t>(i)];
            observer_.tableStarted(p.files->table, i, count);
            if (Status s = restoreTable(p, outcome, /*ownTransaction=*/true); !s.ok()) {
                outcome.failures.push_back(TableFailure{p.files->table, s.message()});
                observer_.tableFailed(p.files->table, s.message());
            }
            if (observer_.stopRequested()) {
                return Status::Failed(job_.alias + ": the restore was stopped after table " +
                                      p.files->table);
            }
            progress(p);
        }
        makeObjects(db::SchemaObject::Phase::kAfterRows, plans, outcome);
        return checkKeys(plans, outcome);
    }

    // The further connections that load tables beside the run's own: the
    // job's count (one per core by default), where the engine loads side by
    // side and every table comes from .cds files (a server export's or bulk
    // copy's table goes through names and tools of the run's own). The
    // default count is cut to the big tables plus one: a connection costs
    // more than many small tables take to load. Connections that do not
    // open are left out, and why goes into notes.
    std::vector<std::unique_ptr<db::Session>> openLoaders(const std::vector<TablePlan>& plans,
                                                          std::vector<std::string>& notes) {
        std::vector<std::unique_ptr<db::Session>> loaders;
        if (!dialect_.loadsSideBySide() || bulkCopy_ || plans.size() < 2 ||
            std::any_of(plans.begin(), plans.end(), [](const TablePlan& p) { return !p.cds; })) {
            return loaders;
        }
        std::size_t wanted = job_.jobs > 0 ? static_cast<std::size_t>(job_.jobs)
                                           : std::max(1u, std::thread::hardware_concurrency());
        if (job_.jobs <= 0) {
            const auto big = std::count_if(plans.begin(), plans.end(), [](const TablePlan& p) {
                return p.rowsInSet >= kRowsWorthALoader;
            });
            wanted = std::min(wanted, static_cast<std::size_t>(big) + 1);
        }
        const int count = AllowedConnections(conn_, dialect_, std::min(wanted, plans.size()),
                                             job_.jobs > 0, job_.alias, "loaders",
                                             "the tables are loaded by one connection", notes);
        for (int i = 1; i < count; ++i) {
            auto loader = std::make_unique<db::Session>(session_.owner());
            loader->PrepareForRun(job_.alias, job_.user, job_.password);
            loader->CreateIfMissing = false;
            Status s = loader->Open();
            // Its session must not check foreign keys while tables load.
            if (s.ok()) s = dialect_.beginRestore(*loader->connection());
            if (!s.ok()) {
                notes.push_back(s.message() + "; the tables are loaded by " + std::to_string(i) +
                                " connection(s)");
                break;
            }
            loaders.push_back(std::move(loader));
        }
        return loaders;
    }

    // restoreEach with the run's connection and others side by side, the
    // largest tables first, so that the last to end is a small one. Each
    // table is still loaded whole or not at all in a transaction of its own;
    // a stop ends the run once the tables being loaded are done.
    Status loadSideBySide(std::vector<TablePlan>& plans,
                          const std::vector<std::unique_ptr<db::Session>>& others,
                          RestoreOutcome& outcome) {
        std::vector<std::string> names;
        std::vector<std::uint64_t> bytes;
        for (const TablePlan& p : plans) {
            names.push_back(p.files->table);
            bytes.push_back(p.files->bytes);
        }
        TablePool pool(observer_, job_.alias, "restore", names, LargestFirst(bytes), bytes);
        std::vector<db::Session*> sessions{&session_};
        for (const auto& other : others) sessions.push_back(other.get());
        std::vector<std::unique_ptr<TablePoolObserver>> views;
        std::vector<std::unique_ptr<Restore>> loaders;
        std::vector<RestoreOutcome> outcomes(sessions.size());
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            views.push_back(std::make_unique<TablePoolObserver>(pool, static_cast<int>(i)));
            loaders.push_back(std::make_unique<Restore>(job_, *views[i], *sessions[i], folder_,
                                                        bulkCopy_, nativeFormat_));
            loaders[i]->setFileOps(*ops_);
            loaders[i]->schema_ = schema_;
            loaders[i]->wholeSet_ = wholeSet_;
            loaders[i]->existing_ = existing_;
        }
        // A connection that is gone takes no more tables (each would fail at
        // once); the others load the rest.
        auto loadWith = [&plans, &pool](Restore& loader, RestoreOutcome& out, int worker) {
            bool lost = false;
            pool.work(
                worker,
                [&](std::size_t t) {
                    TablePlan& p = plans[t];
                    if (Status s = loader.restoreTable(p, out, /*ownTransaction=*/true); !s.ok()) {
                        out.failures.push_back(TableFailure{p.files->table, s.message()});
                        pool.tableFailed(p.files->table, s.message());
                        lost = !loader.conn_.execute("SELECT 1").ok();
                    }
                    return Status::Ok();
                },
                [&lost] { return !lost; });
        };
        {
            std::vector<std::jthread> threads;
            for (std::size_t i = 1; i < loaders.size(); ++i) {
                threads.emplace_back(
                    [&, i] { loadWith(*loaders[i], outcomes[i], static_cast<int>(i)); });
            }
            loadWith(*loaders[0], outcomes[0], 0);
        }
        for (const auto& other : others) other->Close();
        const std::size_t before = outcome.failures.size();
        for (RestoreOutcome& o : outcomes) {
            outcome.tables += o.tables;
            outcome.rows += o.rows;
            std::move(o.failures.begin(), o.failures.end(), std::back_inserter(outcome.failures));
            std::move(o.warnings.begin(), o.warnings.end(), std::back_inserter(outcome.warnings));
        }
        // Named in the set's order, whichever connection met them.
        auto at = [&names](const TableFailure& f) {
            return std::find(names.begin(), names.end(), f.table) - names.begin();
        };
        std::stable_sort(
            outcome.failures.begin() + static_cast<std::ptrdiff_t>(before), outcome.failures.end(),
            [&at](const TableFailure& a, const TableFailure& b) { return at(a) < at(b); });
        return pool.failure();
    }

    // Makes the set's objects of one phase that the database lacks: those of
    // a restored table, and the free-standing ones when the whole set is
    // restored. Views may use each other: they are tried again while each
    // round makes one more. What cannot be made is a warning; the rows are
    // restored all the same. A sequence's position is set for the tables
    // restored (a free-standing sequence: when the run made it).
    void makeObjects(db::SchemaObject::Phase phase, const std::vector<TablePlan>& plans,
                     RestoreOutcome& outcome) {
        std::vector<const db::SchemaObject*> pending;
        for (const db::SchemaObject& o : schema_) {
            if (o.phase != phase || o.kind == kSetTableKind || o.kind == kSetEngineKind ||
                o.kind == "partition" || o.kind == "inherits") {
                continue;
            }
            if (o.table.empty() ? !wholeSet_ && o.kind != "setval" : !restored(plans, o.table)) {
                continue;
            }
            if (o.kind == "setval" && o.table.empty() && !made_.contains("sequence " + o.name)) {
                continue;
            }
            auto exists = dialect_.schemaObjectExists(conn_, o);
            if (!exists.ok()) {
                outcome.warnings.push_back(o.kind + " " + o.name + " could not be looked for: " +
                                           exists.status().message());
                continue;
            }
            if (!*exists) pending.push_back(&o);
        }
        std::vector<std::pair<const db::SchemaObject*, std::string>> failed;
        bool progressed = true;
        while (!pending.empty() && progressed) {
            progressed = false;
            failed.clear();
            std::vector<const db::SchemaObject*> again;
            for (const db::SchemaObject* o : pending) {
                Status s = dialect_.makeSchemaObject(conn_, *o);
                if (s.ok()) {
                    made_.insert(o->kind + " " + o->name);
                    progressed = true;
                } else if (o->kind == "view") {
                    again.push_back(o);
                    failed.emplace_back(o, s.message());
                } else {
                    failed.emplace_back(o, s.message());
                }
            }
            pending = std::move(again);
        }
        for (const auto& [o, why] : failed) {
            outcome.warnings.push_back(o->kind + " " + o->name + " was not made: " + why);
        }
    }

    bool restored(const std::vector<TablePlan>& plans, const std::string& table) const {
        const db::TableRef ref = db::TableRef::Parse(table);
        return std::any_of(plans.begin(), plans.end(),
                           [&](const TablePlan& p) { return dialect_.sameTable(p.ref, ref); });
    }

    Status checkKeys(const std::vector<TablePlan>& plans, RestoreOutcome& outcome) {
        std::vector<db::TableRef> tables;
        for (const TablePlan& p : plans) tables.push_back(p.ref);
        auto broken = dialect_.checkForeignKeys(conn_, tables);
        if (!broken.ok()) {
            outcome.warnings.push_back("the foreign keys could not be checked: " +
                                       broken.status().message());
            return Status::Ok();
        }
        for (const db::KeyViolation& v : *broken) {
            outcome.warnings.push_back(v.table + ": " + std::to_string(v.rows) +
                                       " rows break the foreign key " + v.key);
        }
        return Status::Ok();
    }

    void progress(const TablePlan& p) {
        done_ += p.files->bytes;
        if (total_ > 0) {
            observer_.totalProgress(static_cast<int>(
                std::lround(100.0 * static_cast<double>(done_) / static_cast<double>(total_))));
        }
    }

    // One table: its structure when missing, its rows, its indexes. Errors
    // come back naming the table's cause; the caller decides what they end.
    Status restoreTable(TablePlan& p, RestoreOutcome& outcome, bool ownTransaction) {
        db::TMTable tm(session_);
        tm.TableName = p.files->table;

        bool created = false;
        scripted_ = false;
        keysAfterRows_.clear();
        if (!p.cds && p.script && p.existed &&
            dialect_.serverExport() == db::Dialect::ServerExport::kOutfile) {
            return replaceFromServerExport(p, outcome);
        }
        if (!p.cds && p.script) {
            // Server-mode sets bring the table's own CREATE TABLE: made afresh.
            if (Status s = tm.DropTable(); !s.ok()) return s;
            if (Status s = tm.ExecuteDdl(*p.script); !s.ok()) return named(p.scriptName, s);
            created = true;
        } else if (p.made) {
            scripted_ = p.scripted;
            keysAfterRows_ = p.keysAfterRows;
            created = true;
        } else if (!p.existed) {
            if (Status s = createTable(tm, p, outcome); !s.ok()) return s;
            makePartitions(p, outcome);
            created = true;
        }
        if (created && !p.made) existing_.push_back(p.ref);
        if (created && !dialect_.afterTableMade().empty()) {
            (void)conn_.execute(std::string(dialect_.afterTableMade()) +
                                dialect_.quoteTable(p.ref));
        }

        // The target's triggers do not fire for restored rows.
        db::SetAsideTriggers triggers;
        if (!created) {
            auto aside = dialect_.setTriggersAside(conn_, p.ref);
            if (!aside.ok()) return aside.status();
            triggers = std::move(*aside);
        }
        auto loaded = load(tm, p, created, ownTransaction);
        // Inside the run's transaction a failure is undone with everything
        // else, triggers included; the transaction can take no more statements.
        if (!loaded.ok() && !ownTransaction) return loaded.status();
        Status back = dialect_.putTriggersBack(conn_, triggers);
        if (!loaded.ok()) {
            if (!back.ok()) {
                return Status::Failed(loaded.status().message() + "; and " + back.message());
            }
            return loaded.status();
        }
        if (!back.ok()) {
            if (!ownTransaction) return back;
            // The rows are in (committed); the set's schema file holds the
            // triggers, so restoring the table again makes them.
            outcome.warnings.push_back(p.files->table + ": its rows were restored, but " +
                                       back.message());
        }
        for (const db::ForeignKey& k : keysAfterRows_) {
            if (keysAtEndOn_) {
                keysAtEnd_.emplace_back(k, p.files->table);
            } else if (Status s = db::AddForeignKey(conn_, k); !s.ok()) {
                return s;
            }
        }
        for (const std::string& field : loaded->fieldsNotLoaded) {
            outcome.warnings.push_back(p.files->table + ": the set's column " + field +
                                       " has no column in the table; its values were not restored");
        }

        // A table made from its script gets its other indexes, methods and
        // all, from the set's schema file when there is one; index lines
        // would make some of them again in a plainer form first.
        const bool fromSchema = created && scripted_ && !schema_.empty();
        if (job_.withIndexes && !p.indexLines.empty() && !fromSchema) {
            tm.IndexCreate = p.indexLines;
            if (Status s = tm.CreateIndexes(); !s.ok()) return s;
        }
        outcome.rows += loaded->rowsLoaded;
        ++outcome.tables;
        observer_.tableRestored(p.files->table, loaded->rowsLoaded, p.rowsInSet, p.cds);
        return Status::Ok();
    }

    // A MariaDB table of a server-mode set that the database has: the set's
    // CREATE TABLE makes it afresh under a name of the run's own, the server
    // loads the .csv into that, and only a whole load takes the table's place
    // (one RENAME, keys of other tables still naming it); a failure drops the
    // new one and the table keeps its rows. Its triggers move to the new table.
    Status replaceFromServerExport(TablePlan& p, RestoreOutcome& outcome) {
        auto parts = db::SplitCreateTable(*p.script, dialect_.textRules());
        if (!parts.ok()) return named(p.scriptName, parts.status());
        const db::TableRef fresh{p.ref.schema, "corvane_new_" + std::to_string(::getpid())};
        const db::TableRef old{p.ref.schema, "corvane_old_" + std::to_string(::getpid())};
        std::string body;
        for (const std::string& part : parts->parts) body += (body.empty() ? "" : ",\n  ") + part;
        const std::string create =
            "CREATE TABLE " + conn_.quoteTable(fresh) + " (\n  " + body + "\n" + parts->tail;
        (void)conn_.execute("DROP TABLE IF EXISTS " + conn_.quoteTable(fresh));
        if (Status s = conn_.execute(create); !s.ok()) return named(p.scriptName, s);
        auto dropFresh = [&] {
            (void)conn_.execute("DROP TABLE IF EXISTS " + conn_.quoteTable(fresh));
        };
        db::TMTable tm(session_);
        tm.TableName = fresh.text();
        {
            db::Transaction transaction(conn_);
            if (!transaction.status().ok()) {
                dropFresh();
                return transaction.status();
            }
            for (const std::string& f : p.files->files) {
                if (Status s = tm.LoadCsvFile(f); !s.ok()) {
                    (void)transaction.rollback();
                    dropFresh();
                    return s;
                }
            }
            if (Status s = transaction.commit(); !s.ok()) {
                dropFresh();
                return s;
            }
        }
        auto triggers = dialect_.setTriggersAside(conn_, p.ref);
        if (!triggers.ok()) {
            dropFresh();
            return triggers.status();
        }
        Status swapped = conn_.execute("RENAME TABLE " + conn_.quoteTable(p.ref) + " TO " +
                                       conn_.quoteTable(old) + ", " + conn_.quoteTable(fresh) +
                                       " TO " + conn_.quoteTable(p.ref));
        if (!swapped.ok()) dropFresh();
        if (swapped.ok()) (void)conn_.execute("DROP TABLE " + conn_.quoteTable(old));
        if (Status back = dialect_.putTriggersBack(conn_, *triggers); !back.ok()) {
            outcome.warnings.push_back(p.files->table + ": " + back.message());
        }
        if (!swapped.ok()) return swapped;
        if (job_.withIndexes && !p.indexLines.empty()) {
            db::TMTable indexed(session_);
            indexed.TableName = p.files->table;
            indexed.IndexCreate = p.indexLines;
            if (Status s = indexed.CreateIndexes(); !s.ok()) return s;
        }
        ++outcome.tables;
        observer_.tableRestored(p.files->table, 0, 0, false);
        return Status::Ok();
    }

    // The partitions of a partitioned table the run has just made, before
    // its rows go in (they live in them).
    void makePartitions(const TablePlan& p, RestoreOutcome& outcome) {
        for (const db::SchemaObject& o : schema_) {
            if (o.kind != "partition" || db::TableRef::Parse(o.table) != p.ref) continue;
            if (Status s = dialect_.makeSchemaObject(conn_, o); !s.ok()) {
                outcome.warnings.push_back("partition " + o.name + " was not made: " + s.message());
            }
        }
    }

    static Status named(const std::string& file, const Status& s) {
        return Status::Error(s.code(), file + ": " + s.message());
    }

    // A missing table: from the CREATE TABLE text the backup kept, so types,
    // defaults and keys come back as they were; from the data file's fields
    // when the set has no script or it does not run here (a set of another
    // engine), which the outcome says. On PostgreSQL the script's foreign
    // keys are made after every table has its rows, and a missing schema is
    // made first.
    Status createTable(db::TMTable& tm, const TablePlan& p, RestoreOutcome& outcome) {
        if (const std::string schema = dialect_.createSchemaStatement(p.ref.schema);
            !schema.empty()) {
            if (Status s = conn_.execute(schema); !s.ok()) return s;
        }
        std::string why;
        if (p.script && p.cds) {
            std::string statement = *p.script;
            std::vector<db::ForeignKey> keys;
            if (dialect_.keysAfterRows()) {
                auto parts = db::SplitCreateTable(statement, dialect_.textRules());
                if (parts.ok()) {
                    std::string body;
                    for (const std::string& part : parts->parts) {
                        if (db::IsForeignKeyElement(part, dialect_.textRules())) {
                            keys.push_back(db::ForeignKey{p.ref, "", part});
                            continue;
                        }
                        // As pg_restore does: the rows of a large table go
                        // in before its keys, whose indexes are then built
                        // once. A small table's keys come with it: kept up
                        // row by row they cost less than a statement more.
                        if (p.rowsInSet >= kRowsForKeysAfter &&
                            db::IsKeyElement(part, dialect_.textRules())) {
                            keysAfterRows_.push_back(db::ForeignKey{p.ref, "", part});
                            continue;
                        }
                        body += (body.empty() ? "\n    " : ",\n    ") + part;
                    }
                    statement = parts->head + body + "\n" + parts->tail;
                }
            }
            // Inside the run's transaction a failed statement would abort
            // it: the script is tried on its own (under a savepoint).
            const bool alone =
                !batchedCreate_ && conn_.inTransaction() && dialect_.failureAbortsTransaction();
            Status made = alone ? tm.ExecuteDdlAlone(statement) : tm.ExecuteDdl(statement);
            if (!made.ok() && batchedCreate_) return made;  // the batch starts over
            if (made.ok()) {
                scripted_ = true;
                for (db::ForeignKey& k : keys) deferredElements_.push_back(std::move(k));
                return Status::Ok();
            }
            why = made.message();
        }
        if (Status s = tm.CreateTableFromFile(p.files->files.front()); !s.ok()) return s;
        if (!why.empty()) {
            outcome.warnings.push_back(p.files->table + ": made from its data file's fields, " +
                                       "as its saved CREATE TABLE did not run: " + why);
        }
        return Status::Ok();
    }

    Status ReadText(const std::string& path, std::string* text) const {
        Result<std::string> bytes = util::ReadFileBytes(*ops_, path);
        if (!bytes.ok()) return Status::IoError(bytes.status().message());
        *text = std::move(*bytes);
        return Status::Ok();
    }

    // Empties the table and loads every file of it. ownTransaction: in a
    // transaction of the table's own where the engine has one, so a failure
    // leaves the old rows; otherwise inside the run's.
    Result<db::LoadReport> load(db::TMTable& tm, const TablePlan& p, bool created,
                                bool ownTransaction) {
        const TableFiles& t = *p.files;
        if (bulkCopy_) {
            // The tool loads through its own connection: no transaction spans it.
            if (Status s = dialect_.clearTable(conn_, p.ref); !s.ok()) return s;
            for (const std::string& f : t.files) {
                if (Status s = RunBulkCopy(bulkCopyCall(t.table, f), "in"); !s.ok()) return s;
            }
            return db::LoadReport{};
        }
        tm.OnLoadingCds = [this](std::int64_t done, std::int64_t total) {
            const int percent =
                total > 0 ? static_cast<int>(std::lround(100.0 * static_cast<double>(done) /
                                                         static_cast<double>(total)))
                          : -1;
            observer_.tableProgress(static_cast<std::uint64_t>(done), 0, percent);
        };
        if (!ownTransaction) return loadRows(tm, p, created);
        // A table this run has just made needs no DELETE, and the engine may
        // fill it by its faster path for new tables. Should that path refuse
        // the rows, they go in once more the usual way, whose error names
        // the row (the fast path may only say that a statement failed).
        const bool fresh = p.cds && created;
        auto loaded = loadInTransaction(tm, p, fresh);
        if (!loaded.ok() && fresh) loaded = loadInTransaction(tm, p, false);
        return loaded;
    }

    Result<db::LoadReport> loadInTransaction(db::TMTable& tm, const TablePlan& p, bool emptyTable) {
        db::Transaction transaction(conn_);
        if (!transaction.status().ok()) return transaction.status();
        auto loaded = loadRows(tm, p, emptyTable);
        if (!loaded.ok()) return loaded;
        if (Status s = transaction.commit(); !s.ok()) return s;
        return loaded;
    }

    Result<db::LoadReport> loadRows(db::TMTable& tm, const TablePlan& p, bool emptyTable) {
        const TableFiles& t = *p.files;
        if (!emptyTable) {
            if (Status s = dialect_.clearTable(conn_, p.ref); !s.ok()) return s;
        }
        auto take = [](Result<db::LoadReport> report,
                       const std::string& file) -> Result<db::LoadReport> {
            if (!report.ok()) return report;
            if (report->rowsRejected > 0) {
                return Status::Failed(std::to_string(report->rowsRejected) + " rows of " + file +
                                      " were refused, the first: " + report->firstError);
            }
            return report;
        };
        if (p.cds) {
            // Volumes and all, one load: the engine sees the table filled at once.
            auto loaded = take(tm.LoadFromDataFiles(t.files, emptyTable, *ops_), t.files.front());
            // Checked before the table's transaction commits.
            if (loaded.ok() && loaded->rowsLoaded != p.rowsInSet) {
                return Status::Failed("the set holds " + std::to_string(p.rowsInSet) +
                                      " rows, the database took " +
                                      std::to_string(loaded->rowsLoaded));
            }
            return loaded;
        }
        db::LoadReport all;
        for (const std::string& f : t.files) {
            auto one = take(tm.LoadFromDataFile(f, *ops_), f);
            if (!one.ok()) return one;
            all.rowsLoaded += one->rowsLoaded;
        }
        return all;
    }

    BulkCopyCall bulkCopyCall(const std::string& table, const std::string& file) {
        if (!ownerRead_) {
            auto found = ReadOwnerAndServer(session_);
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
    db::Session& session_;
    db::Connection& conn_;
    std::string folder_;
    std::optional<SetFileIndex> folderFiles_;
    const db::Dialect& dialect_;
    bool bulkCopy_;
    bool nativeFormat_;
    const bool whole_;  // one transaction for the whole set (PostgreSQL, SQLite)
    bool ownerRead_ = false;
    OwnerAndServer ownerAndServer_;
    std::vector<db::TableRef> existing_;
    std::vector<db::ForeignKey> deferredKeys_;
    std::vector<db::ForeignKey> deferredElements_;  // from scripts: "ALTER TABLE t ADD <element>"
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::vector<db::SchemaObject> schema_;
    bool wholeSet_ = true;
    util::FileOps* ops_ = &util::FileOps::System();
    bool scripted_ = false;                      // the current table was made from its saved script
    std::vector<db::ForeignKey> keysAfterRows_;  // its keys, added after its rows
    // With every table made first: the keys of all, added after all rows,
    // with the table each is named by in a failure.
    bool keysAtEndOn_ = false;
    bool batchedCreate_ = false;  // making every table under one savepoint (makeTablesFirst)
    std::vector<std::pair<db::ForeignKey, std::string>> keysAtEnd_;
    std::set<std::string> made_;  // "kind name" of the objects this run made
};

// The alias whose set the folder holds: the job's own when its description
// file is there, else the one named by `from`, else the only one there.
Result<std::string> SetSource(const std::string& set, const RestoreJob& job, util::FileOps& ops) {
    if (!job.sourceAlias.empty()) return job.sourceAlias;
    if (FindSetFile(set, DescriptionFileName(job.alias), ops)) return job.alias;
    const std::vector<std::string> found = SetAliasesIn(set, ops);
    if (found.size() == 1) return found.front();
    if (found.empty()) {
        return Status::NotFound(job.alias + ": no complete backup set in " + set + " (no " +
                                DescriptionFileName(job.alias) + " nor any other *_Info.Ini)");
    }
    std::string names;
    for (const std::string& a : found) names += (names.empty() ? "" : ", ") + a;
    return Status::InvalidArgument(job.alias + ": " + set + " holds the sets of several aliases (" +
                                   names + "); say which to restore");
}

}  // namespace

Result<RestoreOutcome> RestoreSet(const RestoreJob& job, RunObserver& observer,
                                  util::FileOps& files) {
    // The set's small files are read once: the manifest check, the table
    // list, the scripts and the load all see the bytes first read.
    KeptFiles ops(files);
    if (Status s = CheckSetAlias(job.alias); !s.ok()) return s;
    const std::string set = util::WithTrailingSlash(job.setFolder);
    auto reading = LockSetForReading(set, job.alias);
    if (!reading.ok()) return reading.status();
    auto source = SetSource(set, job, ops);
    if (!source.ok()) return source.status();
    if (Status s = CheckSetAlias(*source); !s.ok()) return s;
    auto description = ReadSetDescription(set, *source, ops);
    if (!description.ok()) {
        if (description.status().code() == StatusCode::kNotFound) {
            return Status::NotFound(job.alias + ": no complete backup set of " + *source + " in " +
                                    set + " (no " + DescriptionFileName(*source) + ")");
        }
        return description.status();
    }
    // A set with a manifest is exactly its listed files, each as the backup
    // wrote it; a missing or changed one stops the run before anything changes.
    auto manifest = ReadManifest(set, *source, ops);
    if (!manifest.ok()) return manifest.status();
    // The set's own files, when its manifest names them: nothing else in
    // the folder (an older run's volume or archive, a copy) is read.
    std::optional<std::set<std::string>> own;
    std::vector<std::string> ignored;
    if (manifest->has_value()) {
        own.emplace();
        for (const ManifestEntry& e : **manifest) own->insert(e.name);
        const auto problems = CheckManifest(set, **manifest, ops);
        if (!problems.empty()) {
            std::string what = problems.front().first + ": " + problems.front().second;
            if (problems.size() > 1)
                what += " (and " + std::to_string(problems.size() - 1) + " more)";
            return Status::Corruption(job.alias + ": the set in " + set +
                                      " is not as the backup wrote it: " + what);
        }
    }

    db::Session session("CorvaneRestore");
    session.PrepareForRun(job.alias, job.user, job.password);
    if (Status s = session.Open(); !s.ok()) return s;
    db::Connection& conn = *session.connection();
    const db::Dialect& dialect = session.dialect();
    (void)dialect.beginRestore(conn);

    // Archives: the set's one archive and per-table ones, into a folder of
    // the run's own.
    std::string folder = set;
    UnpackFolder temp(ops);
    const std::string archiver =
        job.archiverPath.empty() ? DefaultArchiverPath() : job.archiverPath;
    // The set's own archives: its one-file archive and the per-table ones,
    // never the one-file archive of another alias whose set shares the folder.
    std::vector<std::string> archives;
    const std::vector<std::string> aliases = SetAliasesIn(set, ops);
    auto packed = ListSetFilesOrError(set, ExtensionOf(TableFileKind::kTableArchive), ops);
    if (!packed.ok()) {
        return Status::Error(packed.status().code(), job.alias + ": " + packed.status().message());
    }
    for (const std::string& a : *packed) {
        if (own && !own->contains(a)) {
            ignored.push_back(a);
            continue;
        }
        const std::string base = a.substr(0, a.size() - 4);
        const bool others = std::any_of(aliases.begin(), aliases.end(), [&](const std::string& x) {
            return x != *source && util::EqualsIgnoringAsciiCase(x, base);
        });
        const bool own = util::EqualsIgnoringAsciiCase(base, *source);
        if (others || (own && !description->comp1)) continue;
        archives.push_back(a);
    }
    if (description->comp1) {
        const auto own = FindSetFile(set, *source + ".RAR", ops);
        if (!own) {
            return Status::NotFound(job.alias + ": the set's archive " + *source +
                                    ".rar is missing from " + set);
        }
    }
    if (!archives.empty()) {
        if (Status s = temp.make(set); !s.ok()) return s;
        observer.unpacking(true);
        for (const std::string& a : archives) {
            if (Status s = UnpackArchive(archiver, set + a, temp.path(), ops); !s.ok()) {
                observer.unpacking(false);
                return s;
            }
        }
        observer.unpacking(false);
        folder = temp.path() + "/";
    }

    std::string ext(ExtensionOf(TableFileKind::kDataset));
    // A server-mode set holds the files the engine wrote.
    if (description->compress && dialect.serverExport() == db::Dialect::ServerExport::kOutfile)
        ext = ExtensionOf(TableFileKind::kServerExport);
    if (description->compress && dialect.serverExport() == db::Dialect::ServerExport::kBulkCopy)
        ext = ExtensionOf(TableFileKind::kBulkCopyText);
    const ShortenedNames shortened =
        manifest->has_value() ? ShortenedNamesOf(**manifest) : ShortenedNames();
    auto groups = GroupDataFiles(folder, ext, shortened, folder == set && own ? &*own : nullptr,
                                 ignored, ops);
    if (!groups.ok()) {
        return Status::Error(groups.status().code(), job.alias + ": " + groups.status().message());
    }
    // The set's own list of its tables, where it has one: files of any other
    // table in the folder (left by an earlier run, of a table dropped since)
    // are not the set's.
    std::vector<db::SchemaObject> objects;
    if (auto schema = FindSetFile(folder, SchemaFileName(*source), ops)) {
        auto read = ReadSchemaFile(folder + *schema, ops);
        if (!read.ok()) return read.status();
        objects = std::move(*read);
    }
    std::vector<std::string> listed;
    std::string engine;
    for (const db::SchemaObject& o : objects) {
        if (o.kind == kSetTableKind) listed.push_back(o.name);
        if (o.kind == kSetEngineKind) engine = o.name;
    }
    // Statements of another engine are not run here: only the tables and
    // their rows cross from one engine to another.
    std::string otherEngine;
    if (!engine.empty() && engine != dialect.name()) {
        otherEngine = engine;
        std::erase_if(objects, [](const db::SchemaObject& o) { return o.kind != kSetTableKind; });
    }
    if (!listed.empty()) {
        auto own = ChooseTables(*groups, listed, /*exactly=*/true);
        if (!own.ok()) {
            return Status::Corruption(job.alias + ": the set in " + set +
                                      " is not whole: " + own.status().message());
        }
        *groups = std::move(*own);
    }
    if (!job.tables.empty()) {
        auto chosen = ChooseTables(*groups, job.tables, /*exactly=*/false);
        if (!chosen.ok())
            return Status::InvalidArgument(job.alias + ": " + chosen.status().message());
        *groups = std::move(*chosen);
    }
    std::uint64_t total = 0;
    for (const TableFiles& g : *groups) total += g.bytes;
    if (groups->empty()) {
        // A set of a database without tables is complete: it restores
        // nothing, as verify calls it whole.
        if (description->files == 0 && job.tables.empty()) {
            RestoreOutcome nothing;
            nothing.sourceAlias = *source;
            return nothing;
        }
        return Status::NotFound(job.alias + ": no data files (*" + ext + ") in " + folder);
    }

    const bool bulkCopy = ext == ExtensionOf(TableFileKind::kBulkCopyText);
    Restore restore(job, observer, session, folder, bulkCopy, description->sqlbcpN);
    restore.setTotal(total);
    restore.setFileOps(ops);
    restore.setSchema(std::move(objects), job.tables.empty());
    RestoreOutcome outcome;
    outcome.sourceAlias = *source;
    for (const std::string& name : ignored) {
        outcome.warnings.push_back(name +
                                   " is not one of the set's files (its manifest does not "
                                   "list it) and was left out");
    }
    if (!otherEngine.empty()) {
        outcome.warnings.push_back("the set was read from a " + otherEngine +
                                   " database: its views, routines, triggers and other objects "
                                   "are not made here, only its tables");
    }
    if (Status s = restore.run(*groups, outcome); !s.ok()) return s;
    return outcome;
}

}  // namespace corvane::engine
