#include "engine/retention.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "engine/backup_set.h"
#include "util/paths.h"
#include "util/text.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;

// More days than lie between any date and 9999-12-31; keeps the arithmetic
// in range whatever number a retention text holds.
constexpr double kMaxDays = 4'000'000.0;

constexpr std::string_view kDescriptionSuffix = "_Info.Ini";

struct CompleteSet {
    std::string folder;  // full path, no trailing "/"
    std::string descriptionPath;
    SetDescription description;
    fs::file_time_type written;
    bool shared = false;  // also holds another alias's description file
};

bool NewerThan(const CompleteSet& a, const CompleteSet& b) {
    const qint64 da = a.description.date.isValid() ? a.description.date.toJulianDay() : -1;
    const qint64 db = b.description.date.isValid() ? b.description.date.toJulianDay() : -1;
    if (da != db) return da > db;
    return a.written > b.written;
}

bool HoldsOtherDescription(const std::string& folder, std::string_view ownName) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= kDescriptionSuffix.size()) continue;
        const std::string_view tail =
            std::string_view(name).substr(name.size() - kDescriptionSuffix.size());
        if (!util::EqualsIgnoringAsciiCase(tail, kDescriptionSuffix)) continue;
        if (!util::EqualsIgnoringAsciiCase(name, ownName)) return true;
    }
    return false;
}

}  // namespace

std::optional<int> RetentionDays(std::string_view text, std::string_view yearUnit) {
    std::string kept;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') kept += c;
    }
    double number = 0;
    const char* first = kept.data();
    const char* last = kept.data() + kept.size();
    const auto [end, error] = std::from_chars(first, last, number, std::chars_format::fixed);
    if (kept.empty() || error != std::errc() || end != last) number = 0;
    number = std::trunc(std::clamp(number, -kMaxDays, kMaxDays));
    if (!yearUnit.empty() && text.find(yearUnit) != std::string_view::npos) number *= 365;
    number = std::min(number, kMaxDays);
    if (number <= 0) return std::nullopt;
    return static_cast<int>(number);
}

QDate ExpiryDate(const QDateTime& written, std::string_view retentionText,
                 std::string_view yearUnit) {
    const std::optional<int> days = RetentionDays(retentionText, yearUnit);
    if (!days) return NeverExpires();
    const QDate expiry = written.date().addDays(*days);
    if (!expiry.isValid() || expiry > NeverExpires()) return NeverExpires();
    return expiry;
}

ExpiredSetsOutcome DeleteExpiredSets(std::string_view backupFolder, std::string_view alias,
                                     std::string_view jobType, const jobs::Clock& clock,
                                     const i18n::TMemos& messages,
                                     const std::function<void(const std::string&)>& log) {
    ExpiredSetsOutcome outcome;
    if (Status s = CheckSetAlias(alias); !s.ok()) {
        outcome.errors.push_back(std::move(s));
        return outcome;
    }
    if (backupFolder.empty()) return outcome;
    const std::string base = util::WithTrailingSlash(backupFolder);
    const std::string ownName = DescriptionFileName(alias);

    // Real, visible sub-folders only: a link could lead the deletion out of
    // the backup folder.
    std::vector<std::string> folders;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code typeError;
        if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
        folders.push_back(base + name);
    }
    std::sort(folders.begin(), folders.end());

    std::vector<CompleteSet> sets;
    for (const std::string& folder : folders) {
        const std::optional<std::string> found = FindSetFile(folder, ownName);
        if (!found) continue;  // no complete set of this alias
        Result<SetDescription> description = ReadSetDescription(folder, alias);
        if (!description.ok()) {
            outcome.errors.push_back(description.status());
            continue;
        }
        if (description->types != jobType) continue;
        CompleteSet set;
        set.folder = folder;
        set.descriptionPath = folder + "/" + *found;
        set.description = std::move(description).value();
        std::error_code timeError;
        set.written = fs::last_write_time(set.descriptionPath, timeError);
        set.shared = HoldsOtherDescription(folder, *found);
        sets.push_back(std::move(set));
    }
    if (sets.empty()) return outcome;

    const auto newest = std::max_element(
        sets.begin(), sets.end(),
        [](const CompleteSet& a, const CompleteSet& b) { return NewerThan(b, a); });
    const QDate today = clock.now().date();
    const std::string deleteText = messages.ValueOf("S_DeleteVoid");
    for (auto it = sets.begin(); it != sets.end(); ++it) {
        const QDate voidDate = it->description.voidDate;
        if (it == newest || it->shared || !voidDate.isValid() || !(today > voidDate)) continue;
        if (log) log(deleteText + " " + it->folder);
        std::error_code removeError;
        fs::remove(it->descriptionPath, removeError);
        if (!removeError) fs::remove_all(it->folder, removeError);
        if (removeError) {
            outcome.errors.push_back(Status::IoError("alias " + std::string(alias) +
                                                     ": cannot delete expired set " + it->folder +
                                                     ": " + removeError.message()));
            continue;
        }
        outcome.deleted.push_back(it->folder);
    }
    return outcome;
}

}  // namespace corvane::engine
