#include "engine/set_verify.h"

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "dataset/cds_reader.h"
#include "engine/archiver.h"
#include "engine/set_commit.h"
#include "util/paths.h"
#include "util/profile_file.h"
#include "util/text.h"

namespace corvane::engine {

namespace {

constexpr std::string_view kDescriptionSuffix = "_Info.Ini";

// What checking one data file found.
struct FileResult {
    std::string display;  // as SetProblem::file names it
    std::string base;     // the file name without extension and volume mark
    std::string table;    // the table its name gives
    bool volume = false;
    std::int64_t volumeNumber = 0;
    std::optional<std::string> headerTable;
    std::uint64_t rows = 0;
};

// The reader's message without the path it was read from, which for an
// archive member is a temporary folder that is gone by the time anyone reads
// the message.
std::string ReaderMessage(const std::string& message, const std::string& path) {
    const std::string lead = path + ": ";
    if (message.starts_with(lead)) return message.substr(lead.size());
    std::string out = message;
    for (std::size_t at = out.find(path); at != std::string::npos;
         at = out.find(path, at + std::string_view("the file").size())) {
        out.replace(at, path.size(), "the file");
    }
    return out;
}

std::string WithoutExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

class Checker {
public:
    Checker(SetCheck& check, bool serverMode, util::FileOps& ops)
        : check_(check), serverMode_(serverMode), ops_(ops) {}

    // Checks the data files of folder; their names get suffix appended. An
    // error when the folder cannot be listed.
    // Only the files of the set's manifest count in the set folder itself.
    void onlyListed(const std::vector<ManifestEntry>& entries) {
        listed_.emplace();
        for (const ManifestEntry& e : entries) listed_->insert(e.name);
        shortened_ = ShortenedNamesOf(entries);
    }
    // The files of the set folder (suffix "") that count: all of them, or
    // the listed ones, the others noted as ignored.
    std::vector<std::string> counted(const std::vector<std::string>& names,
                                     const std::string& suffix) {
        if (!listed_ || !suffix.empty()) return names;
        std::vector<std::string> out;
        for (const std::string& n : names) {
            if (listed_->contains(n)) {
                out.push_back(n);
            } else {
                check_.ignored.push_back(n);
            }
        }
        return out;
    }

    Status checkFolder(const std::string& folder, const std::string& suffix) {
        auto datasets = ListSetFilesOrError(folder, ExtensionOf(TableFileKind::kDataset), ops_);
        if (!datasets.ok()) return datasets.status();
        for (const std::string& name : counted(*datasets, suffix)) {
            checkDataset(folder, name, name + suffix);
        }
        if (!serverMode_) return Status::Ok();
        for (TableFileKind kind : {TableFileKind::kServerExport, TableFileKind::kBulkCopyText}) {
            auto names = ListSetFilesOrError(folder, ExtensionOf(kind), ops_);
            if (!names.ok()) return names.status();
            for (const std::string& name : counted(*names, suffix)) {
                // Only .cds files have volumes; any other name is the table's whole base.
                FileResult r;
                r.display = name + suffix;
                r.base = WithoutExtension(name);
                auto mapped = shortened_.find(r.base);
                r.table = mapped != shortened_.end() ? mapped->second : UnescapeTableName(r.base);
                if (r.base.empty()) {
                    problem(r.display, "the name gives no table");
                    continue;
                }
                files_.push_back(std::move(r));
            }
        }
        return Status::Ok();
    }

    void problem(std::string file, std::string what) {
        check_.problems.push_back({std::move(file), std::move(what)});
    }

    // Groups the checked files into tables, once every file is checked.
    void finish() {
        std::map<std::string, std::size_t> byTable;
        std::vector<std::string> bases;
        for (const FileResult& f : files_) {
            if (f.volume || byTable.contains(f.table)) continue;
            byTable.emplace(f.table, check_.tableRows.size());
            bases.push_back(f.base);
            SetTable t;
            t.table = f.headerTable.value_or(f.table);
            t.file = f.display;
            t.rows = f.rows;
            check_.tableRows.push_back(std::move(t));
            owners_.push_back(&f);
        }
        std::vector<std::set<std::int64_t>> volumes(check_.tableRows.size());
        for (const FileResult& f : files_) {
            if (!f.volume) continue;
            const std::optional<std::size_t> owner = ownerOf(byTable, f.table);
            if (!owner) {
                problem(f.display, "a volume of table \"" + f.table + "\", whose own file " +
                                       f.base + std::string(ExtensionOf(TableFileKind::kDataset)) +
                                       " is missing");
                continue;
            }
            const FileResult& own = *owners_[*owner];
            if (f.headerTable && own.headerTable && *f.headerTable != *own.headerTable) {
                problem(f.display, "holds table \"" + *f.headerTable + "\", but " + own.display +
                                       " holds table \"" + *own.headerTable + "\"");
            }
            // A copy of the same volume (in the folder and in an archive) counts once.
            if (!volumes[*owner].insert(f.volumeNumber).second) continue;
            SetTable& t = check_.tableRows[*owner];
            ++t.volumes;
            t.rows += f.rows;
        }
        // Volumes are written from 1 on; a gap is a lost part of the table.
        // A gap is one problem however wide, since the numbers come from
        // file names anyone may have written.
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            if (volumes[i].empty()) continue;
            const std::int64_t last = *volumes[i].rbegin();
            std::int64_t previous = 0;
            for (std::int64_t n : volumes[i]) {
                if (n > previous + 1) {
                    std::string files = VolumeFileName(bases[i], previous + 1);
                    if (n > previous + 2) files += " to " + VolumeFileName(bases[i], n - 1);
                    problem(files, "missing: table \"" + check_.tableRows[i].table +
                                       "\" has volumes up to " + std::to_string(last));
                }
                previous = std::max(previous, n);
            }
        }
        check_.tables = static_cast<int>(check_.tableRows.size());
        for (const SetTable& t : check_.tableRows) check_.rows += t.rows;
    }

private:
    void checkDataset(const std::string& folder, const std::string& name,
                      const std::string& display) {
        const std::optional<TableFileName> parsed = ParseTableFileName(name, &shortened_);
        if (!parsed) {
            problem(display, "the name gives no table");
            return;
        }
        FileResult r;
        r.display = display;
        r.table = parsed->table;
        r.volume = parsed->volume;
        r.volumeNumber = parsed->volumeNumber;
        r.base = std::string(TableBaseOf(name));

        const std::string path = folder + name;
        auto info = dataset::VerifyCdsFile(path, ops_);
        if (info.ok()) {
            r.headerTable = info->tableName;
            r.rows = info->rows;
        } else {
            problem(display, ReaderMessage(info.status().message(), path));
            // A damaged block leaves the header readable, and with it the
            // table name a volume is matched by.
            if (auto header = dataset::ReadCdsHeader(path, ops_); header.ok()) {
                r.headerTable = header->tableName;
            }
        }
        files_.push_back(std::move(r));
    }

    // The table a volume of table belongs to: the exact name, else one that
    // differs only in ASCII letter case, as names in a set are matched.
    static std::optional<std::size_t> ownerOf(const std::map<std::string, std::size_t>& byTable,
                                              const std::string& table) {
        if (auto it = byTable.find(table); it != byTable.end()) return it->second;
        for (const auto& [name, index] : byTable) {
            if (util::EqualsIgnoringAsciiCase(name, table)) return index;
        }
        return std::nullopt;
    }

    SetCheck& check_;
    bool serverMode_;
    util::FileOps& ops_;
    std::vector<FileResult> files_;
    std::vector<const FileResult*> owners_;        // the own file of each table of check_.tableRows
    std::optional<std::set<std::string>> listed_;  // the manifest's files, when the set has one
    ShortenedNames shortened_;                     // the manifest's shortened names
};

// The alias of the one description file in folder. A file counts when its
// section is named after the alias its name gives.
Result<std::string> FindSetAlias(const std::string& folder, util::FileOps& ops) {
    std::vector<std::string> aliases;
    std::optional<Status> unreadable;
    auto descriptions = ListSetFilesOrError(folder, kDescriptionSuffix, ops);
    if (!descriptions.ok()) return descriptions.status();
    for (const std::string& name : *descriptions) {
        const std::string fromName = name.substr(0, name.size() - kDescriptionSuffix.size());
        if (!CheckSetAlias(fromName).ok()) continue;
        auto ini = util::ProfileFile::Load(folder + name, ops);
        if (!ini.ok()) {
            unreadable = Status::Error(ini.status().code(), "alias " + fromName +
                                                                ": cannot read the description "
                                                                "file: " +
                                                                ini.status().message());
            continue;
        }
        for (const std::string& section : ini->sections()) {
            if (util::EqualsIgnoringAsciiCase(section, fromName)) {
                aliases.push_back(section);
                break;
            }
        }
    }
    if (aliases.size() == 1) return aliases.front();
    if (aliases.empty()) {
        if (unreadable) return *unreadable;
        return Status::NotFound("no backup set in " + folder);
    }
    std::string names;
    for (const std::string& a : aliases) names += (names.empty() ? "" : ", ") + a;
    return Status::InvalidArgument(folder + " holds the sets of several aliases (" + names +
                                   "): their table files cannot be told apart");
}

// A folder the check made, removed with everything in it when the check ends.
class OwnFolder {
public:
    explicit OwnFolder(util::FileOps& ops) : ops_(ops) {}
    ~OwnFolder() {
        if (!path_.empty()) (void)util::RemoveTree(ops_, path_);
    }
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
    int make(const std::string& prefix) { return util::MakeUniqueFolder(ops_, prefix, &path_); }
    const std::string& path() const { return path_; }

private:
    util::FileOps& ops_;
    std::string path_;
};

}  // namespace

Result<SetCheck> VerifySet(const std::string& setFolder, const std::string& archiverPath,
                           util::FileOps& ops) {
    const std::string folder = util::WithTrailingSlash(setFolder);
    if (folder.empty() || !util::IsFolder(ops, folder)) {
        return Status::NotFound("no backup set in " + setFolder + ": no such folder");
    }
    auto reading = LockSetForReading(folder, "");
    if (!reading.ok()) return reading.status();
    auto alias = FindSetAlias(folder, ops);
    if (!alias.ok()) return alias.status();
    auto description = ReadSetDescription(folder, *alias, ops);
    if (!description.ok()) return description.status();

    SetCheck check;
    check.alias = *alias;
    check.description = *description;
    Checker checker(check, description->compress, ops);
    auto failed = [&alias](const Status& s) {
        return Status::Error(s.code(), "alias " + *alias + ": " + s.message());
    };
    // A set with a manifest is exactly its listed files, each as written.
    auto manifest = ReadManifest(folder, *alias, ops);
    if (!manifest.ok()) return failed(manifest.status());
    if (manifest->has_value()) checker.onlyListed(**manifest);
    if (Status s = checker.checkFolder(folder, ""); !s.ok()) return failed(s);

    const std::string ownArchive = *alias + std::string(ExtensionOf(TableFileKind::kTableArchive));
    if (description->comp1 && !FindSetFile(folder, ownArchive, ops)) {
        checker.problem(ownArchive, "missing: COMP1 says the set is packed into it");
    }
    auto listed = ListSetFilesOrError(folder, ExtensionOf(TableFileKind::kTableArchive), ops);
    if (!listed.ok()) return failed(listed.status());
    const std::vector<std::string> archives = checker.counted(*listed, "");
    if (!archives.empty()) {
        OwnFolder temp(ops);
        // QDir::tempPath() only names the folder (TMPDIR); it opens nothing.
        if (temp.make(QDir::tempPath().toStdString() + "/corvane-verify-") != 0) {
            return Status::IoError("alias " + *alias +
                                   ": cannot make a temporary folder to unpack the set's "
                                   "archives: " +
                                   std::strerror(errno));
        }
        const std::string archiver = archiverPath.empty() ? DefaultArchiverPath() : archiverPath;
        // One archive at a time, so the temporary folder never holds more
        // than one archive's files.
        for (std::size_t i = 0; i < archives.size(); ++i) {
            const std::string unpacked = temp.path() + "/" + std::to_string(i) + "/";
            if (Status s = UnpackArchive(archiver, folder + archives[i], unpacked, ops); !s.ok()) {
                checker.problem(archives[i], s.message());
            } else if (Status listing = checker.checkFolder(unpacked, " in " + archives[i]);
                       !listing.ok()) {
                checker.problem(archives[i], ReaderMessage(listing.message(), unpacked));
            }
            (void)util::RemoveTree(ops, temp.path() + "/" + std::to_string(i));
        }
    }

    checker.finish();
    if (manifest->has_value()) {
        // A file whose reader already named what is wrong needs no second word.
        for (auto& [file, what] : CheckManifest(folder, **manifest, ops)) {
            const bool named = std::any_of(check.problems.begin(), check.problems.end(),
                                           [&](const SetProblem& p) { return p.file == file; });
            if (!named) checker.problem(file, what);
        }
    }
    // With a manifest the set holds exactly its tables; without one, files
    // of other runs may share the folder.
    if (check.tables < description->files ||
        (manifest->has_value() && check.tables != description->files)) {
        checker.problem(DescriptionFileName(*alias),
                        "FILES says " + std::to_string(description->files) +
                            " tables, the set holds " + std::to_string(check.tables));
    }
    return check;
}

}  // namespace corvane::engine
