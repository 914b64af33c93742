#pragma once

// The kind of a job and of its schedule. The job table stores both as
// numbers (TPS, BTYPES); those numbers are the enumerators' values and never
// change, or existing job files would read back as other kinds. A stored
// number outside the list converts to a value that matches no enumerator.

namespace corvane::jobs {

// What a job does (TPS).
enum class JobKind : int {
    kNone = 0,  // a new row before its kind is set
    kBackup = 1,
    kRestore = 2,
};

// When a job runs (BTYPES): the position of the job name in its kind's list.
enum class ScheduleKind : int {
    kNone = -1,  // a name not in the list: runs only when asked
    kDaily = 0,
    kWeekly = 1,
    kMonthly = 2,
    kImmediate = 3,
    kAtStart = 4,
};

// The number the job table stores for a kind, and back.
constexpr int StoredNumber(JobKind kind) {
    return static_cast<int>(kind);
}
constexpr int StoredNumber(ScheduleKind kind) {
    return static_cast<int>(kind);
}
constexpr JobKind JobKindFromStored(int number) {
    return static_cast<JobKind>(number);
}
constexpr ScheduleKind ScheduleKindFromStored(int number) {
    return static_cast<ScheduleKind>(number);
}

}  // namespace corvane::jobs
