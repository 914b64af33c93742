#include "db/odbc/odbc_types.h"

#include <algorithm>
#include <charconv>

namespace corvane::db::odbc_detail {

FieldDef FieldFor(std::string name, SQLSMALLINT type, long long size, long long digits,
                  bool required, bool autoInc) {
    FieldDef f;
    f.name = std::move(name);
    f.required = required;
    const bool sized = size > 0 && static_cast<std::size_t>(size) <= kMaxBoundChars * 16;
    const auto size32 = static_cast<std::uint32_t>(sized ? size : 0);
    switch (type) {
        case SQL_BIT:
            f.type = FieldType::ftBoolean;
            break;
        case SQL_TINYINT:
        case SQL_SMALLINT:
            f.type = FieldType::ftSmallint;
            break;
        case SQL_INTEGER:
            f.type = FieldType::ftInteger;
            break;
        case SQL_BIGINT:
            f.type = FieldType::ftLargeint;
            break;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
            f.type = FieldType::ftFloat;
            break;
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            // As the native drivers have it: the same table gives the same file.
            f.type = FieldType::ftFMTBcd;
            f.precision = static_cast<std::uint16_t>(std::clamp<long long>(size, 0, 1000));
            f.scale = static_cast<std::uint16_t>(std::clamp<long long>(digits, 0, 1000));
            break;
        case SQL_TYPE_DATE:
        case SQL_DATE:
            f.type = FieldType::ftDate;
            break;
        case SQL_TYPE_TIME:
        case SQL_TIME:
        case kSsTime2:
            f.type = FieldType::ftTime;
            break;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TIMESTAMP:
            f.type = FieldType::ftTimeStamp;
            break;
        case SQL_CHAR:
        case SQL_WCHAR:
            f.type = sized ? FieldType::ftFixedChar : FieldType::ftMemo;
            f.size = size32;
            break;
        case SQL_VARCHAR:
        case SQL_WVARCHAR:
            f.type = sized ? FieldType::ftString : FieldType::ftMemo;
            f.size = size32;
            break;
        case SQL_BINARY:
            f.type = sized ? FieldType::ftBytes : FieldType::ftBlob;
            f.size = size32;
            break;
        case SQL_VARBINARY:
            f.type = sized ? FieldType::ftVarBytes : FieldType::ftBlob;
            f.size = size32;
            break;
        case SQL_LONGVARBINARY:
            f.type = FieldType::ftBlob;
            break;
        case SQL_GUID:
            f.type = FieldType::ftGuid;
            f.size = 36;
            break;
        case kSsTimestampOffset:
            // The offset has no place in a date-time field: kept as its text.
            f.type = FieldType::ftString;
            f.size = 40;
            break;
        default:
            // Long text, XML, intervals and anything unknown: the driver's text form.
            f.type = FieldType::ftMemo;
            break;
    }
    if (autoInc && IsIntegerType(type)) f.type = FieldType::ftAutoInc;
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

Form FormOf(StorageClass s) {
    switch (s) {
        case StorageClass::kInt64:
            return Form::kInt;
        case StorageClass::kDouble:
            return Form::kDouble;
        case StorageClass::kBool:
            return Form::kBit;
        case StorageClass::kDate:
            return Form::kDate;
        case StorageClass::kTime:
            return Form::kTime;
        case StorageClass::kDateTime:
            return Form::kTimestamp;
        case StorageClass::kDecimal:
            return Form::kDecimal;
        case StorageClass::kText:
            return Form::kText;
        case StorageClass::kBytes:
            return Form::kBinary;
        case StorageClass::kVariant:
            break;  // no column is of this class; loads convert its values
    }
    return Form::kText;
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
