#pragma once

// The wall clock the job table, the scheduler and the log read, so tests can
// drive whole days, month ends and leap years without waiting.

#include <QDateTime>

namespace corvane::jobs {

class Clock {
public:
    virtual ~Clock() = default;
    // Local time now.
    virtual QDateTime now() const = 0;
};

// The system's clock (local time).
Clock& SystemClock();

}  // namespace corvane::jobs
