/*
 * Table-driven tests of numeric helpers. LooseNumber reads the longest leading number left once
 * characters other than digits, signs and points are dropped. RoundToDecimals rounds halves away
 * from zero, judged by the decimals as written. HasFraction reports a part after the point for
 * finite values only. DaysInMonth and IsLeapYear follow the Gregorian calendar.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace corvane::util {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LooseNumberTest, ReadsTheNumberLeftAfterDroppingOtherCharacters) {
    struct Case {
        std::string text;
        double expected;
    };
    // A 1 followed by 400 zeros exceeds the double range and reads as infinity. A point, 400 zeros
    // and then a 1 underflows to 0.
    const std::string zeros(400, '0');
    const Case cases[] = {
        {"30\xE5\xA4\xA9", 30},                            // 30天 (a retention text)
        {"\xE4\xBF\x9D\xE7\x95\x99 30 \xE5\xA4\xA9", 30},  // 保留 30 天
        {"1.5", 1.5},
        {".5", 0.5},
        {"-.5", -0.5},
        {"-12.5 kg", -12.5},
        {"1,234.5", 1234.5},
        {"007", 7},
        {"1e5", 15},  // "e" is not kept: no exponents
        {"+7", 7},
        // Left over text that is no single number: the longest leading one.
        {"1.2.3", 1.2},
        {"5-3", 5},
        {"2024-01-05", 2024},
        {"--5", 0},
        {"-", 0},
        {".", 0},
        {"", 0},
        {"none", 0},
        {"1" + zeros, kInf},
        {"-1" + zeros, -kInf},
        {"0." + zeros + "1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(LooseNumber(c.text), c.expected);
    }
}

TEST(RoundToDecimalsTest, RoundsHalvesAwayFromZeroOnTheDecimalsShown) {
    struct Case {
        int decimals;
        double value;
        double expected;
    };
    // The double nearest 1.005 lies slightly below it, so plain scaling by 100 would give 1.00.
    // The expected 1.01 requires the written digits to decide.
    const Case cases[] = {
        {2, 123.456, 123.46},
        {2, 123.454, 123.45},
        // Doubles just below the half: the written decimals decide.
        {2, 1.005, 1.01},
        {2, 2.675, 2.68},
        {1, 0.05, 0.1},
        {0, 2.5, 3},
        {0, -2.5, -3},
        {0, 0.4, 0},
        {0, 0.5, 1},
        {2, 9.995, 10},
        {2, -9.995, -10},
        {1, 0.96, 1},
        {6, 0.1 + 0.2, 0.3},
        {3, 1.0, 1.0},
        {2, 0.125, 0.13},
        {5, 1e-7, 0},
        {2, 1e20, 1e20},
        // Negative decimals round to tens, hundreds, ...
        {-1, 125, 130},
        {-2, 49, 0},
        {-2, 50, 100},
        {-3, -1499.9, -1000},
        {2, 0, 0},
        {2, kInf, kInf},
        {2, -kInf, -kInf},
        {-308, 1.7e308, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.decimals) + ", " + std::to_string(c.value));
        EXPECT_EQ(RoundToDecimals(c.decimals, c.value), c.expected);
    }
    // NaN never equals itself, so it is checked with isnan outside the table.
    EXPECT_TRUE(std::isnan(RoundToDecimals(2, kNaN)));
}

TEST(HasFractionTest, OnlyFiniteValuesWithAPartAfterThePoint) {
    struct Case {
        double value;
        bool expected;
    };
    // 1e300 is a whole number as a double and has no fraction. 4.9e-324, the smallest positive
    // subnormal, does have one.
    const Case cases[] = {
        {1.5, true},    {-1.5, true},  {0.1, true},   {2.0, false},     {-0.0, false},
        {1e300, false}, {kInf, false}, {kNaN, false}, {4.9e-324, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(HasFraction(c.value), c.expected);
    }
}

TEST(CalendarTest, LeapYearsAndMonthLengths) {
    struct Case {
        int year;
        int month;
        int days;
    };
    // Months 0, 13 and -1 are out of range and give 0 days. 1900 and 2100 are centuries not
    // divisible by 400, so they are not leap years.
    const Case cases[] = {
        {1900, 2, 28}, {2000, 2, 29},  {2024, 2, 29}, {2023, 2, 28}, {2100, 2, 28},
        {2400, 2, 29}, {2023, 1, 31},  {2023, 4, 30}, {2023, 7, 31}, {2023, 8, 31},
        {2023, 9, 30}, {2023, 12, 31}, {2023, 0, 0},  {2023, 13, 0}, {2023, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
        EXPECT_EQ(DaysInMonth(c.year, c.month), c.days);
        // Only the February rows tell leap years from common ones.
        if (c.month == 2) {
            EXPECT_EQ(IsLeapYear(c.year), c.days == 29);
        }
    }
}

}  // namespace
}  // namespace corvane::util
