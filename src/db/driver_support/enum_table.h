#pragma once

// Lookup tables with one row for each value of an enum, kept in the enum's
// order, so that a value finds its row by its number: the drivers' maps
// from their own kinds and forms to dataset types and client-library codes.
//
// Every row names its key; IsEnumTable checks at compile time that row i
// holds the value numbered i and that no value is left out, so a table
// cannot drift from its enum. Pure, any thread, no errors. Inline and
// constexpr: reads and loads look rows up for every value.

#include <cstddef>

namespace corvane::db::driver_support {

// Whether rows holds, in order, one row for each value 0..last of the enum
// (each row's value being row.*key).
template <class Row, std::size_t N, class Enum>
constexpr bool IsEnumTable(const Row (&rows)[N], Enum Row::*key, Enum last) {
    if (N != static_cast<std::size_t>(last) + 1) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].*key) != i) return false;
    }
    return true;
}

// The row of value in a table that IsEnumTable accepts.
template <class Row, std::size_t N, class Enum>
constexpr const Row& EnumRow(const Row (&rows)[N], Enum value) {
    return rows[static_cast<std::size_t>(value)];
}

}  // namespace corvane::db::driver_support
