#include "jobs/job_lists.h"

namespace corvane::jobs {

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

ScheduleKind ScheduleKindOf(JobKind kind, std::string_view jobName) {
    // The lists are in the order of the schedule kinds, from daily; -1 is kNone.
    return static_cast<ScheduleKind>(PositionIn(JobNamesOf(kind), jobName));
}

}  // namespace corvane::jobs
