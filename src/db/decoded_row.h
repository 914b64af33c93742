#pragma once

// A result row whose values a driver has decoded once into typed slots:
// integers, booleans, dates, times and date-times as int64, doubles as
// double, text and bytes as views into the driver's buffers or into the
// row's own per-column scratch strings. Drivers fill the members directly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace corvane::db {

class DecodedRow final : public ResultRow {
public:
    DecodedRow() = default;
    explicit DecodedRow(std::size_t n) { resize(n); }

    // n columns, every one NULL.
    void resize(std::size_t n) {
        null_.assign(n, 1);
        num_.assign(n, Slot{});
        bytes_.assign(n, {});
        scratch_.resize(n);
    }

    bool isNull(std::size_t i) const override { return null_[i] != 0; }
    std::int64_t getInt(std::size_t i) const override { return num_[i].i; }
    double getDouble(std::size_t i) const override { return num_[i].d; }
    bool getBool(std::size_t i) const override { return num_[i].i != 0; }
    dataset::Date getDate(std::size_t i) const override {
        return dataset::Date{static_cast<std::int32_t>(num_[i].i)};
    }
    dataset::Time getTime(std::size_t i) const override { return dataset::Time{num_[i].i}; }
    dataset::DateTime getDateTime(std::size_t i) const override {
        return dataset::DateTime{num_[i].i};
    }
    std::string_view getBytes(std::size_t i) const override { return bytes_[i]; }

    union Slot {
        std::int64_t i;
        double d;
    };
    std::vector<std::uint8_t> null_;
    std::vector<Slot> num_;
    std::vector<std::string_view> bytes_;
    std::vector<std::string> scratch_;  // per column, reused: converted text
};

}  // namespace corvane::db
