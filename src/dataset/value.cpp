/*
 * Parses, formats and converts the scalar values of a dataset: dates as signed day counts, times
 * and date-times as microsecond counts, decimals as checked text, and Value as a variant over
 * these plus text and bytes. ConvertValue is the centre. It keeps a value whose storage class
 * already fits the field type, and otherwise converts it through the parsers and number helpers in
 * the unnamed namespace, returning nullopt for anything that does not fit. Text parsing is strict
 * about layout: fixed-width digits, exact separators, and only tabs and spaces trimmed.
 */
#include "dataset/value.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dataset/cds_format.h"

namespace corvane::dataset {

namespace {

// Division that rounds toward minus infinity, where / rounds toward zero: -7 by 2 gives -3 with a
// nonzero remainder and unlike signs, so the result becomes -4.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Only spaces and tabs are stripped; any other whitespace makes the parse that follows fail.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reads exactly `width` digits at `pos`.
bool ReadDigits(std::string_view s, size_t pos, size_t width, int* out) {
    // Refuses rather than reading past the end.
    if (pos + width > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

std::optional<Date> ParseDate(std::string_view s) {
    int y, m, d;
    // Only the exact form YYYY-MM-DD is taken, with a four-digit year, so years below 0 or above
    // 9999 cannot be parsed from text.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (!ReadDigits(s, 0, 4, &y) || !ReadDigits(s, 5, 2, &m) || !ReadDigits(s, 8, 2, &d)) {
        return std::nullopt;
    }
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                    std::chrono::day(d)};
    // Rejects a day beyond its month's length, including day 29 of February outside leap years.
    if (!ymd.ok()) return std::nullopt;
    return Date::FromYmd(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::optional<Time> ParseTime(std::string_view s) {
    int h, mi, se = 0;
    // Accepts HH:MM, HH:MM:SS, or HH:MM:SS followed by a dot and one to six fraction digits; any
    // other trailing text refuses the whole value.
    if (s.size() < 5 || s[2] != ':') return std::nullopt;
    if (!ReadDigits(s, 0, 2, &h) || !ReadDigits(s, 3, 2, &mi)) return std::nullopt;
    size_t pos = 5;
    int micro = 0;
    if (pos < s.size()) {
        if (s[pos] != ':' || !ReadDigits(s, pos + 1, 2, &se)) return std::nullopt;
        pos += 3;
        if (pos < s.size()) {
            if (s[pos] != '.' || pos + 1 == s.size() || s.size() - pos - 1 > 6) return std::nullopt;
            int frac = 0;
            size_t digits = s.size() - pos - 1;
            if (!ReadDigits(s, pos + 1, digits, &frac)) return std::nullopt;
            // Scales the fraction to microseconds: ".5" reads as 5 with one digit and becomes
            // 500000.
            for (size_t i = digits; i < 6; ++i) frac *= 10;
            micro = frac;
        }
    }
    // Checked only after parsing: hours run 0 to 23, and a leap second 60 is refused.
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
    return Time::FromHms(h, mi, se, micro);
}

std::optional<DateTime> ParseDateTime(std::string_view s) {
    if (s.size() < 10) return std::nullopt;
    auto date = ParseDate(s.substr(0, 10));
    if (!date) return std::nullopt;
    // A bare date is taken as midnight of that day.
    if (s.size() == 10) return DateTime::FromParts(*date, Time{});
    // The time may follow a space or a T; when s ends at the separator, substr(11) is empty and
    // ParseTime refuses it.
    if (s[10] != ' ' && s[10] != 'T') return std::nullopt;
    auto time = ParseTime(s.substr(11));
    if (!time) return std::nullopt;
    return DateTime::FromParts(*date, *time);
}

template <class T>
std::optional<T> ParseNumber(std::string_view s) {
    s = Trim(s);
    // from_chars refuses a leading plus, so one is dropped here first; a minus is left for
    // from_chars to read.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Partial parses are refused: "12abc" stops at the a and fails the end test, and an empty or
    // all-blank string fails as well.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string DoubleText(double v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // The shortest text that reads back as the same double; the empty string if the conversion
    // fails.
    return std::string(buf, ec == std::errc() ? p : buf);
}

std::optional<std::int64_t> DoubleToInt(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    // Rounds to the nearest whole number in the current rounding mode; under the default mode, 2.5
    // becomes 2.
    double r = std::nearbyint(v);
    // The bounds are -2^63 and 2^63 as doubles; 2^63 itself is excluded because it does not fit in
    // int64.
    if (r < -9.2233720368547758e18 || r >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

}  // namespace

Date Date::FromYmd(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    sys_days d{
        year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)}};
    // sys_days counts from the clock's epoch, the same day 0 that toYmd reads back.
    return Date{static_cast<std::int32_t>(d.time_since_epoch().count())};
}

void Date::toYmd(int* year, unsigned* month, unsigned* day) const {
    // Plain arithmetic rather than std::chrono, whose years end at +-32767
    // while a field holds some 5.8 million years either way.
    const std::int64_t z = static_cast<std::int64_t>(days) + 719468;
    // Splits the day count into whole 146097-day cycles, floored so negative counts fall in the
    // earlier cycle, plus the day within the cycle. Trace for days = 0: z = 719468, era = 4, doe =
    // 135080, yoe = 369, doy = 306, mp = 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

std::string Date::toString() const {
    int y;
    unsigned m, d;
    toYmd(&y, &m, &d);
    char buf[32];
    // Years before 0 as "-" and at least four digits, as after it.
    std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u", y < 0 ? "-" : "", y < 0 ? -y : y, m, d);
    return buf;
}

Time Time::FromHms(int hour, int minute, int second, int micro) {
    // Does no range check of its own; ParseTime checks its fields before calling.
    return Time{((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1'000'000 +
                micro};
}

std::string Time::toString() const {
    std::int64_t us = micros;
    // Hours are not wrapped at 24, so a count of a day or more prints hours above 23.
    int h = static_cast<int>(us / 3'600'000'000LL);
    int m = static_cast<int>(us / 60'000'000 % 60);
    int s = static_cast<int>(us / 1'000'000 % 60);
    int f = static_cast<int>(us % 1'000'000);
    char buf[48];
    // The fraction is printed only when nonzero, and then always as six digits: 500000
    // microseconds prints as .500000.
    if (f) {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", h, m, s, f);
    } else {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
    }
    return buf;
}

DateTime DateTime::FromParts(Date date, Time time) {
    // The day count is widened to 64 bits before it is multiplied by the microseconds in a day.
    return DateTime{static_cast<std::int64_t>(date.days) * kMicrosPerDay + time.micros};
}

Date DateTime::date() const {
    // Floors, so a negative count lands on the previous day: micros = -1 gives day -1.
    return Date{static_cast<std::int32_t>(FloorDiv(micros, kMicrosPerDay))};
}

Time DateTime::time() const {
    // The remainder, not micros - days * day: that product overflows at the
    // ends of the range.
    std::int64_t r = micros % kMicrosPerDay;
    // A negative remainder is moved into range, so micros = -1 gives the last microsecond of the
    // day, matching the floor in date().
    if (r < 0) r += kMicrosPerDay;
    return Time{r};
}

std::string DateTime::toString() const {
    return date().toString() + " " + time().toString();
}

bool IsSpecialDecimal(std::string_view text) {
    return text == cds::kDecimalNaN || text == cds::kDecimalInfinity ||
           text == cds::kDecimalMinusInfinity;
}

bool IsCanonicalDecimal(std::string_view text) {
    if (IsSpecialDecimal(text)) return true;
    size_t i = 0;
    // Accepts an optional minus, at least one digit, then optionally a point followed by at least
    // one digit: "-0.50" passes, while ".5", "5.", "+5" and "1e3" do not. Leading zeros are not
    // refused.
    if (i < text.size() && text[i] == '-') ++i;
    size_t intDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++intDigits;
    if (intDigits == 0) return false;
    if (i == text.size()) return true;
    if (text[i] != '.') return false;
    ++i;
    size_t fracDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++fracDigits;
    return fracDigits > 0 && i == text.size();
}

std::string Value::toText() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(bool v) const { return v ? "True" : "False"; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return DoubleText(v); }
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(Date v) const { return v.toString(); }
        std::string operator()(Time v) const { return v.toString(); }
        std::string operator()(DateTime v) const { return v.toString(); }
        std::string operator()(const Decimal& v) const { return v.text; }
        std::string operator()(const Bytes& v) const { return v.data; }
    };
    // Each alternative has its own text form: NULL gives the empty string and a bool gives True or
    // False.
    return std::visit(Visitor{}, v_);
}

bool operator==(const Value& a, const Value& b) {
    // Doubles compare by bits so NaN equals itself and -0 differs from 0:
    // "the same value" here means "the same stored value".
    if (auto x = a.asDouble(), y = b.asDouble(); x && y) {
        return std::memcmp(x, y, sizeof(double)) == 0;
    }
    return a.v_ == b.v_;
}

bool MatchesStorage(const Value& value, StorageClass storage) {
    // kText and kBytes both accept only string values; kVariant takes the four kinds of value a
    // variant field can hold.
    switch (storage) {
        case StorageClass::kInt64:
            return value.asInt() != nullptr;
        case StorageClass::kDouble:
            return value.asDouble() != nullptr;
        case StorageClass::kBool:
            return value.asBool() != nullptr;
        case StorageClass::kDate:
            return value.asDate() != nullptr;
        case StorageClass::kTime:
            return value.asTime() != nullptr;
        case StorageClass::kDateTime:
            return value.asDateTime() != nullptr;
        case StorageClass::kDecimal:
            return value.asDecimal() != nullptr;
        case StorageClass::kText:
        case StorageClass::kBytes:
            return value.asString() != nullptr;
        case StorageClass::kVariant:
            return value.asInt() || value.asDouble() || value.asString() || value.asBytes();
    }
    return false;
}

std::optional<Value> ConvertValue(const Value& value, FieldType type) {
    // NULL converts to NULL for any type, even a code that is not known.
    if (value.isNull()) return Value();
    StorageClass storage;
    if (!StorageClassOf(type, &storage)) return std::nullopt;
    // A value already of the field's storage class is kept as it is, with no check against size,
    // precision or scale.
    if (MatchesStorage(value, storage)) return value;

    const std::string* text = value.asString();
    switch (storage) {
        case StorageClass::kInt64:
            // Integers accept true as 1 and false as 0, doubles rounded as DoubleToInt does, whole
            // decimals, and integer text.
            if (auto b = value.asBool()) return Value(static_cast<std::int64_t>(*b));
            if (auto d = value.asDouble()) {
                if (auto i = DoubleToInt(*d)) return Value(*i);
                return std::nullopt;
            }
            if (auto d = value.asDecimal()) {
                // Decimals are tried first as integer text, then as a double that must be whole:
                // "12.0" gives 12, and "12.5" is refused.
                if (auto i = ParseNumber<std::int64_t>(d->text)) return Value(*i);
                if (auto f = ParseNumber<double>(d->text); f && std::nearbyint(*f) == *f) {
                    if (auto i = DoubleToInt(*f)) return Value(*i);
                }
                return std::nullopt;
            }
            if (text) {
                // Plain text must be integer text: "7.0" is refused here, though the same digits
                // as a decimal are accepted.
                if (auto i = ParseNumber<std::int64_t>(*text)) return Value(*i);
            }
            return std::nullopt;
        case StorageClass::kDouble:
            // Integers above 2^53 may not be exact as doubles.
            if (auto i = value.asInt()) return Value(static_cast<double>(*i));
            if (auto b = value.asBool()) return Value(*b ? 1.0 : 0.0);
            if (auto d = value.asDecimal()) {
                if (auto f = ParseNumber<double>(d->text)) return Value(*f);
                return std::nullopt;
            }
            if (text) {
                if (auto f = ParseNumber<double>(*text)) return Value(*f);
            }
            return std::nullopt;
        case StorageClass::kBool:
            if (auto i = value.asInt()) return Value(*i != 0);
            if (text) {
                std::string_view t = Trim(*text);
                // Only these spellings are taken; "yes" or "t" is refused, and a double never
                // converts to a bool.
                if (t == "1" || t == "True" || t == "true" || t == "TRUE") return Value(true);
                if (t == "0" || t == "False" || t == "false" || t == "FALSE") return Value(false);
            }
            return std::nullopt;
        case StorageClass::kDecimal: {
            std::string t;
            if (auto i = value.asInt()) {
                t = std::to_string(*i);
            } else if (auto d = value.asDouble()) {
                if (std::isnan(*d)) return Value(Decimal{std::string(cds::kDecimalNaN)});
                if (std::isinf(*d)) {
                    return Value(Decimal{
                        std::string(*d > 0 ? cds::kDecimalInfinity : cds::kDecimalMinusInfinity)});
                }
                // Fixed notation spells out the whole integer part, some 309 digits for the
                // largest doubles, hence the large buffer. The shortest round-trip digits are
                // written, so 0.1 gives "0.1" and 1e20 gives a 1 followed by twenty zeros.
                char buf[400];
                auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
                if (ec != std::errc()) return std::nullopt;
                t.assign(buf, p);
            } else if (text) {
                t = std::string(Trim(*text));
            }
            // A value that took none of the branches above, such as a bool or a date, leaves t
            // empty and is refused here.
            if (IsCanonicalDecimal(t)) return Value(Decimal{std::move(t)});
            return std::nullopt;
        }
        case StorageClass::kText:
        case StorageClass::kBytes:
            // Any value becomes its toText form, so true stored in a text field reads as True.
            return Value(value.toText());
        case StorageClass::kVariant:
            // A bool becomes the integer 0 or 1; dates, times and decimals become their text.
            if (auto b = value.asBool()) return Value(static_cast<std::int64_t>(*b));
            return Value(value.toText());
        case StorageClass::kDate:
            // A date-time keeps only its day, floored as in date(); text may be a bare date or a
            // full date-time whose time is dropped.
            if (auto dt = value.asDateTime()) return Value(dt->date());
            if (text) {
                std::string_view t = Trim(*text);
                if (auto d = ParseDate(t)) return Value(*d);
                if (auto dt = ParseDateTime(t)) return Value(dt->date());
            }
            return std::nullopt;
        case StorageClass::kTime:
            // A date-time keeps its time of day; text must be a bare time.
            if (auto dt = value.asDateTime()) return Value(dt->time());
            if (text) {
                if (auto t = ParseTime(Trim(*text))) return Value(*t);
            }
            return std::nullopt;
        case StorageClass::kDateTime:
            // A date becomes midnight of that day.
            if (auto d = value.asDate()) return Value(DateTime::FromParts(*d, Time{}));
            if (text) {
                if (auto dt = ParseDateTime(Trim(*text))) return Value(*dt);
            }
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace corvane::dataset
