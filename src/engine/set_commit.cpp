#include "engine/set_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include "engine/backup_set.h"
#include "util/atomic_file.h"
#include "util/paths.h"
#include "util/text.h"

namespace corvane::engine {

namespace {

std::string Why() {
    return std::strerror(errno);
}

// How long an empty set folder must have been left alone before it counts
// as a killed run's leftover rather than a run's that is about to lock it.
constexpr std::time_t kLeftoverAgeSeconds = 600;

// Whether folder holds nothing but a set folder's lock file (which goes
// with its last holder); false when it cannot be listed.
bool HoldsNothingButItsLock(const std::string& folder, util::FileOps& ops) {
    std::vector<util::FolderEntry> entries;
    if (ops.listFolder(folder.c_str(), &entries) != 0) return false;
    return std::all_of(entries.begin(), entries.end(), [](const util::FolderEntry& e) {
        return !e.isDirectory && e.name == kSetLockFileName;
    });
}

// The alias whose description file the staging folder holds, if committed.
std::optional<std::string> CommittedAlias(const std::string& staging, util::FileOps& ops) {
    const std::vector<std::string> aliases = SetAliasesIn(staging, ops);
    if (aliases.size() != 1) return std::nullopt;
    return aliases.front();
}

Status Move(const std::string& from, const std::string& to, util::FileOps& ops) {
    if (ops.rename(from.c_str(), to.c_str()) == 0) return Status::Ok();
    return Status::IoError("cannot move " + from + " to " + to + ": " + Why());
}

}  // namespace

std::string StagingFolder(std::string_view setFolder) {
    return util::WithTrailingSlash(setFolder) + std::string(kStagingFolderName) + "/";
}

Result<std::string> MakeStagingFolder(std::string_view setFolder, std::string_view alias,
                                      util::FileOps& ops) {
    const std::string folder = util::WithTrailingSlash(setFolder);
    const std::string staging = StagingFolder(folder);
    if (util::IsFolder(ops, staging) && util::RemoveTree(ops, staging) != 0) {
        return Status::IoError(std::string(alias) + ": cannot remove the leftover " + staging +
                               ": " + Why());
    }
    struct stat st {};
    const mode_t mode = ops.stat(folder.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0700;
    if (ops.mkdir(staging.c_str(), 0700) != 0) {
        return Status::IoError(std::string(alias) + ": cannot create " + staging + ": " + Why());
    }
    // mkdir's mode is cut by the umask; the set folder's own is wanted.
    (void)::chmod(staging.c_str(), mode);
    return staging;
}

std::string ManifestFileName(std::string_view alias) {
    return std::string(alias) + ".manifest";
}

Result<ManifestEntry> DescribeFile(const std::string& path, util::FileOps& ops) {
    const int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT) return Status::NotFound("cannot read " + path + ": " + Why());
        return Status::IoError("cannot read " + path + ": " + Why());
    }
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                   &XXH3_freeState);
    XXH3_64bits_reset(state.get());
    ManifestEntry entry;
    const std::size_t slash = path.rfind('/');
    entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
    // As big as the file, up to 1 MiB: a buffer of 1 MiB for each of
    // thousands of small files costs a map and unmap of memory each.
    std::size_t bufferBytes = 1 << 20;
    if (struct stat st{}; ops.fstat(fd, &st) == 0 && st.st_size >= 0) {
        if (!S_ISREG(st.st_mode)) {
            ops.close(fd);
            return Status::NotFound(path + " is not a file");
        }
        bufferBytes =
            std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096, bufferBytes);
    }
    const auto buf = std::make_unique_for_overwrite<char[]>(bufferBytes);
    for (;;) {
        const ssize_t n = ops.read(fd, buf.get(), bufferBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string why = Why();
            ops.close(fd);
            return Status::IoError("cannot read " + path + ": " + why);
        }
        if (n == 0) break;
        XXH3_64bits_update(state.get(), buf.get(), static_cast<std::size_t>(n));
        entry.size += static_cast<std::uint64_t>(n);
    }
    ops.close(fd);
    entry.hash = XXH3_64bits_digest(state.get());
    return entry;
}

Status WriteManifest(std::string_view folder, std::string_view alias,
                     const std::vector<ManifestEntry>& entries, util::FileOps& ops) {
    std::string text;
    for (const ManifestEntry& e : entries) {
        if (e.name.find_first_of("\t\n\r") != std::string::npos) {
            return Status::InvalidArgument(std::string(alias) + ": the file name " + e.name +
                                           " cannot go into the manifest");
        }
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "\t%" PRIu64 "\t%016" PRIx64, e.size, e.hash);
        text += e.name + numbers;
        if (!e.table.empty()) text += "\t" + EscapeTableName(e.table);
        text += '\n';
    }
    const std::string path = util::WithTrailingSlash(folder) + ManifestFileName(alias);
    return util::WriteFileAtomically(path, text, 0600, ops);
}

Result<std::optional<std::vector<ManifestEntry>>> ReadManifest(std::string_view folder,
                                                               std::string_view alias,
                                                               util::FileOps& ops) {
    const std::string dir = util::WithTrailingSlash(folder);
    const auto name = FindSetFile(dir, ManifestFileName(alias), ops);
    if (!name) return std::optional<std::vector<ManifestEntry>>();
    auto bytes = util::ReadFileBytes(ops, dir + *name);
    if (!bytes.ok()) return bytes.status();
    std::vector<ManifestEntry> entries;
    std::size_t start = 0;
    int lineNo = 0;
    while (start < bytes->size()) {
        std::size_t end = bytes->find('\n', start);
        if (end == std::string::npos) end = bytes->size();
        const std::string line = bytes->substr(start, end - start);
        start = end + 1;
        ++lineNo;
        const std::size_t t1 = line.find('\t');
        const std::size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        ManifestEntry e;
        char* stop = nullptr;
        bool good = t2 != std::string::npos && t1 > 0;
        if (good) {
            e.name = line.substr(0, t1);
            const std::string size = line.substr(t1 + 1, t2 - t1 - 1);
            const std::size_t t3 = line.find('\t', t2 + 1);
            const std::string hash =
                line.substr(t2 + 1, t3 == std::string::npos ? t3 : t3 - t2 - 1);
            if (t3 != std::string::npos) e.table = UnescapeTableName(line.substr(t3 + 1));
            e.size = std::strtoull(size.c_str(), &stop, 10);
            good = !size.empty() && *stop == '\0';
            e.hash = std::strtoull(hash.c_str(), &stop, 16);
            good = good && hash.size() == 16 && *stop == '\0';
        }
        if (!good) {
            return Status::InvalidArgument(dir + *name + ": line " + std::to_string(lineNo) +
                                           " is not \"name, size, checksum\"");
        }
        entries.push_back(std::move(e));
    }
    return std::optional<std::vector<ManifestEntry>>(std::move(entries));
}

void CleanLeftoverSets(std::string_view backupFolder, std::string_view alias, util::FileOps& ops) {
    const std::string base = util::WithTrailingSlash(backupFolder);
    std::vector<util::FolderEntry> entries;
    if (ops.listFolder(base.c_str(), &entries) != 0) return;
    const std::string prefix = std::string(alias) + "_";
    for (const util::FolderEntry& e : entries) {
        if (!e.isDirectory || e.name.size() <= prefix.size() ||
            !util::EqualsIgnoringAsciiCase(e.name.substr(0, prefix.size()), prefix)) {
            continue;
        }
        const std::string folder = base + e.name + "/";
        if (FindSetFile(folder, DescriptionFileName(alias), ops)) continue;
        if (!util::IsFolder(ops, StagingFolder(folder))) {
            // A run killed before it staged anything leaves its folder
            // empty. One made moments ago may be a run's that has yet to
            // lock it, so only a folder untouched for a while goes.
            struct stat st {};
            if (ops.stat(folder.c_str(), &st) != 0 || !HoldsNothingButItsLock(folder, ops) ||
                std::time(nullptr) - st.st_mtime < kLeftoverAgeSeconds) {
                continue;
            }
        }
        auto lock = LockSetFolder(folder, alias, SetAccess::kWrite);
        if (!lock.ok()) continue;  // a run is working there
        if (!RecoverSetFolder(folder, ops).ok()) continue;
        if (HoldsNothingButItsLock(folder, ops)) (void)util::RemoveTree(ops, folder);
    }
}

bool HasCommittedStaging(std::string_view setFolder, util::FileOps& ops) {
    const std::string staging = StagingFolder(setFolder);
    return util::IsFolder(ops, staging) && CommittedAlias(staging, ops).has_value();
}

ShortenedNames ShortenedNamesOf(const std::vector<ManifestEntry>& entries) {
    ShortenedNames names;
    for (const ManifestEntry& e : entries) {
        if (e.table.empty()) continue;
        names.emplace(std::string(TableBaseOf(e.name)), e.table);
    }
    return names;
}

Status CommitStagedSet(std::string_view setFolder, std::string_view alias, util::FileOps& ops) {
    const std::string folder = util::WithTrailingSlash(setFolder);
    const std::string staging = StagingFolder(folder);
    const std::string description = DescriptionFileName(alias);
    const std::string manifestName = ManifestFileName(alias);
    auto fail = [&](const Status& s) {
        return Status::Error(s.code(), std::string(alias) + ": the set in " + folder +
                                           " cannot be put in place: " + s.message());
    };
    if (!util::IsFolder(ops, staging) || !FindSetFile(staging, description, ops)) {
        // The description is moved in last: with it in the set folder the
        // commit is done, and what is left of the staging folder can go.
        if (FindSetFile(folder, description, ops) && !FindSetFile(staging, manifestName, ops)) {
            (void)util::RemoveTree(ops, staging);
            return Status::Ok();
        }
        return fail(Status::Failed("the staged set is not complete"));
    }
    // The new set's list: in the staging folder until it is moved in, last
    // before the description.
    auto listed = ReadManifest(staging, alias, ops);
    if (listed.ok() && !listed->has_value()) listed = ReadManifest(folder, alias, ops);
    if (!listed.ok()) return fail(listed.status());
    if (!listed->has_value()) return fail(Status::NotFound("its manifest is missing"));
    std::set<std::string> wanted;
    for (const ManifestEntry& e : **listed) wanted.insert(e.name);

    // The old set stops looking complete before any of its files change.
    if (auto old = FindSetFile(folder, description, ops)) {
        if (ops.unlink((folder + *old).c_str()) != 0) {
            return fail(Status::IoError("cannot remove " + *old + ": " + Why()));
        }
    }
    // Files of the old set the new one does not have (a table excluded or
    // dropped since) go, so nothing reads them as part of the new set.
    if (util::IsFolder(ops, staging) && FindSetFile(staging, manifestName, ops)) {
        auto previous = ReadManifest(folder, alias, ops);
        if (previous.ok() && previous->has_value()) {
            for (const ManifestEntry& e : **previous) {
                if (wanted.contains(e.name)) continue;
                if (ops.unlink((folder + e.name).c_str()) != 0 && errno != ENOENT) {
                    return fail(Status::IoError("cannot remove " + e.name + ": " + Why()));
                }
            }
        }
    }
    // The new set's files as its manifest lists them (never as a listing
    // of the staging folder finds them, which a failing call would make
    // short): one no longer staged was moved in by an earlier try.
    for (const std::string& name : wanted) {
        if (util::IsRegularFile(ops, staging + name)) {
            if (Status s = Move(staging + name, folder + name, ops); !s.ok()) return fail(s);
        } else if (!util::IsRegularFile(ops, folder + name)) {
            return fail(Status::NotFound(name + " is missing from the staged set"));
        }
    }
    if (auto m = FindSetFile(staging, manifestName, ops)) {
        if (Status s = Move(staging + *m, folder + manifestName, ops); !s.ok()) return fail(s);
    }
    if (auto d = FindSetFile(staging, description, ops)) {
        if (Status s = Move(staging + *d, folder + description, ops); !s.ok()) return fail(s);
    }
    if (Status s = util::FlushToDisk({folder + description}, ops); !s.ok()) return fail(s);
    (void)util::RemoveTree(ops, staging);
    return Status::Ok();
}

Status RecoverSetFolder(std::string_view setFolder, util::FileOps& ops) {
    const std::string staging = StagingFolder(setFolder);
    if (!util::IsFolder(ops, staging)) return Status::Ok();
    if (auto alias = CommittedAlias(staging, ops)) return CommitStagedSet(setFolder, *alias, ops);
    if (util::RemoveTree(ops, staging) != 0) {
        return Status::IoError("cannot remove the leftover " + staging + ": " + Why());
    }
    return Status::Ok();
}

std::vector<std::pair<std::string, std::string>> CheckManifest(
    std::string_view setFolder, const std::vector<ManifestEntry>& entries, util::FileOps& ops) {
    const std::string folder = util::WithTrailingSlash(setFolder);
    std::vector<std::pair<std::string, std::string>> problems;
    for (const ManifestEntry& e : entries) {
        auto now = DescribeFile(folder + e.name, ops);
        if (!now.ok() && now.status().code() == StatusCode::kNotFound) {
            problems.emplace_back(e.name, "listed in the manifest, but missing");
        } else if (!now.ok()) {
            problems.emplace_back(e.name, now.status().message());
        } else if (now->size != e.size) {
            problems.emplace_back(
                e.name,
                std::to_string(now->size) + " bytes, the manifest lists " + std::to_string(e.size));
        } else if (now->hash != e.hash) {
            problems.emplace_back(e.name, "its bytes changed since the backup wrote it");
        }
    }
    return problems;
}

}  // namespace corvane::engine
