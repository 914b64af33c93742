#pragma once

// Dates and times between the client library's MYSQL_TIME and the dataset's
// days and microseconds, with the engine's dates that are not on the
// calendar kept apart (see kOffCalendarDays). Pure functions, any thread, no
// errors: a value no MYSQL_TIME can carry becomes one the server refuses.
// Inline: reads and loads call them for every date and time value.

#include <mysql.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dataset/value.h"
#include "db/driver_support/calendar.h"

namespace corvane::db::mysql_detail {

using dataset::Date;
using dataset::DateTime;
using dataset::kMicrosPerDay;
using dataset::kMicrosPerSecond;
using dataset::Time;
using driver_support::CivilFromDays;
using driver_support::DaysFromCivil;
using driver_support::IsCalendarDate;

// The engine stores dates that are not on the calendar (zero month or day,
// '0000-00-00', or Feb 31 under ALLOW_INVALID_DATES). They are kept below
// every real date it accepts (year 0 onwards: days >= -719528, micros >=
// -6.3e16) as kOffCalendar - index, index = (year * 13 + month) * 32 + day
// (< 4.2 million), so they read back exactly; another engine refuses them
// as out of range instead of storing a wrong date.
constexpr std::int32_t kOffCalendarDays = -100'000'000;
constexpr std::int64_t kOffCalendarMicros = -1'000'000'000'000'000'000;
constexpr std::int64_t kOffCalendarIndexLimit = (10'000LL * 13) * 32;

inline std::int64_t OffCalendarIndex(unsigned y, unsigned m, unsigned d) {
    return (static_cast<std::int64_t>(y) * 13 + m) * 32 + d;
}

inline void FromOffCalendarIndex(std::int64_t index, std::int64_t* y, unsigned* m, unsigned* d) {
    *d = static_cast<unsigned>(index % 32);
    *m = static_cast<unsigned>(index / 32 % 13);
    *y = index / 32 / 13;
}

inline std::int32_t DaysOf(const MYSQL_TIME& t) {
    if (IsCalendarDate(t.year, t.month, t.day)) {
        return static_cast<std::int32_t>(DaysFromCivil(t.year, t.month, t.day));
    }
    return static_cast<std::int32_t>(kOffCalendarDays - OffCalendarIndex(t.year, t.month, t.day));
}

inline std::int64_t TimeOfDayMicros(const MYSQL_TIME& t) {
    return ((static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) *
               kMicrosPerSecond +
           static_cast<std::int64_t>(t.second_part);
}

inline std::int64_t DateTimeMicrosOf(const MYSQL_TIME& t) {
    const std::int64_t tod = TimeOfDayMicros(t);
    if (IsCalendarDate(t.year, t.month, t.day)) {
        return DaysFromCivil(t.year, t.month, t.day) * kMicrosPerDay + tod;
    }
    return kOffCalendarMicros - (OffCalendarIndex(t.year, t.month, t.day) * kMicrosPerDay + tod);
}

inline std::int64_t TimeMicrosOf(const MYSQL_TIME& t) {
    // The library folds days into hours; day is 0 for TIME values.
    const std::int64_t v = TimeOfDayMicros(t) + static_cast<std::int64_t>(t.day) * kMicrosPerDay;
    return t.neg ? -v : v;
}

// Parts of a stored date; year may fall outside 0..9999 for dates that came
// from other engines (the server then refuses them).
struct DateParts {
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
};

inline DateParts PartsOfDays(std::int64_t days) {
    DateParts p;
    const std::int64_t index = kOffCalendarDays - days;
    if (index >= 0 && index < kOffCalendarIndexLimit) {
        FromOffCalendarIndex(index, &p.year, &p.month, &p.day);
    } else {
        CivilFromDays(days, &p.year, &p.month, &p.day);
    }
    return p;
}

inline DateParts PartsOfMicros(std::int64_t micros, std::int64_t* tod) {
    DateParts p;
    if (micros <= kOffCalendarMicros) {
        // Stored as kOffCalendarMicros - (index * day + tod); the
        // subtraction cannot overflow, even for the smallest int64.
        const std::int64_t rest = kOffCalendarMicros - micros;
        const std::int64_t index = rest / kMicrosPerDay;
        if (index < kOffCalendarIndexLimit) {
            *tod = rest % kMicrosPerDay;
            FromOffCalendarIndex(index, &p.year, &p.month, &p.day);
            return p;
        }
    }
    std::int64_t days = micros / kMicrosPerDay;
    std::int64_t rest = micros % kMicrosPerDay;
    if (rest < 0) {
        rest += kMicrosPerDay;
        --days;
    }
    *tod = rest;
    CivilFromDays(days, &p.year, &p.month, &p.day);
    return p;
}

inline void ClampYear(const DateParts& p, MYSQL_TIME* t) {
    // The binary protocol carries years 0..65535; anything outside is sent
    // as a year the server refuses rather than wrapped into a valid one.
    t->year = p.year < 0 || p.year > 65535 ? 65535u : static_cast<unsigned>(p.year);
    t->month = p.month;
    t->day = p.day;
}

inline void ToMysqlDate(Date v, MYSQL_TIME* t) {
    std::memset(t, 0, sizeof *t);
    ClampYear(PartsOfDays(v.days), t);
    t->time_type = MYSQL_TIMESTAMP_DATE;
}

inline void SplitTimeOfDay(std::int64_t tod, MYSQL_TIME* t) {
    t->second_part = static_cast<unsigned long>(tod % kMicrosPerSecond);
    tod /= kMicrosPerSecond;
    t->second = static_cast<unsigned>(tod % 60);
    tod /= 60;
    t->minute = static_cast<unsigned>(tod % 60);
    t->hour = static_cast<unsigned>(std::min<std::int64_t>(tod / 60, 0xFFFFFFFF));
}

inline void ToMysqlDateTime(DateTime v, MYSQL_TIME* t) {
    std::memset(t, 0, sizeof *t);
    std::int64_t tod = 0;
    ClampYear(PartsOfMicros(v.micros, &tod), t);
    SplitTimeOfDay(tod, t);
    t->time_type = MYSQL_TIMESTAMP_DATETIME;
}

inline void ToMysqlTime(Time v, MYSQL_TIME* t) {
    std::memset(t, 0, sizeof *t);
    t->neg = v.micros < 0;
    // Magnitude as unsigned: the most negative value has no positive twin.
    const std::uint64_t mag = v.micros < 0 ? 0 - static_cast<std::uint64_t>(v.micros)
                                           : static_cast<std::uint64_t>(v.micros);
    SplitTimeOfDay(static_cast<std::int64_t>(std::min<std::uint64_t>(mag, INT64_MAX)), t);
    // The protocol sends whole days apart and the hour in one byte.
    t->day = t->hour / 24;
    t->hour %= 24;
    t->time_type = MYSQL_TIMESTAMP_TIME;
}

}  // namespace corvane::db::mysql_detail
