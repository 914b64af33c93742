#pragma once

// The encoders of a COPY FROM STDIN load, binary and text, behind one set of
// calls (EncodeValue picks the call for a value and converts values of
// another storage class first). Each encoder appends to a buffer it does not
// own; one encoder serves one load on one thread. A value that does not fit
// its column is an error text, not a Status: the load counts it as the
// row's refusal. Inline: loads call them for every value.

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/cds_reader.h"
#include "db/driver_support/load_text.h"
#include "db/postgresql/postgresql_binary_forms.h"
#include "db/postgresql/postgresql_text_forms.h"
#include "db/postgresql/postgresql_types.h"

namespace corvane::db::pg_detail {

// Bytes COPY's text format needs escaped: the backslash, the separators, and
// "\r", which COPY would also take for the end of a row.
constexpr driver_support::EscapeSet kCopyTextEscapes = {
    {'\\', '\\'}, {'\t', 't'}, {'\n', 'n'}, {'\r', 'r'}};

// ---------------------------------------------------------------------------
// Row encoders for COPY FROM STDIN. Each appends one value; false with a
// message in *error when the value does not fit the column.

class BinaryEncoder {
public:
    explicit BinaryEncoder(std::string& out) : out_(out) {}
    void begin(std::size_t fields) { Put16(out_, static_cast<std::uint16_t>(fields)); }
    void end() {}
    void null() { Put32(out_, 0xffffffffu); }

    bool integer(Kind kind, std::int64_t v, std::string* error) {
        switch (kind) {
            case Kind::kInt2:
                if (v < INT16_MIN || v > INT16_MAX) return range(v, "smallint", error);
                Put32(out_, 2);
                Put16(out_, static_cast<std::uint16_t>(v));
                return true;
            case Kind::kInt4:
                if (v < INT32_MIN || v > INT32_MAX) return range(v, "integer", error);
                Put32(out_, 4);
                Put32(out_, static_cast<std::uint32_t>(v));
                return true;
            case Kind::kOid:
                if (v < 0 || v > UINT32_MAX) return range(v, "oid", error);
                Put32(out_, 4);
                Put32(out_, static_cast<std::uint32_t>(v));
                return true;
            default:
                Put32(out_, 8);
                Put64(out_, static_cast<std::uint64_t>(v));
                return true;
        }
    }
    bool real(Kind kind, double v, std::string* error) {
        if (kind == Kind::kFloat4) {
            const auto f = static_cast<float>(v);
            if (std::isfinite(v) && !std::isfinite(f)) {
                *error = "the value " + std::to_string(v) + " is out of range for type real";
                return false;
            }
            Put32(out_, 4);
            Put32(out_, std::bit_cast<std::uint32_t>(f));
            return true;
        }
        Put32(out_, 8);
        Put64(out_, std::bit_cast<std::uint64_t>(v));
        return true;
    }
    bool boolean(bool v) {
        Put32(out_, 1);
        out_ += static_cast<char>(v ? 1 : 0);
        return true;
    }
    bool decimal(std::string_view text, std::string* error) {
        if (AppendNumericBinary(out_, text, digits_)) return true;
        *error = "the value " + std::string(text.substr(0, 40)) + " is not a decimal number";
        return false;
    }
    bool date(std::int32_t days, std::string* error) {
        std::int64_t d = days;
        if (days != kDateInfinity && days != kDateMinusInfinity) {
            d -= kEpochDays;
            if (d <= INT32_MIN || d >= INT32_MAX) return range(days, "date", error);
        }
        Put32(out_, 4);
        Put32(out_, static_cast<std::uint32_t>(d));
        return true;
    }
    bool time(std::int64_t micros) {
        Put32(out_, 8);
        Put64(out_, static_cast<std::uint64_t>(micros));
        return true;
    }
    bool dateTime(std::int64_t micros, std::string* error) {
        std::int64_t t = micros;
        if (micros != kStampInfinity && micros != kStampMinusInfinity) {
            if (__builtin_sub_overflow(micros, kEpochMicros, &t) || t == kStampMinusInfinity) {
                return range(micros, "timestamp", error);
            }
        }
        Put32(out_, 8);
        Put64(out_, static_cast<std::uint64_t>(t));
        return true;
    }
    bool bytes(Kind kind, std::string_view v, std::string* error) {
        if (kind == Kind::kUuid) {
            unsigned char u[16];
            if (!UuidFromText(v, u)) {
                *error = "\"" + std::string(v.substr(0, 40)) + "\" is not a uuid";
                return false;
            }
            Put32(out_, 16);
            out_.append(reinterpret_cast<const char*>(u), 16);
            return true;
        }
        if (v.size() >= INT32_MAX) {
            *error = "a value of " + std::to_string(v.size()) + " bytes is too large";
            return false;
        }
        if (kind == Kind::kJsonb) {
            Put32(out_, static_cast<std::uint32_t>(v.size() + 1));
            out_ += '\1';  // jsonb's binary form: version 1, then the text
        } else {
            Put32(out_, static_cast<std::uint32_t>(v.size()));
        }
        out_.append(v);
        return true;
    }

private:
    static bool range(std::int64_t v, const char* type, std::string* error) {
        *error = "the value " + std::to_string(v) + " is out of range for type " + type;
        return false;
    }

    std::string& out_;
    std::vector<std::uint16_t> digits_;
};

// COPY's text format: for columns of types without a binary form we can
// write; the server parses every value with the column type's input.
class TextEncoder {
public:
    explicit TextEncoder(std::string& out) : out_(out) {}
    void begin(std::size_t) { first_ = true; }
    void end() { out_ += '\n'; }
    void null() {
        sep();
        out_ += "\\N";
    }
    bool integer(Kind, std::int64_t v, std::string*) {
        sep();
        AppendNumber(out_, v);
        return true;
    }
    bool real(Kind, double v, std::string*) {
        sep();
        AppendDouble(out_, v);
        return true;
    }
    bool boolean(bool v) {
        sep();
        out_ += v ? 't' : 'f';
        return true;
    }
    bool decimal(std::string_view text, std::string*) {
        sep();
        escape(text);
        return true;
    }
    bool date(std::int32_t days, std::string*) {
        sep();
        AppendDate(out_, days);
        return true;
    }
    bool time(std::int64_t micros) {
        sep();
        AppendTimeOfDay(out_, micros);
        return true;
    }
    bool dateTime(std::int64_t micros, std::string*) {
        sep();
        AppendDateTime(out_, micros);
        return true;
    }
    bool bytes(Kind kind, std::string_view v, std::string*) {
        sep();
        if (kind == Kind::kBytea) {
            // bytea's hex input; the backslash is COPY's escape, so doubled.
            out_ += "\\\\x";
            for (unsigned char b : v) {
                out_ += kHexDigits[b >> 4];
                out_ += kHexDigits[b & 15];
            }
        } else {
            escape(v);
        }
        return true;
    }

private:
    void sep() {
        if (!first_) out_ += '\t';
        first_ = false;
    }
    void escape(std::string_view v) { driver_support::AppendEscaped(out_, v, kCopyTextEscapes); }

    std::string& out_;
    bool first_ = true;
};

// Appends one source value for column c; false with *error when it does not
// fit. Values of the column's own storage class go straight through; others
// are converted to the column's dataset type first.
template <class Encoder>
inline bool EncodeValue(Encoder& enc, const LoadColumn& c, StorageClass sourceStorage,
                        const dataset::RowView& row, std::string* error) {
    if (row.isNull(c.source)) {
        enc.null();
        return true;
    }
    if (c.direct) {
        switch (sourceStorage) {
            case StorageClass::kInt64:
                return enc.integer(c.kind, row.getInt(c.source), error);
            case StorageClass::kDouble:
                return enc.real(c.kind, row.getDouble(c.source), error);
            case StorageClass::kBool:
                return enc.boolean(row.getBool(c.source));
            case StorageClass::kDecimal:
                return enc.decimal(row.getBytes(c.source), error);
            case StorageClass::kDate:
                return enc.date(row.getDate(c.source).days, error);
            case StorageClass::kTime:
                return enc.time(row.getTime(c.source).micros);
            case StorageClass::kDateTime:
                return enc.dateTime(row.getDateTime(c.source).micros, error);
            case StorageClass::kText:
            case StorageClass::kBytes:
                return enc.bytes(c.kind, row.getBytes(c.source), error);
            case StorageClass::kVariant:
                break;  // no column is of this class: converted below
        }
    }
    const dataset::Value source = row.value(c.source);
    const std::optional<dataset::Value> v = dataset::ConvertValue(source, c.type);
    if (!v) {
        *error = "the value \"" + source.toText().substr(0, 40) + "\" cannot be stored as " +
                 std::string(dataset::FieldTypeName(c.type));
        return false;
    }
    if (auto x = v->asInt()) return enc.integer(c.kind, *x, error);
    if (auto x = v->asDouble()) return enc.real(c.kind, *x, error);
    if (auto x = v->asBool()) return enc.boolean(*x);
    if (auto x = v->asDecimal()) return enc.decimal(x->text, error);
    if (auto x = v->asDate()) return enc.date(x->days, error);
    if (auto x = v->asTime()) return enc.time(x->micros);
    if (auto x = v->asDateTime()) return enc.dateTime(x->micros, error);
    if (auto x = v->asString()) return enc.bytes(c.kind, *x, error);
    enc.null();
    return true;
}

}  // namespace corvane::db::pg_detail
