/*
 * Looks up the editor's choice lists by job kind and maps English command-line words onto their
 * shipped texts by position. The English word tables run parallel to the shipped lists, so a match
 * at index i returns entry i of the list. Schedule words index the kind's job-name or type list,
 * day words index kWeekdays, and retention words index kRetention. EnglishChoices walks the same
 * tables to build help text, and ScheduleKindOf turns a job name's position straight into a
 * ScheduleKind.
 */
#include "jobs/job_lists.h"

namespace corvane::jobs {

// A linear scan where the first equal entry wins, so a duplicate reports its lowest index.
int PositionIn(TextList list, std::string_view text) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == text) return static_cast<int>(i);
    }
    return -1;
}

TextList JobNamesOf(JobKind kind) {
    if (kind == JobKind::kBackup) return kBackupJobNames;
    if (kind == JobKind::kRestore) return kRestoreJobNames;
    return {};
}

TextList TypesOf(JobKind kind) {
    if (kind == JobKind::kBackup) return kBackupTypes;
    if (kind == JobKind::kRestore) return kRestoreTypes;
    return {};
}

namespace {

constexpr std::array<std::string_view, 5> kScheduleWords = {"daily", "weekly", "monthly",
                                                            "immediate", "at-start"};
constexpr std::array<std::string_view, 7> kDayWords = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};
// kRetention in English, entry by entry.
constexpr std::array<std::string_view, 14> kRetentionWords = {
    "1d", "3d", "5d", "7d", "10d", "20d", "30d", "60d", "90d", "180d", "1y", "2y", "3y", "never"};
// The retention words are matched to kRetention by index, so both must keep the same length and
// order.
static_assert(kRetentionWords.size() == kRetention.size());

// Only ASCII A to Z are folded; the bytes of multi-byte UTF-8 text pass through unchanged.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::optional<std::string_view> ChoiceFromEnglish(std::string_view field, std::string_view text,
                                                  JobKind kind) {
    const std::string word = Lower(text);
    if (field == "PRONAME" || field == "TYPES") {
        const TextList list = field == "PRONAME" ? JobNamesOf(kind) : TypesOf(kind);
        // Stops at the shorter list: a restore kind has four entries, so "at-start" finds nothing
        // for a restore.
        for (std::size_t i = 0; i < kScheduleWords.size() && i < list.size(); ++i) {
            if (word == kScheduleWords[i]) return list[i];
        }
    } else if (field == "WEEK") {
        for (std::size_t i = 0; i < kDayWords.size(); ++i) {
            // Takes the full day name or its first three letters, so "tue" and "tuesday" both give
            // kWeekdays[2].
            if (word == kDayWords[i] || word == kDayWords[i].substr(0, 3)) return kWeekdays[i];
        }
    } else if (field == "DY") {
        if (word == "end" || word == "last") return kMonthEnd;
    } else if (field == "RECVOID") {
        for (std::size_t i = 0; i < kRetentionWords.size(); ++i) {
            if (word == kRetentionWords[i]) return kRetention[i];
        }
    }
    return std::nullopt;
}

std::string EnglishChoices(std::string_view field, JobKind kind) {
    std::string out;
    auto add = [&out](std::string_view w) { out += (out.empty() ? "" : ", ") + std::string(w); };
    if (field == "PRONAME" || field == "TYPES") {
        // Lists only as many schedule words as the kind has job names: four for a restore, none
        // for a kind that is neither.
        for (std::size_t i = 0; i < kScheduleWords.size() && i < JobNamesOf(kind).size(); ++i) {
            add(kScheduleWords[i]);
        }
    } else if (field == "WEEK") {
        for (std::string_view d : kDayWords) add(d.substr(0, 3));
    } else if (field == "DY") {
        add("1 ... 31");
        add("end");
    } else if (field == "RECVOID") {
        for (std::string_view w : kRetentionWords) add(w);
    }
    return out;
}

ScheduleKind ScheduleKindOf(JobKind kind, std::string_view jobName) {
    // The lists are in the order of the schedule kinds, from daily; -1 is kNone.
    return static_cast<ScheduleKind>(PositionIn(JobNamesOf(kind), jobName));
}

}  // namespace corvane::jobs
