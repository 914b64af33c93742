#pragma once

// The wall clock the job table, the scheduler and the log read, so tests can
// drive whole days, month ends and leap years without waiting.

#include <QDateTime>

#include "dataset/value.h"

namespace corvane::jobs {

class Clock {
public:
    virtual ~Clock() = default;
    // Local time now.
    virtual QDateTime now() const = 0;
};

// The system's clock (local time).
Clock& SystemClock();

// A local QDateTime as a dataset date-time (wall clock, no zone), to the
// millisecond.
dataset::DateTime ToDatasetDateTime(const QDateTime& t);

}  // namespace corvane::jobs
