#pragma once

// The choice lists of the job editor with their shipped texts. Positions
// count from 0 and carry meaning: the position of a job name is the job's
// schedule kind (BTYPES), and the type list runs in step with it.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jobs/job_kinds.h"

namespace corvane::jobs {

using TextList = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 5> kBackupJobNames = {
    "每日備份工作", "每週備份工作", "每月備份工作", "立即備份工作", "啟動備份工作"};
inline constexpr std::array<std::string_view, 5> kBackupTypes = {"每日備份", "每週備份", "每月備份",
                                                                 "立即備份", "啟動備份"};
inline constexpr std::array<std::string_view, 4> kRestoreJobNames = {
    "每日回存工作", "每週回存工作", "每月回存工作", "立即回存工作"};
inline constexpr std::array<std::string_view, 4> kRestoreTypes = {"每日回存", "每週回存",
                                                                  "每月回存", "立即回存"};

// Sunday to Saturday.
inline constexpr std::array<std::string_view, 7> kWeekdays = {"日", "一", "二", "三",
                                                              "四", "五", "六"};

// The last day of any month, the entry after "31" in the day list.
inline constexpr std::string_view kMonthEnd = "月底";
inline constexpr std::array<std::string_view, 32> kDays = {
    "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10",     "11",
    "12", "13", "14", "15", "16", "17", "18", "19", "20", "21",     "22",
    "23", "24", "25", "26", "27", "28", "29", "30", "31", kMonthEnd};

inline constexpr std::array<std::string_view, 24> kHours = {
    "00", "01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11",
    "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23"};

inline constexpr std::array<std::string_view, 12> kMinutes = {"00", "05", "10", "15", "20", "25",
                                                              "30", "35", "40", "45", "50", "55"};

// Retention (RECVOID); "永久" keeps backups for ever.
inline constexpr std::array<std::string_view, 14> kRetention = {
    "1天",  "3天",  "5天",   "7天", "10天", "20天", "30天",
    "60天", "90天", "180天", "1年", "2年",  "3年",  "永久"};
// The retention of a new job: the tenth entry.
inline constexpr std::string_view kDefaultRetention = kRetention[9];

// Minutes after program start of an at-start job (BMN).
inline constexpr std::array<std::string_view, 8> kStartMinutes = {"1",  "2",  "3",  "5",
                                                                  "10", "20", "30", "60"};

// Captions of the editor's schedule area, which the description text reuses.
inline constexpr std::string_view kWeeklyCaption = "每週的星期";
inline constexpr std::string_view kMonthlyCaption = "每月的";
inline constexpr std::string_view kDayCaption = "日";
inline constexpr std::string_view kAtStartCaption = "啟動後";
inline constexpr std::string_view kMinutesAfterCaption = "分鐘後";

// The excluded-tables list used while BackExtra.txt does not exist.
inline constexpr std::array<std::string_view, 22> kShippedExcludedTables = {
    "INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS",
    "INFORMATION_SCHEMA.CHECK_CONSTRAINTS",
    "INFORMATION_SCHEMA.CONSTRAINT_TABLE_USAGE",
    "INFORMATION_SCHEMA.CONSTRAINT_COLUMN_USAGE",
    "INFORMATION_SCHEMA.VIEWS",
    "INFORMATION_SCHEMA.VIEW_TABLE_USAGE",
    "INFORMATION_SCHEMA.VIEW_COLUMN_USAGE",
    "INFORMATION_SCHEMA.SCHEMATA",
    "INFORMATION_SCHEMA.TABLES",
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS",
    "INFORMATION_SCHEMA.TABLE_PRIVILEGES",
    "INFORMATION_SCHEMA.COLUMNS",
    "INFORMATION_SCHEMA.COLUMN_DOMAIN_USAGE",
    "INFORMATION_SCHEMA.COLUMN_PRIVILEGES",
    "INFORMATION_SCHEMA.DOMAINS",
    "INFORMATION_SCHEMA.DOMAIN_CONSTRAINTS",
    "INFORMATION_SCHEMA.KEY_COLUMN_USAGE",
    "INFORMATION_SCHEMA",
    "sysalternates",
    "sysconstraints",
    "syssegments",
    "dtproperties"};

// Position of `text` in `list` (exact bytes), or -1.
int PositionIn(TextList list, std::string_view text);

// The job-name and type lists of a job kind; empty for a kind that is
// neither a backup nor a restore.
TextList JobNamesOf(JobKind kind);
TextList TypesOf(JobKind kind);

// The English names a command line may give for a choice, beside the
// shipped texts: for PRONAME and TYPES the schedule (daily, weekly, monthly,
// immediate, at-start), for WEEK the day (sun ... sat, or the whole name),
// for DY "end" (the month's last day), for RECVOID Nd or Ny as the list has
// them (1d ... 180d, 1y ... 3y) or "never". Case does not matter. The
// shipped text it stands for in the list of `kind`; nullopt for any other text.
std::optional<std::string_view> ChoiceFromEnglish(std::string_view field, std::string_view text,
                                                  JobKind kind);
// The English names of a field's choices in list order, for help texts ("" for a
// field without them).
std::string EnglishChoices(std::string_view field, JobKind kind);

// The schedule kind of a job name: its position in the kind's list, or
// ScheduleKind::kNone for a name not in it.
ScheduleKind ScheduleKindOf(JobKind kind, std::string_view jobName);

}  // namespace corvane::jobs
