#include "db/odbc/odbc_types.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

namespace corvane::db::odbc_detail {

namespace {

// Marks the rows of SqlTypeField whose size is the column's.
constexpr std::uint32_t kColumnSize = UINT32_MAX;

// The field of each SQL type; a type not here (long text, XML, intervals,
// anything unknown) is read as the driver's text form, long text.
struct SqlTypeField {
    SQLSMALLINT sqlType;
    FieldType type;
    std::uint32_t size;
};

constexpr SqlTypeField kSqlTypeFields[] = {
    {SQL_BIT, FieldType::ftBoolean, 0},
    {SQL_TINYINT, FieldType::ftSmallint, 0},
    {SQL_SMALLINT, FieldType::ftSmallint, 0},
    {SQL_INTEGER, FieldType::ftInteger, 0},
    {SQL_BIGINT, FieldType::ftLargeint, 0},
    {SQL_REAL, FieldType::ftFloat, 0},
    {SQL_FLOAT, FieldType::ftFloat, 0},
    {SQL_DOUBLE, FieldType::ftFloat, 0},
    {SQL_DECIMAL, FieldType::ftFMTBcd, 0},
    {SQL_NUMERIC, FieldType::ftFMTBcd, 0},
    {SQL_TYPE_DATE, FieldType::ftDate, 0},
    {SQL_DATE, FieldType::ftDate, 0},
    {SQL_TYPE_TIME, FieldType::ftTime, 0},
    {SQL_TIME, FieldType::ftTime, 0},
    {kSsTime2, FieldType::ftTime, 0},
    {SQL_TYPE_TIMESTAMP, FieldType::ftTimeStamp, 0},
    {SQL_TIMESTAMP, FieldType::ftTimeStamp, 0},
    {SQL_CHAR, FieldType::ftFixedChar, kColumnSize},
    {SQL_WCHAR, FieldType::ftFixedChar, kColumnSize},
    {SQL_VARCHAR, FieldType::ftString, kColumnSize},
    {SQL_WVARCHAR, FieldType::ftString, kColumnSize},
    {SQL_BINARY, FieldType::ftBytes, kColumnSize},
    {SQL_VARBINARY, FieldType::ftVarBytes, kColumnSize},
    {SQL_LONGVARBINARY, FieldType::ftBlob, 0},
    {SQL_GUID, FieldType::ftGuid, 36},
    // The offset has no place in a date-time field: kept as its text.
    {kSsTimestampOffset, FieldType::ftString, 40},
};

}  // namespace

FieldDef FieldFor(std::string name, SQLSMALLINT type, long long size, long long digits,
                  bool required, bool autoInc) {
    FieldDef f;
    f.name = std::move(name);
    f.required = required;
    const auto* known = std::ranges::find(kSqlTypeFields, type, &SqlTypeField::sqlType);
    f.type = known != std::end(kSqlTypeFields) ? known->type : FieldType::ftMemo;
    f.size = known != std::end(kSqlTypeFields) ? known->size : 0;
    if (f.size == kColumnSize) {
        const bool sized = size > 0 && static_cast<std::size_t>(size) <= kMaxBoundChars * 16;
        f.size = sized ? static_cast<std::uint32_t>(size) : 0;
    }
    if (f.type == FieldType::ftFMTBcd) {
        // As the native drivers have it: the same table gives the same file.
        f.precision = static_cast<std::uint16_t>(std::clamp<long long>(size, 0, 1000));
        f.scale = static_cast<std::uint16_t>(std::clamp<long long>(digits, 0, 1000));
    }
    if (autoInc && IsIntegerType(type)) f.type = FieldType::ftAutoInc;
    // Text and binary columns without a size a buffer can hold: long text or a blob.
    if (f.type == FieldType::ftString || f.type == FieldType::ftFixedChar ||
        f.type == FieldType::ftBytes || f.type == FieldType::ftVarBytes) {
        if (f.size == 0) f.type = IsBinaryType(type) ? FieldType::ftBlob : FieldType::ftMemo;
    }
    return f;
}

bool DeclaredNumbers(std::string_view typeName, long long* first, long long* second) {
    const std::size_t open = typeName.find('(');
    if (open == std::string_view::npos) return false;
    std::string_view rest = typeName.substr(open + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), *first);
    if (r.ec != std::errc()) return false;
    rest.remove_prefix(static_cast<std::size_t>(r.ptr - rest.data()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    *second = 0;
    if (!rest.empty() && rest.front() == ',') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (std::from_chars(rest.data(), rest.data() + rest.size(), *second).ec != std::errc()) {
            *second = 0;
        }
    }
    return true;
}

namespace {

// The form of each storage class. No column is of kVariant: loads convert
// its values, and the text form is its place holder.
struct StorageForm {
    StorageClass storage;
    Form form;
};

constexpr StorageForm kStorageForms[] = {
    {StorageClass::kInt64, Form::kInt},       {StorageClass::kDouble, Form::kDouble},
    {StorageClass::kBool, Form::kBit},        {StorageClass::kDate, Form::kDate},
    {StorageClass::kTime, Form::kTime},       {StorageClass::kDateTime, Form::kTimestamp},
    {StorageClass::kDecimal, Form::kDecimal}, {StorageClass::kText, Form::kText},
    {StorageClass::kBytes, Form::kBinary},    {StorageClass::kVariant, Form::kText},
};
static_assert(driver_support::IsEnumTable(kStorageForms, &StorageForm::storage,
                                          StorageClass::kVariant));

}  // namespace

Form FormOf(StorageClass s) {
    return driver_support::EnumRow(kStorageForms, s).form;
}

std::size_t BoundWidth(const FieldDef& f, Form form) {
    if (!IsVariable(form)) return FixedSize(form);
    switch (form) {
        case Form::kTime:
            return 32;
        case Form::kDecimal:
            return std::max<std::size_t>(f.precision + 4u, 48);
        case Form::kText:
            // A character may take two UTF-16 units.
            if (f.size > 0 && f.size <= kMaxBoundChars) return (2 * f.size + 1) * sizeof(SQLWCHAR);
            return kPrefixBytes;
        default:
            if (f.size > 0 && f.size <= kMaxBoundChars) return std::max<std::size_t>(f.size, 16);
            return kPrefixBytes;
    }
}

}  // namespace corvane::db::odbc_detail
