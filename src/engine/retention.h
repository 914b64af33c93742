#pragma once

// How long a job keeps its backup sets, and the deletion of the sets whose
// time is up, which runs after every backup run, successful or not.

#include <QDate>
#include <QDateTime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/memos.h"
#include "jobs/clock.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::engine {

// The unit word of the yearly retention items ("1年", "2年", "3年").
inline constexpr std::string_view kYearUnit = "年";

// Days a set is kept for a retention text (RECVOID): the number formed by the
// text's digits, "-" and "." (unreadable: 0), cut toward zero, times 365 when
// the text holds yearUnit. "10天" gives 10, "1年" 365, "3年" 1095.
// nullopt means the set is kept for ever: "永久", and any text that gives no
// positive number of days (kept literally, those would expire the next day).
std::optional<int> RetentionDays(std::string_view text, std::string_view yearUnit = kYearUnit);

// The VOIDDATE of a set whose description file is written at `written`:
// written's date plus the retention days, or NeverExpires() for a set kept
// for ever (and for any day past it).
QDate ExpiryDate(const QDateTime& written, std::string_view retentionText,
                 std::string_view yearUnit = kYearUnit);

struct ExpiredSetsOutcome {
    std::vector<std::string> deleted;  // full paths of the set folders removed
    std::vector<Status> errors;  // sets that could not be read or removed; each names the alias
};

// Deletes the expired sets of one job: the immediate sub-folders of
// backupFolder (not hidden, not symbolic links) whose description file
// <alias>_Info.Ini has TYPES equal to jobType (case-sensitive) and a VOIDDATE
// before today's date (clock). For each, first the log line
// "<S_DeleteVoid text> <folder path>" goes to log, then the folder is removed
// with everything in it, its description file first, so that a removal that
// stops half-way never leaves something that looks like a complete set.
//
// Never touched: a set written straight into backupFolder; a folder without
// the alias's description file (a run still writing, or one that failed); a
// set of another alias or job type; a folder that also holds another
// alias's description file; a set without a readable VOIDDATE; and the
// newest complete set of the job (latest DATE, then latest description file),
// so that runs failing for longer than the retention still leave one backup.
// A missing backupFolder deletes nothing and is no error. A set folder that
// cannot be listed is kept (it might hold another alias's set) and is an
// error; so is a set whose removal fails part-way, which is not in deleted.
// Every file operation goes through ops.
ExpiredSetsOutcome DeleteExpiredSets(std::string_view backupFolder, std::string_view alias,
                                     std::string_view jobType, const jobs::Clock& clock,
                                     const i18n::TMemos& messages,
                                     const std::function<void(const std::string&)>& log,
                                     util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::engine
