#pragma once

// PostgreSQL's column types and the dataset's: how a column's values travel
// (Kind, decided from its base type's oid) and the field that keeps them
// without loss. Also the driver's descriptions of a table's columns and of
// a load's columns. Pure functions, any thread, no errors: a type without a
// dataset type of its own travels as the server's text form (Kind::kOther).

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/field.h"
#include "db/driver_support/enum_table.h"

namespace corvane::db::pg_detail {

using dataset::FieldDef;
using dataset::FieldType;
using dataset::StorageClass;

// Built-in type oids; they are fixed in every PostgreSQL release.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kJsonOid = 114;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimeOid = 1083;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;
constexpr Oid kNumericOid = 1700;
constexpr Oid kUuidOid = 2950;
constexpr Oid kJsonbOid = 3802;

// How a column's values travel; decided from the column's (base) type.
enum class Kind : std::uint8_t {
    kBool,
    kInt2,
    kInt4,
    kInt8,
    kOid,
    kFloat4,
    kFloat8,
    kNumeric,
    kDate,
    kTime,
    kTimestamp,  // timestamp and timestamptz
    kText,       // text, varchar, bpchar, name, json, enum labels: the same bytes in both formats
    kJsonb,
    kBytea,
    kUuid,
    kOther,  // no dataset type of its own: travels as the server's text form
};

// What a column of each kind is: its field (before what the column's typmod
// adds), the storage class of the values it holds as they are
// (NaturalStorage), and the bytes of a value in the binary COPY form (0:
// the length varies).
struct KindTraits {
    Kind kind;
    FieldType type;
    std::uint32_t size;
    StorageClass storage;
    std::int32_t binaryWidth;
};

inline constexpr KindTraits kKindTraits[] = {
    {Kind::kBool, FieldType::ftBoolean, 0, StorageClass::kBool, 1},
    {Kind::kInt2, FieldType::ftSmallint, 0, StorageClass::kInt64, 2},
    {Kind::kInt4, FieldType::ftInteger, 0, StorageClass::kInt64, 4},
    {Kind::kInt8, FieldType::ftLargeint, 0, StorageClass::kInt64, 8},
    {Kind::kOid, FieldType::ftLargeint, 0, StorageClass::kInt64, 4},
    {Kind::kFloat4, FieldType::ftFloat, 0, StorageClass::kDouble, 4},
    {Kind::kFloat8, FieldType::ftFloat, 0, StorageClass::kDouble, 8},
    {Kind::kNumeric, FieldType::ftFMTBcd, 0, StorageClass::kDecimal, 0},
    {Kind::kDate, FieldType::ftDate, 0, StorageClass::kDate, 4},
    {Kind::kTime, FieldType::ftTime, 0, StorageClass::kTime, 8},
    {Kind::kTimestamp, FieldType::ftTimeStamp, 0, StorageClass::kDateTime, 8},
    {Kind::kText, FieldType::ftMemo, 0, StorageClass::kText, 0},
    {Kind::kJsonb, FieldType::ftMemo, 0, StorageClass::kText, 0},
    {Kind::kBytea, FieldType::ftBlob, 0, StorageClass::kText, 0},
    {Kind::kUuid, FieldType::ftGuid, 36, StorageClass::kText, 16},
    {Kind::kOther, FieldType::ftMemo, 0, StorageClass::kText, 0},
};
static_assert(driver_support::IsEnumTable(kKindTraits, &KindTraits::kind, Kind::kOther));

// Bytes of a value of kind in the binary COPY form; 0 where the length
// varies. Inline: exports check every value's length against it.
inline std::int32_t BinaryWidth(Kind kind) {
    return driver_support::EnumRow(kKindTraits, kind).binaryWidth;
}

// The kind of values of a column of type (typtype from pg_type: 'e' for enums).
Kind KindOf(Oid type, char typtype);

bool IsIntegerKind(Kind k);
bool IsStringKind(Kind k);

// The dataset field that holds a column's values without loss.
FieldDef FieldFor(std::string name, Oid type, int typmod, Kind kind, bool notNull, bool autoInc);

// The storage class of the values a column of kind holds as they are.
StorageClass NaturalStorage(Kind kind);

struct ColumnDesc {
    Oid type = 0;
    int typmod = -1;
    Kind kind = Kind::kOther;
    Oid sequence = 0;    // the sequence behind an auto-increment column, or 0
    std::string output;  // the type's output function, schema-qualified and quoted
    FieldDef field;
};

struct TableDesc {
    Oid oid = 0;
    char relkind = 'r';
    std::vector<ColumnDesc> columns;  // generated columns left out: the server computes them
};

// Per-column plan of a load.
struct LoadColumn {
    Kind kind;
    FieldType type;  // the column's dataset type: where other kinds of values convert to
    std::size_t source;
    bool direct;  // the source's storage class is the column's own: no conversion
};

}  // namespace corvane::db::pg_detail
