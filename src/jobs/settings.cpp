/*
 * Loads and stores the SYSTEM section of Corvane.ini through util::ProfileFile, filling each
 * Settings field from its key or a default and writing fields back. Both load() and update() read
 * the file afresh on every call, so keys this object does not write keep whatever is on disk. An
 * empty bulk-copy path falls back to a search through the tool locations held in ToolSearch. The
 * keys used for the two tool paths are whatever setPathCaptions last set, so it must be called
 * before the load() or save() that should use them.
 */
#include "jobs/settings.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include "util/paths.h"
#include "util/profile_file.h"

namespace corvane::jobs {

namespace {

// Key names inside kSection. The two tool paths have no constant here because they are stored
// under the captions held in archiverKey_ and bulkCopyKey_.
constexpr std::string_view kLanguage = "Language";
constexpr std::string_view kAutoHide = "AutoHide";
constexpr std::string_view kAutoUpdate = "AutoUpdate";
constexpr std::string_view kFirstRun = "FirstRun";
constexpr std::string_view kRecVoid = "RecVoid";
constexpr std::string_view kRecNo = "RECNO";
constexpr std::string_view kCompressLevel = "CompressLevel";
constexpr std::string_view kAlertProgram = "AlertProgram";
constexpr std::string_view kJobs = "Jobs";
constexpr std::string_view kArchiverName = "corvane-rar";
constexpr std::string_view kFreeTdsBcp = "freebcp";

// access checks execute permission for the real user. A folder or a missing file gives false, and
// the filesystem error stays in ec instead of being thrown.
bool IsExecutableFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The first folder of a PATH-style list that holds an executable `name`.
std::string FindOnSearchPath(std::string_view searchPath, std::string_view name) {
    // from may reach size(), so a trailing colon still yields a last, empty entry: "/usr/bin:"
    // gives "/usr/bin" then "". An empty list gives one empty entry, so the result is empty.
    std::size_t from = 0;
    while (from <= searchPath.size()) {
        std::size_t colon = searchPath.find(':', from);
        if (colon == std::string_view::npos) colon = searchPath.size();
        const std::string_view folder = searchPath.substr(from, colon - from);
        // An empty entry would mean the current folder; a tool is never taken from there.
        if (!folder.empty()) {
            const std::string candidate = util::WithTrailingSlash(folder) + std::string(name);
            if (IsExecutableFile(candidate)) return candidate;
        }
        // colon is at most size(), so from ends at size()+1 and the loop stops after the last
        // entry.
        from = colon + 1;
    }
    return {};
}

// A whole decimal integer, or nothing.
std::optional<long long> ParseInteger(std::string_view text) {
    // A leading "+" is dropped because from_chars accepts only "-". An empty text, trailing
    // characters as in "12x", or no digits all give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || end != text.data() + text.size()) return std::nullopt;
    // A number too large for long long saturates instead of failing: "99999999999999999999" gives
    // the maximum, so later clamps land on their upper bound.
    if (ec == std::errc::result_out_of_range) {
        return text.front() == '-' ? std::numeric_limits<long long>::min()
                                   : std::numeric_limits<long long>::max();
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace

ToolSearch ToolSearch::System() {
    // An unset PATH gives an empty list, so only the bcp files can supply the bulk-copy tool.
    const char* path = std::getenv("PATH");
    return ToolSearch{util::ExeDirectory(),
                      path ? path : "",
                      {"/opt/mssql-tools/bin/bcp", "/opt/mssql-tools18/bin/bcp"}};
}

// Examples: "abc" gives kMinKeepDays (1), "400" gives 365, "-5" gives 1 and "+30" gives 30.
int KeepDaysFromText(std::string_view text) {
    const std::optional<long long> n = ParseInteger(text);
    if (!n) return Settings::kMinKeepDays;
    return static_cast<int>(
        std::clamp<long long>(*n, Settings::kMinKeepDays, Settings::kMaxKeepDays));
}

Settings::Settings(const std::string& dataFolder, ToolSearch search)
    : path_(util::WithTrailingSlash(dataFolder) + std::string(kFileName)),
      search_(std::move(search)),
      archiverKey_(kArchiverCaption),
      bulkCopyKey_(kBulkCopyCaption) {
    // The archiver default is set here so it is valid before load(); load() computes the same
    // default again when the key is absent.
    archiverPath = util::WithTrailingSlash(search_.exeDirectory) + std::string(kArchiverName);
}

// Only changes which keys later load() and update() calls use. The file is not touched, and
// nothing here removes a value stored under the old caption.
void Settings::setPathCaptions(std::string archiverCaption, std::string bulkCopyCaption) {
    archiverKey_ = std::move(archiverCaption);
    bulkCopyKey_ = std::move(bulkCopyCaption);
}

Status Settings::load() {
    Result<util::ProfileFile> read = util::ProfileFile::Load(path_);
    Status status;
    util::ProfileFile file;
    // A missing file is not an error: file stays empty and every key takes its default. Any other
    // read error is returned, but only after the defaults are applied.
    if (read.ok()) {
        file = std::move(read.value());
    } else if (read.status().code() != StatusCode::kNotFound) {
        status = read.status();
    }

    language = file.valueOr(kSection, kLanguage, "");
    autoHide = file.valueOr(kSection, kAutoHide, "1") == "1";
    autoUpdate = file.valueOr(kSection, kAutoUpdate, "1") == "1";
    archiverPath =
        file.valueOr(kSection, archiverKey_,
                     util::WithTrailingSlash(search_.exeDirectory) + std::string(kArchiverName));
    bulkCopyPath = file.valueOr(kSection, bulkCopyKey_, "");
    // Each bcp file that is executable overwrites the earlier choice. With both /opt paths
    // present, the mssql-tools18 one is taken over freebcp.
    if (bulkCopyPath.empty()) {
        bulkCopyPath = FindOnSearchPath(search_.searchPath, kFreeTdsBcp);
        for (const std::string& candidate : search_.bcpFiles) {
            if (IsExecutableFile(candidate)) bulkCopyPath = candidate;
        }
    }
    firstRunDone = file.valueOr(kSection, kFirstRun, "0") == "1";
    const std::optional<std::string> recVoid = file.value(kSection, kRecVoid);
    // An absent RecVoid gives 30, while a present but unusable one goes through KeepDaysFromText
    // and gives 1.
    keepDays = recVoid ? KeepDaysFromText(*recVoid) : kDefaultKeepDays;
    const std::optional<long long> row = ParseInteger(file.valueOr(kSection, kRecNo, "1"));
    // A RECNO below 1 or beyond int, such as "0" or "3000000000", falls back to 1 instead of being
    // clamped.
    currentRow =
        row && *row >= 1 && *row <= std::numeric_limits<int>::max() ? static_cast<int>(*row) : 1;
    const std::optional<long long> level = ParseInteger(file.valueOr(kSection, kCompressLevel, ""));
    compressLevel = level ? static_cast<int>(std::clamp<long long>(*level, dataset::kNoCompression,
                                                                   dataset::kMaxCompressLevel))
                          : dataset::kDefaultCompressLevel;
    const std::optional<long long> readers = ParseInteger(file.valueOr(kSection, kJobs, ""));
    // Values are clamped, not rejected: "100" gives kMaxJobs (64) and "-3" gives kAutoJobs (0). An
    // empty or non-numeric value also gives kAutoJobs.
    jobs = readers ? static_cast<int>(std::clamp<long long>(*readers, kAutoJobs, kMaxJobs))
                   : kAutoJobs;
    alertProgram = file.valueOr(kSection, kAlertProgram, "");
    return status;
}

Status Settings::update(bool allKeys) const {
    // The file is read again so keys this object never writes (CompressLevel, Jobs, AlertProgram,
    // other sections) survive the save. Any read error other than not-found returns without
    // writing.
    Result<util::ProfileFile> read = util::ProfileFile::Load(path_);
    util::ProfileFile file;
    if (read.ok()) {
        file = std::move(read.value());
    } else if (read.status().code() != StatusCode::kNotFound) {
        return read.status();
    }
    // A full save leaves FirstRun as it is on disk, and markFirstRunDone writes only FirstRun, so
    // neither call undoes the other.
    if (allKeys) {
        file.setValue(kSection, kLanguage, language);
        // keepDays is clamped on the way out too, so a value of 0 set in memory is stored as 1.
        file.setValue(kSection, kRecVoid,
                      std::to_string(std::clamp(keepDays, kMinKeepDays, kMaxKeepDays)));
        file.setValue(kSection, kAutoHide, autoHide ? "1" : "0");
        file.setValue(kSection, kAutoUpdate, autoUpdate ? "1" : "0");
        file.setValue(kSection, archiverKey_, archiverPath);
        file.setValue(kSection, bulkCopyKey_, bulkCopyPath);
        file.setValue(kSection, kRecNo, std::to_string(currentRow));
    } else {
        file.setValue(kSection, kFirstRun, firstRunDone ? "1" : "0");
    }
    return file.save(path_);
}

Status Settings::save() const {
    return update(true);
}

Status Settings::markFirstRunDone() {
    firstRunDone = true;
    return update(false);
}

}  // namespace corvane::jobs
