/*
 * Works out how long a backup set is kept and deletes an alias's expired sets. RetentionDays turns
 * a retention text into a day count, and ExpiryDate adds that count to the date the set was
 * written. DeleteExpiredSets scans the backup folder's visible sub-folders for complete sets of
 * the alias and job type, reading each set's description. It never deletes the newest set or a
 * folder shared with another alias's description. Each expired set is deleted under a write lock,
 * description file first, and problems are collected as errors while the other sets go on.
 */
#include "engine/retention.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/backup_set.h"
#include "util/paths.h"
#include "util/text.h"

namespace corvane::engine {
namespace {

// More days than lie between any date and 9999-12-31; keeps the arithmetic
// in range whatever number a retention text holds.
constexpr double kMaxDays = 4'000'000.0;

constexpr std::string_view kDescriptionSuffix = "_Info.Ini";

struct CompleteSet {
    std::string folder;  // full path, no trailing "/"
    std::string descriptionPath;
    SetDescription description;
    // Stays {0, 0} when the description file cannot be stat'ed, so such a set loses every tie on
    // date in NewerThan.
    std::pair<time_t, long> written{0, 0};  // of the description file: seconds, nanoseconds
    bool shared = false;                    // also holds another alias's description file
};

// Orders by the description's date, with an invalid date counted as Julian day -1 so it is older
// than any valid one. Equal dates fall back to the description file's modification time, compared
// as seconds and then nanoseconds.
bool NewerThan(const CompleteSet& a, const CompleteSet& b) {
    const qint64 da = a.description.date.isValid() ? a.description.date.toJulianDay() : -1;
    const qint64 db = b.description.date.isValid() ? b.description.date.toJulianDay() : -1;
    if (da != db) return da > db;
    return a.written > b.written;
}

// Whether folder holds a description file other than ownName; -1 with errno
// when it cannot be listed.
int HoldsOtherDescription(util::FileOps& ops, const std::string& folder, std::string_view ownName) {
    std::vector<util::FolderEntry> entries;
    if (ops.listFolder(folder.c_str(), &entries) != 0) return -1;
    for (const util::FolderEntry& e : entries) {
        const std::string& name = e.name;
        // A name no longer than the suffix, such as "_Info.Ini" alone, names no alias and is
        // skipped.
        if (name.size() <= kDescriptionSuffix.size()) continue;
        const std::string_view tail =
            std::string_view(name).substr(name.size() - kDescriptionSuffix.size());
        if (!util::EqualsIgnoringAsciiCase(tail, kDescriptionSuffix)) continue;
        // Compares against the file name FindSetFile actually found, ignoring case, so only a
        // second description file counts as sharing.
        if (!util::EqualsIgnoringAsciiCase(name, ownName)) return 1;
    }
    return 0;
}

}  // namespace

std::optional<int> RetentionDays(std::string_view text, std::string_view yearUnit) {
    // Every character other than a digit, '-' or '.' is dropped, so digits spread over the text
    // join up: "1 day 2" becomes "12". "30 days" gives 30.
    std::string kept;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') kept += c;
    }
    double number = 0;
    const char* first = kept.data();
    const char* last = kept.data() + kept.size();
    const auto [end, error] = std::from_chars(first, last, number, std::chars_format::fixed);
    // Anything that does not parse as one whole number counts as 0. "3-4" parses only "3", and
    // since the end falls short of the text, it becomes 0, which means no retention.
    if (kept.empty() || error != std::errc() || end != last) number = 0;
    // Clamped before the year factor so the product stays finite; "1.9" truncates to 1.
    number = std::trunc(std::clamp(number, -kMaxDays, kMaxDays));
    // The unit is searched in the original text. With "2 years" and yearUnit "year", 2 becomes
    // 730.
    if (!yearUnit.empty() && text.find(yearUnit) != std::string_view::npos) number *= 365;
    number = std::min(number, kMaxDays);
    // Zero, negative or unreadable retention gives nullopt, which ExpiryDate turns into
    // NeverExpires().
    if (number <= 0) return std::nullopt;
    return static_cast<int>(number);
}

QDate ExpiryDate(const QDateTime& written, std::string_view retentionText,
                 std::string_view yearUnit) {
    const std::optional<int> days = RetentionDays(retentionText, yearUnit);
    if (!days) return NeverExpires();
    const QDate expiry = written.date().addDays(*days);
    // Caps the expiry date at NeverExpires(), and a date that falls out of QDate's range is
    // treated the same way.
    if (!expiry.isValid() || expiry > NeverExpires()) return NeverExpires();
    return expiry;
}

ExpiredSetsOutcome DeleteExpiredSets(std::string_view backupFolder, std::string_view alias,
                                     std::string_view jobType, const jobs::Clock& clock,
                                     const i18n::TMemos& messages,
                                     const std::function<void(const std::string&)>& log,
                                     util::FileOps& ops) {
    ExpiredSetsOutcome outcome;
    if (Status s = CheckSetAlias(alias); !s.ok()) {
        outcome.errors.push_back(std::move(s));
        return outcome;
    }
    // An empty backup folder means there is nothing to scan, and that is not reported as an error.
    if (backupFolder.empty()) return outcome;
    const std::string base = util::WithTrailingSlash(backupFolder);
    const std::string ownName = DescriptionFileName(alias);

    // Real, visible sub-folders only: a link could lead the deletion out of
    // the backup folder.
    std::vector<std::string> folders;
    std::vector<util::FolderEntry> entries;
    // What could be listed is used: a folder that cannot be read holds no
    // set this run can see.
    (void)ops.listFolder(base.c_str(), &entries);
    for (const util::FolderEntry& e : entries) {
        if (e.name.empty() || e.name.front() == '.' || !e.isDirectory) continue;
        folders.push_back(base + e.name);
    }
    // Sorting makes the processing order, and so the order of errors and deletions, independent of
    // the listing order.
    std::sort(folders.begin(), folders.end());

    std::vector<CompleteSet> sets;
    for (const std::string& folder : folders) {
        const std::optional<std::string> found = FindSetFile(folder, ownName, ops);
        if (!found) continue;  // no complete set of this alias
        Result<SetDescription> description = ReadSetDescription(folder, alias, ops);
        if (!description.ok()) {
            outcome.errors.push_back(description.status());
            continue;
        }
        // Only sets of the same job type compete for newest and are candidates for deletion.
        if (description->types != jobType) continue;
        CompleteSet set;
        set.folder = folder;
        set.descriptionPath = folder + "/" + *found;
        set.description = std::move(description).value();
        struct stat st {};
        if (ops.stat(set.descriptionPath.c_str(), &st) == 0) {
            set.written = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        }
        const int shared = HoldsOtherDescription(ops, folder, *found);
        if (shared < 0) {
            outcome.errors.push_back(Status::IoError("alias " + std::string(alias) +
                                                     ": cannot read the set folder " + folder +
                                                     ": " + std::strerror(errno)));
            continue;
        }
        set.shared = shared == 1;
        sets.push_back(std::move(set));
    }
    if (sets.empty()) return outcome;

    // Uses NewerThan(b, a) as the "less than" test, so max_element yields the newest set. On a
    // full tie it yields the first of the tied sets in folder order.
    const auto newest = std::max_element(
        sets.begin(), sets.end(),
        [](const CompleteSet& a, const CompleteSet& b) { return NewerThan(b, a); });
    const QDate today = clock.now().date();
    const std::string deleteText = messages.ValueOf("S_DeleteVoid");
    for (auto it = sets.begin(); it != sets.end(); ++it) {
        const QDate voidDate = it->description.voidDate;
        // A set is kept through its void date itself and only goes once today is strictly later.
        if (it == newest || it->shared || !voidDate.isValid() || !(today > voidDate)) continue;
        // Never from under a restore or verify reading the set: a busy set
        // waits for a later run.
        auto lock = LockSetFolder(it->folder, alias, SetAccess::kWrite);
        if (!lock.ok() && lock.status().code() == StatusCode::kFailed) {
            outcome.errors.push_back(Status::Failed(
                "expired set " + it->folder + " is not deleted now: " + lock.status().message()));
            continue;
        }
        if (log) log(deleteText + " " + it->folder);
        // The description file goes first, with an already missing one accepted. A folder whose
        // tree removal stops halfway then no longer holds this alias's description file.
        const bool removed = (ops.unlink(it->descriptionPath.c_str()) == 0 || errno == ENOENT) &&
                             util::RemoveTree(ops, it->folder) == 0;
        if (!removed) {
            outcome.errors.push_back(Status::IoError("alias " + std::string(alias) +
                                                     ": cannot delete expired set " + it->folder +
                                                     ": " + std::strerror(errno)));
            continue;
        }
        outcome.deleted.push_back(it->folder);
    }
    return outcome;
}

}  // namespace corvane::engine
