#include "db/postgresql/postgresql_types.h"

namespace corvane::db::pg_detail {

Kind KindOf(Oid type, char typtype) {
    switch (type) {
        case kBoolOid:
            return Kind::kBool;
        case kInt2Oid:
            return Kind::kInt2;
        case kInt4Oid:
            return Kind::kInt4;
        case kInt8Oid:
            return Kind::kInt8;
        case kOidOid:
            return Kind::kOid;
        case kFloat4Oid:
            return Kind::kFloat4;
        case kFloat8Oid:
            return Kind::kFloat8;
        case kNumericOid:
            return Kind::kNumeric;
        case kDateOid:
            return Kind::kDate;
        case kTimeOid:
            return Kind::kTime;
        case kTimestampOid:
        case kTimestamptzOid:
            return Kind::kTimestamp;
        case kTextOid:
        case kVarcharOid:
        case kBpcharOid:
        case kNameOid:
        case kJsonOid:
            return Kind::kText;
        case kJsonbOid:
            return Kind::kJsonb;
        case kByteaOid:
            return Kind::kBytea;
        case kUuidOid:
            return Kind::kUuid;
        default:
            // Enum values are sent and received as their labels.
            return typtype == 'e' ? Kind::kText : Kind::kOther;
    }
}

bool IsIntegerKind(Kind k) {
    return k == Kind::kInt2 || k == Kind::kInt4 || k == Kind::kInt8;
}

bool IsStringKind(Kind k) {
    return k == Kind::kText || k == Kind::kJsonb || k == Kind::kBytea || k == Kind::kUuid ||
           k == Kind::kOther;
}

FieldDef FieldFor(std::string name, Oid type, int typmod, Kind kind, bool notNull, bool autoInc) {
    FieldDef f;
    f.name = std::move(name);
    f.required = notNull;
    switch (kind) {
        case Kind::kBool:
            f.type = FieldType::ftBoolean;
            break;
        case Kind::kInt2:
            f.type = FieldType::ftSmallint;
            break;
        case Kind::kInt4:
            f.type = FieldType::ftInteger;
            break;
        case Kind::kInt8:
        case Kind::kOid:
            f.type = FieldType::ftLargeint;
            break;
        case Kind::kFloat4:
        case Kind::kFloat8:
            f.type = FieldType::ftFloat;
            break;
        case Kind::kNumeric:
            f.type = FieldType::ftFMTBcd;
            if (typmod >= 4) {
                // typmod - 4 = precision << 16 | scale (11-bit signed since 15).
                const int packed = typmod - 4;
                int precision = (packed >> 16) & 0xffff;
                int scale = ((packed & 0x7ff) ^ 1024) - 1024;
                if (scale < 0) {
                    // numeric(p, -s) rounds to tens: it holds p - s integer digits.
                    precision -= scale;
                    scale = 0;
                }
                f.precision = static_cast<std::uint16_t>(precision);
                f.scale = static_cast<std::uint16_t>(scale);
            }
            break;
        case Kind::kDate:
            f.type = FieldType::ftDate;
            break;
        case Kind::kTime:
            f.type = FieldType::ftTime;
            break;
        case Kind::kTimestamp:
            f.type = FieldType::ftTimeStamp;
            break;
        case Kind::kText:
            if (type == kVarcharOid && typmod >= 4) {
                f.type = FieldType::ftString;
                f.size = static_cast<std::uint32_t>(typmod - 4);
            } else if (type == kBpcharOid && typmod >= 4) {
                f.type = FieldType::ftFixedChar;
                f.size = static_cast<std::uint32_t>(typmod - 4);
            } else if (type == kNameOid) {
                f.type = FieldType::ftString;
                f.size = 63;
            } else {
                f.type = FieldType::ftMemo;
            }
            break;
        case Kind::kJsonb:
        case Kind::kOther:
            f.type = FieldType::ftMemo;
            break;
        case Kind::kBytea:
            f.type = FieldType::ftBlob;
            break;
        case Kind::kUuid:
            f.type = FieldType::ftGuid;
            f.size = 36;
            break;
    }
    if (autoInc && IsIntegerKind(kind)) f.type = FieldType::ftAutoInc;
    return f;
}

StorageClass NaturalStorage(Kind kind) {
    switch (kind) {
        case Kind::kBool:
            return StorageClass::kBool;
        case Kind::kInt2:
        case Kind::kInt4:
        case Kind::kInt8:
        case Kind::kOid:
            return StorageClass::kInt64;
        case Kind::kFloat4:
        case Kind::kFloat8:
            return StorageClass::kDouble;
        case Kind::kNumeric:
            return StorageClass::kDecimal;
        case Kind::kDate:
            return StorageClass::kDate;
        case Kind::kTime:
            return StorageClass::kTime;
        case Kind::kTimestamp:
            return StorageClass::kDateTime;
        default:
            return StorageClass::kText;
    }
}

}  // namespace corvane::db::pg_detail
