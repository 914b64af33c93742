#pragma once

// One field value held apart from any file: used by the in-memory dataset
// (job table, log) and by conversions. The streaming reader and writer do
// not build Values per cell; they work on typed buffers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dataset/field.h"

namespace corvane::dataset {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Calendar date, proleptic Gregorian, as days since 1970-01-01.
struct Date {
    std::int32_t days = 0;

    static Date FromYmd(int year, unsigned month, unsigned day);  // years -32767 to 32767
    // Exact for every value of `days` (years -5877641 to 5881580; 0 is 1 BC).
    void toYmd(int* year, unsigned* month, unsigned* day) const;
    std::string toString() const;  // yyyy-mm-dd; more digits past 9999, "-" before year 0
    friend auto operator<=>(const Date&, const Date&) = default;
};

// Time of day in microseconds since midnight.
struct Time {
    std::int64_t micros = 0;

    static Time FromHms(int hour, int minute, int second, int micro = 0);
    std::string toString() const;  // hh:mm:ss, with .ffffff when there are fractions
    friend auto operator<=>(const Time&, const Time&) = default;
};

// Wall-clock date and time (no time zone) in microseconds since 1970-01-01 00:00:00.
struct DateTime {
    std::int64_t micros = 0;

    static DateTime FromParts(Date date, Time time);
    Date date() const;
    Time time() const;
    std::string toString() const;  // yyyy-mm-dd hh:mm:ss[.ffffff]
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Exact decimal kept as canonical text: optional "-", digits, optional "." and
// digits; or exactly "NaN", "Infinity" or "-Infinity" (cds::kDecimalNaN, ...),
// which some engines' exact decimals hold besides numbers.
struct Decimal {
    std::string text;
    friend auto operator<=>(const Decimal&, const Decimal&) = default;
};

// True when `text` is a decimal in the canonical form above, the three
// special values included in their one spelling.
bool IsCanonicalDecimal(std::string_view text);
// True when `text` is exactly "NaN", "Infinity" or "-Infinity".
bool IsSpecialDecimal(std::string_view text);

// Bytes of an ftVariant field, where the field type cannot tell them from text.
struct Bytes {
    std::string data;
    friend auto operator<=>(const Bytes&, const Bytes&) = default;
};

// A value or NULL. Text and bytes of typed fields both live in the string;
// the field type says which. Values of ftVariant fields say it themselves:
// bytes are Bytes there.
class Value {
public:
    using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Date,
                                 Time, DateTime, Decimal, Bytes>;

    Value() = default;
    Value(bool v) : v_(v) {}  // NOLINT: values convert implicitly by design
    Value(int v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
    Value(std::int64_t v) : v_(v) {}                    // NOLINT
    Value(double v) : v_(v) {}                          // NOLINT
    Value(std::string v) : v_(std::move(v)) {}          // NOLINT
    Value(std::string_view v) : v_(std::string(v)) {}   // NOLINT
    Value(const char* v) : v_(std::string(v)) {}        // NOLINT
    Value(Date v) : v_(v) {}                            // NOLINT
    Value(Time v) : v_(v) {}                            // NOLINT
    Value(DateTime v) : v_(v) {}                        // NOLINT
    Value(Decimal v) : v_(std::move(v)) {}              // NOLINT
    Value(Bytes v) : v_(std::move(v)) {}                // NOLINT

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    const Variant& variant() const { return v_; }

    // Typed access; nullptr when the value holds another kind (or NULL).
    const bool* asBool() const { return std::get_if<bool>(&v_); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&v_); }
    const double* asDouble() const { return std::get_if<double>(&v_); }
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const Date* asDate() const { return std::get_if<Date>(&v_); }
    const Time* asTime() const { return std::get_if<Time>(&v_); }
    const DateTime* asDateTime() const { return std::get_if<DateTime>(&v_); }
    const Decimal* asDecimal() const { return std::get_if<Decimal>(&v_); }
    const Bytes* asBytes() const { return std::get_if<Bytes>(&v_); }

    // The value as display text ("" for NULL); numbers in the C locale,
    // doubles with the shortest text that reads back to the same bits,
    // Bytes as they are.
    std::string toText() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    Variant v_;
};

// True when `value` (not NULL) is of the kind that fields of `type` hold.
bool MatchesStorage(const Value& value, StorageClass storage);

// Converts a value for a field of `type`: the same kind passes unchanged,
// numbers convert among themselves (a NaN or infinite double to the special
// decimal of the same name and back; never to an integer), everything
// converts to text, and text is parsed into numbers, dates ("yyyy-mm-dd"),
// times and date-times. Bytes become the string of a text or byte field and
// nothing else. For an ftVariant field integers, reals, text and Bytes pass
// unchanged, booleans become integers and the rest their text. NULL stays
// NULL. nullopt when the value cannot be represented.
std::optional<Value> ConvertValue(const Value& value, FieldType type);

}  // namespace corvane::dataset
