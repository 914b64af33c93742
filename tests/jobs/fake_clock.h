/*
 * Gives tests a jobs::Clock whose now() only returns the time it holds, 2024-01-01 00:00 unless
 * given, changed solely by set and the advance calls.
 */
#pragma once

#include "jobs/clock.h"

namespace corvane::testing {

// A clock the test sets and moves.
class FakeClock final : public jobs::Clock {
public:
    explicit FakeClock(QDateTime t = QDateTime(QDate(2024, 1, 1), QTime(0, 0))) : now_(t) {}
    QDateTime now() const override { return now_; }
    void set(const QDateTime& t) { now_ = t; }
    void advanceSeconds(qint64 s) { now_ = now_.addSecs(s); }
    void advanceMs(qint64 ms) { now_ = now_.addMSecs(ms); }

private:
    QDateTime now_;
};

}  // namespace corvane::testing
