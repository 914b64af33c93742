#include "util/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace corvane::util {

double LooseNumber(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') kept.push_back(c);
    }
    double value = 0;
    const char* const first = kept.data();
    const char* const last = first + kept.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (error == std::errc::invalid_argument) return 0;
    if (error == std::errc::result_out_of_range) {
        // Overflow when the whole part has a non-zero digit, else underflow.
        const bool negative = *first == '-';
        bool large = false;
        for (const char* p = first + (negative ? 1 : 0); p != end && *p != '.'; ++p) {
            if (*p != '0') large = true;
        }
        const double magnitude = large ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    return value;
}

double RoundToDecimals(int decimals, double value) {
    if (!std::isfinite(value) || value == 0) return value;
    const bool negative = value < 0;

    // The shortest text that reads back as the value, "d.ddde±x": its digits
    // are what the user sees, so 1.005 rounds up although the double lies
    // just below 1.005.
    char text[64];
    const auto written =
        std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific);
    const std::string scientific(text, written.ptr);
    const std::size_t e = scientific.find('e');
    std::string digits = scientific.substr(0, e);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    const long exponent = std::stol(scientific.substr(e + 1));

    // value = 0.<digits> * 10^(exponent + 1); keep the digits whose place is
    // at least 10^-decimals.
    const long keep = exponent + 1 + static_cast<long>(decimals);
    if (keep >= static_cast<long>(digits.size())) return value;
    if (keep < 0) return negative ? -0.0 : 0.0;

    std::string kept = digits.substr(0, static_cast<std::size_t>(keep));
    if (digits[static_cast<std::size_t>(keep)] >= '5') {
        std::size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
        if (i == 0) {
            kept.insert(kept.begin(), '1');
        } else {
            ++kept[i - 1];
        }
    }
    if (kept.empty()) return negative ? -0.0 : 0.0;

    // kept * 10^-decimals, read back by the correctly rounding parser.
    const std::string rounded = kept + "e" + std::to_string(-static_cast<long>(decimals));
    double result = 0;
    const auto parsed = std::from_chars(rounded.data(), rounded.data() + rounded.size(), result,
                                        std::chars_format::scientific);
    // Rounding up next to the largest double can leave the range.
    if (parsed.ec == std::errc::result_out_of_range) {
        result = std::numeric_limits<double>::infinity();
    }
    return negative ? -result : result;
}

bool HasFraction(double value) {
    return std::isfinite(value) && std::trunc(value) != value;
}

bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

}  // namespace corvane::util
