#pragma once

// Proleptic Gregorian calendar arithmetic shared by the drivers: days since
// 1970-01-01 and back (H. Hinnant's days_from_civil / civil_from_days), over
// the whole 64-bit range the engines need (PostgreSQL's years -4713 to
// 5874897 included), without std::chrono's checks on the hot paths of reads
// and loads.
//
// Pure functions: any thread, no errors. DaysFromCivil expects a month of
// 1..12 and a day of 1..31 (every caller checks or builds them so); other
// values give a number, not a date. Inline because the drivers call them for
// every date value they read or write.

#include <cstdint>

namespace corvane::db::driver_support {

// Days since 1970-01-01 of year y, month m, day d.
inline std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The year, month (1..12) and day (1..31) of z days since 1970-01-01.
inline void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Whether year y (0 onwards) has a month m with a day d.
inline bool IsCalendarDate(unsigned y, unsigned m, unsigned d) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace corvane::db::driver_support
