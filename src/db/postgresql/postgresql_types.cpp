/*
 * Maps a PostgreSQL column's type oid to the Kind its values travel in, and turns that Kind plus
 * the column's typmod into the dataset field that holds its values. KindOf searches the built-in
 * table and otherwise falls back on the pg_type typtype. FieldFor starts from the Kind's row in
 * kKindTraits and narrows it from the typmod: numeric precision and scale, varchar and bpchar
 * lengths, and name's fixed size. It then marks integer kinds as auto-increment when asked.
 */
#include "db/postgresql/postgresql_types.h"

#include <algorithm>
#include <iterator>

namespace corvane::db::pg_detail {

namespace {

// The built-in types whose values travel in a kind of their own.
struct BuiltInType {
    Oid oid;
    Kind kind;
};

// Searched linearly by oid; several oids share one Kind (timestamp and timestamptz, the text-like
// types), so the map is not one-to-one.
constexpr BuiltInType kBuiltInTypes[] = {
    {kBoolOid, Kind::kBool},
    {kInt2Oid, Kind::kInt2},
    {kInt4Oid, Kind::kInt4},
    {kInt8Oid, Kind::kInt8},
    {kOidOid, Kind::kOid},
    {kFloat4Oid, Kind::kFloat4},
    {kFloat8Oid, Kind::kFloat8},
    {kNumericOid, Kind::kNumeric},
    {kDateOid, Kind::kDate},
    {kTimeOid, Kind::kTime},
    {kTimestampOid, Kind::kTimestamp},
    {kTimestamptzOid, Kind::kTimestamp},
    {kTextOid, Kind::kText},
    {kVarcharOid, Kind::kText},
    {kBpcharOid, Kind::kText},
    {kNameOid, Kind::kText},
    {kJsonOid, Kind::kText},
    {kJsonbOid, Kind::kJsonb},
    {kByteaOid, Kind::kBytea},
    {kUuidOid, Kind::kUuid},
};

}  // namespace

Kind KindOf(Oid type, char typtype) {
    // An oid that is not in the table yields the end pointer; only then is typtype consulted, so a
    // built-in oid wins over typtype.
    const auto* builtIn = std::ranges::find(kBuiltInTypes, type, &BuiltInType::oid);
    if (builtIn != std::end(kBuiltInTypes)) return builtIn->kind;
    // Enum values are sent and received as their labels.
    return typtype == 'e' ? Kind::kText : Kind::kOther;
}

bool IsIntegerKind(Kind k) {
    return k == Kind::kInt2 || k == Kind::kInt4 || k == Kind::kInt8;
}

bool IsStringKind(Kind k) {
    return k == Kind::kText || k == Kind::kJsonb || k == Kind::kBytea || k == Kind::kUuid ||
           k == Kind::kOther;
}

// A typmod under 4, such as ColumnDesc's default -1, leaves the kKindTraits field untouched, so
// unsized numeric keeps precision 0 and plain varchar stays a memo.
FieldDef FieldFor(std::string name, Oid type, int typmod, Kind kind, bool notNull, bool autoInc) {
    FieldDef f;
    f.name = std::move(name);
    f.required = notNull;
    const KindTraits& traits = driver_support::EnumRow(kKindTraits, kind);
    f.type = traits.type;
    f.size = traits.size;
    if (kind == Kind::kNumeric && typmod >= 4) {
        // typmod - 4 = precision << 16 | scale (11-bit signed since 15).
        const int packed = typmod - 4;
        int precision = (packed >> 16) & 0xffff;
        // Sign-extends the low 11 bits. Example: numeric(10,2) packs to 10<<16|2, giving precision
        // 10 and scale 2; numeric(5,-2) stores 0x7fe, and XOR 1024 minus 1024 gives -2.
        int scale = ((packed & 0x7ff) ^ 1024) - 1024;
        if (scale < 0) {
            // numeric(p, -s) rounds to tens: it holds p - s integer digits.
            precision -= scale;
            scale = 0;
        }
        f.precision = static_cast<std::uint16_t>(precision);
        f.scale = static_cast<std::uint16_t>(scale);
    } else if (kind == Kind::kText) {
        if (type == kVarcharOid && typmod >= 4) {
            f.type = FieldType::ftString;
            // The length is typmod minus its 4-byte offset: varchar(20) arrives as typmod 24,
            // giving size 20.
            f.size = static_cast<std::uint32_t>(typmod - 4);
        } else if (type == kBpcharOid && typmod >= 4) {
            f.type = FieldType::ftFixedChar;
            f.size = static_cast<std::uint32_t>(typmod - 4);
        } else if (type == kNameOid) {
            f.type = FieldType::ftString;
            f.size = 63;
        }
    }
    // Runs last so it overrides the integer field type; autoInc on a non-integer kind changes
    // nothing.
    if (autoInc && IsIntegerKind(kind)) f.type = FieldType::ftAutoInc;
    return f;
}

StorageClass NaturalStorage(Kind kind) {
    return driver_support::EnumRow(kKindTraits, kind).storage;
}

}  // namespace corvane::db::pg_detail
