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

}  // namespace corvane::jobs
