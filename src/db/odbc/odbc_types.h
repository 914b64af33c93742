#pragma once

// ODBC's SQL types and the dataset's field types, and the C forms values of
// each storage class travel in to and from a driver (Form). Pure functions,
// any thread, no errors: a type it does not know is read as the driver's
// text. The Form helpers are inline: reads and loads ask them for every value.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dataset/field.h"
#include "db/driver_support/enum_table.h"

namespace corvane::db::odbc_detail {

using dataset::FieldDef;
using dataset::FieldType;
using dataset::StorageClass;

// Text and binary columns declared longer than this (or without a size) are
// bound with a short buffer; longer values are read again whole.
constexpr std::size_t kMaxBoundChars = 4000;
constexpr std::size_t kPrefixBytes = 1024;

// SQL Server's own types, as FreeTDS reports them.
constexpr SQLSMALLINT kSsTime2 = -154;
constexpr SQLSMALLINT kSsTimestampOffset = -155;

inline bool IsIntegerType(SQLSMALLINT t) {
    return t == SQL_TINYINT || t == SQL_SMALLINT || t == SQL_INTEGER || t == SQL_BIGINT;
}

inline bool IsLengthType(SQLSMALLINT t) {
    return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR ||
           t == SQL_BINARY || t == SQL_VARBINARY;
}

inline bool IsBinaryType(SQLSMALLINT t) {
    return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}

// The dataset field that holds a column's values without loss.
FieldDef FieldFor(std::string name, SQLSMALLINT type, long long size, long long digits,
                  bool required, bool autoInc);

// The numbers in "(n)" or "(p, s)" of a declared type name; drivers for
// engines that keep the declared text (SQLite) report them unreliably.
bool DeclaredNumbers(std::string_view typeName, long long* first, long long* second);

// How a value of each storage class travels to and from the driver.
enum class Form : std::uint8_t {
    kInt,
    kDouble,
    kBit,
    kDate,
    kTimestamp,
    kTime,
    kDecimal,
    kText,
    kBinary,
    // Timestamps are written as text: some drivers cut the fraction of the C
    // struct to milliseconds.
    kTimestampText,
};

// The form of a storage class (kTimestampText is chosen by loads only).
Form FormOf(StorageClass s);

// Each form's C type, and the bytes of one value of the forms of a fixed
// size (0: a variable form, which travels as a length and its bytes).
struct FormTraits {
    Form form;
    SQLSMALLINT cType;
    std::size_t fixedSize;
};

inline constexpr FormTraits kFormTraits[] = {
    {Form::kInt, SQL_C_SBIGINT, sizeof(SQLBIGINT)},
    {Form::kDouble, SQL_C_DOUBLE, sizeof(SQLDOUBLE)},
    {Form::kBit, SQL_C_BIT, sizeof(SQLCHAR)},
    {Form::kDate, SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT)},
    {Form::kTimestamp, SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT)},
    {Form::kTime, SQL_C_CHAR, 0},  // as text: the C time struct has no fractions
    {Form::kDecimal, SQL_C_CHAR, 0},
    {Form::kText, SQL_C_WCHAR, 0},
    {Form::kBinary, SQL_C_BINARY, 0},
    {Form::kTimestampText, SQL_C_CHAR, 0},
};
static_assert(driver_support::IsEnumTable(kFormTraits, &FormTraits::form, Form::kTimestampText));

inline bool IsVariable(Form f) {
    return driver_support::EnumRow(kFormTraits, f).fixedSize == 0;
}

inline SQLSMALLINT ReadCType(Form f) {
    return driver_support::EnumRow(kFormTraits, f).cType;
}

inline std::size_t FixedSize(Form f) {
    return driver_support::EnumRow(kFormTraits, f).fixedSize;
}

// Bytes the driver puts after a variable value in a buffer.
inline std::size_t Terminator(Form f) {
    if (f == Form::kText) return sizeof(SQLWCHAR);
    if (f == Form::kBinary) return 0;
    return 1;
}

// Bytes of a bound buffer for one value of the field.
std::size_t BoundWidth(const FieldDef& f, Form form);

// A column as the catalogue describes it, with the field for its values.
struct ColumnDesc {
    FieldDef field;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    std::string typeName;
    long long size = 0;
    long long digits = 0;
};

}  // namespace corvane::db::odbc_detail
