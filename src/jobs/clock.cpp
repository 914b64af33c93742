/*
 * Provides the process-wide local clock, and converts a QDateTime's wall-clock parts into a
 * dataset date-time.
 */
#include "jobs/clock.h"

namespace corvane::jobs {

namespace {

class LocalClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

}  // namespace

Clock& SystemClock() {
    static LocalClock clock;
    return clock;
}

dataset::DateTime ToDatasetDateTime(const QDateTime& t) {
    const QDate d = t.date();
    const QTime c = t.time();
    // QTime gives milliseconds, and the dataset time takes its sub-second part scaled by 1000, so
    // 250 ms is passed as 250000.
    return dataset::DateTime::FromParts(
        dataset::Date::FromYmd(d.year(), static_cast<unsigned>(d.month()),
                               static_cast<unsigned>(d.day())),
        dataset::Time::FromHms(c.hour(), c.minute(), c.second(), c.msec() * 1000));
}

}  // namespace corvane::jobs
