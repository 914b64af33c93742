#pragma once

// Tolerant number reading, rounding and calendar help. Pure functions: no
// state, no errors, safe from any thread.

#include <string_view>

namespace corvane::util {

// Reads a number out of free text such as "30天" or "1.5 GB": every byte that
// is not a digit, "-" or "." is dropped, then the longest leading decimal
// number of what remains is read ("1.2.3" gives 1.2, "5-3" gives 5). No
// exponent, no locale. 0 when no number remains; +-infinity when its whole
// part is too large for a double.
double LooseNumber(std::string_view text);

// value rounded to `decimals` places after the point (negative: to tens,
// hundreds, ...), halves away from zero, taken on the shortest decimal text
// of value: RoundToDecimals(2, 1.005) is 1.01 and RoundToDecimals(0, -2.5)
// is -3. Infinities and NaN come back unchanged.
double RoundToDecimals(int decimals, double value);

// True when value has a non-zero part after the point (false for
// infinities and NaN).
bool HasFraction(double value);

// Gregorian rule: divisible by 4, and not by 100 unless by 400.
bool IsLeapYear(int year);

// Days in month 1..12 of year; 0 for a month outside that range.
int DaysInMonth(int year, int month);

}  // namespace corvane::util
