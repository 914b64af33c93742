#include "jobs/job_lists.h"

namespace corvane::jobs {

int PositionIn(TextList list, std::string_view text) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == text) return static_cast<int>(i);
    }
    return -1;
}

TextList JobNamesOf(int tps) {
    if (tps == kBackupJob) return kBackupJobNames;
    if (tps == kRestoreJob) return kRestoreJobNames;
    return {};
}

TextList TypesOf(int tps) {
    if (tps == kBackupJob) return kBackupTypes;
    if (tps == kRestoreJob) return kRestoreTypes;
    return {};
}

}  // namespace corvane::jobs
