#pragma once

// Staged writing of a backup set, so that a run that fails or is killed at
// any moment never costs the set the folder held before. A backup writes
// every file into the staging folder inside the set folder, then, when all
// are whole and on disk, the manifest (<alias>.manifest: every file's name,
// size and checksum) and last the description file, also into the staging
// folder: from that moment the new set is committed. Committing then moves
// the files into the set folder, replacing the old set's, drops the old
// set's files the new one does not list, and moves the description last.
// Whoever next takes the set folder's lock finishes a commit a killed run
// left half-done (RecoverSetFolder), so at every moment the folder reads as
// the old set or as the new one; a staging folder that was never committed
// is a failed run's and is removed.
//
// The manifest also lets verify and the restore use exactly the set's own
// files and notice any that are missing or changed (CheckManifest).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backup_set.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::engine {

inline constexpr std::string_view kStagingFolderName = ".corvane-staging";

// setFolder + kStagingFolderName + "/".
std::string StagingFolder(std::string_view setFolder);

// An empty staging folder in setFolder, with the set folder's permissions
// (a database server that may write into the set folder may write into it
// too); a leftover of an earlier run is removed first. Errors name the
// alias.
Result<std::string> MakeStagingFolder(std::string_view setFolder, std::string_view alias,
                                      util::FileOps& ops = util::FileOps::System());

// One file of a set as the manifest lists it.
struct ManifestEntry {
    std::string name;        // in the set folder
    std::uint64_t size = 0;  // bytes
    std::uint64_t hash = 0;  // XXH3-64 of its bytes
    // The table of a data file whose name was shortened for its length
    // (backup_set.h); empty for every other file, whose name says its table.
    std::string table;
};

// "<alias>.manifest".
std::string ManifestFileName(std::string_view alias);

// The entry of the file at path (its name without the folder): its size
// and the checksum of its bytes, read through ops. NotFound when there is
// no file at path (nothing, or a folder).
Result<ManifestEntry> DescribeFile(const std::string& path,
                                   util::FileOps& ops = util::FileOps::System());

// Writes folder's manifest of alias: one line per entry, "name<TAB>size<TAB>
// hash" (hash as 16 hex digits), atomically, and "<TAB>table" (escaped as a
// file-name base is, so it holds no tab or newline) for an entry with a
// table. Names hold no tab or newline (set file names never do;
// InvalidArgument otherwise).
Status WriteManifest(std::string_view folder, std::string_view alias,
                     const std::vector<ManifestEntry>& entries,
                     util::FileOps& ops = util::FileOps::System());

// The manifest of alias in folder; nullopt when the folder has none (a set
// written before manifests). A line that does not read is InvalidArgument
// naming the file and the line.
Result<std::optional<std::vector<ManifestEntry>>> ReadManifest(
    std::string_view folder, std::string_view alias, util::FileOps& ops = util::FileOps::System());

// The tables of the manifest's shortened file names, by base (the name
// without extension and volume mark), for ParseTableFileName.
ShortenedNames ShortenedNamesOf(const std::vector<ManifestEntry>& entries);

// Commits the staged set of alias (its description file already in the
// staging folder), as described at the top. Every step can be repeated, so
// a commit cut short is finished by running it again.
Status CommitStagedSet(std::string_view setFolder, std::string_view alias,
                       util::FileOps& ops = util::FileOps::System());

// Brings setFolder back to one whole set, for a caller holding its write
// lock: a committed staging folder is committed (finishing a killed run's
// commit), an uncommitted one is removed. Nothing to do: OK.
Status RecoverSetFolder(std::string_view setFolder, util::FileOps& ops = util::FileOps::System());

// The leftovers of killed runs of alias among the set folders in
// backupFolder (AUTODIR): each folder named "<alias>_..." that holds a
// staging folder but no description file, and that no run holds, is
// recovered: a committed set is put in place, the rest removed, and the
// folder itself when nothing else is in it. A folder that holds nothing
// (but a lock file) goes too once it has been left alone for ten minutes. Best effort: what cannot
// be cleaned stays, and retention never counts it as a set.
void CleanLeftoverSets(std::string_view backupFolder, std::string_view alias,
                       util::FileOps& ops = util::FileOps::System());

// Whether setFolder holds a staging folder that is committed (a commit a
// killed run left half-done).
bool HasCommittedStaging(std::string_view setFolder, util::FileOps& ops = util::FileOps::System());

// What the manifest says is wrong with the set's files: each listed file
// that is missing, of another size or whose bytes changed, as (file name,
// what is wrong). Empty when every listed file is as it was written.
std::vector<std::pair<std::string, std::string>> CheckManifest(
    std::string_view setFolder, const std::vector<ManifestEntry>& entries,
    util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::engine
