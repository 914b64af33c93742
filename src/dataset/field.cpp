#include "dataset/field.h"

#include <cassert>

#include "util/text.h"

namespace corvane::dataset {

bool StorageClassOf(FieldType type, StorageClass* out) {
    StorageClass c;
    switch (type) {
        case FieldType::ftSmallint:
        case FieldType::ftInteger:
        case FieldType::ftWord:
        case FieldType::ftAutoInc:
        case FieldType::ftLargeint:
            c = StorageClass::kInt64;
            break;
        case FieldType::ftFloat:
        case FieldType::ftCurrency:
            c = StorageClass::kDouble;
            break;
        case FieldType::ftBoolean:
            c = StorageClass::kBool;
            break;
        case FieldType::ftDate:
            c = StorageClass::kDate;
            break;
        case FieldType::ftTime:
            c = StorageClass::kTime;
            break;
        case FieldType::ftDateTime:
        case FieldType::ftTimeStamp:
            c = StorageClass::kDateTime;
            break;
        case FieldType::ftBCD:
        case FieldType::ftFMTBcd:
            c = StorageClass::kDecimal;
            break;
        case FieldType::ftString:
        case FieldType::ftMemo:
        case FieldType::ftFmtMemo:
        case FieldType::ftFixedChar:
        case FieldType::ftWideString:
        case FieldType::ftGuid:
            c = StorageClass::kText;
            break;
        case FieldType::ftBytes:
        case FieldType::ftVarBytes:
        case FieldType::ftBlob:
        case FieldType::ftGraphic:
        case FieldType::ftParadoxOle:
        case FieldType::ftDBaseOle:
        case FieldType::ftTypedBinary:
            c = StorageClass::kBytes;
            break;
        case FieldType::ftVariant:
            c = StorageClass::kVariant;
            break;
        default:
            return false;
    }
    if (out) *out = c;
    return true;
}

StorageClass StorageClassOf(FieldType type) {
    StorageClass c = StorageClass::kBytes;
    [[maybe_unused]] bool known = StorageClassOf(type, &c);
    assert(known);
    return c;
}

bool IsKnownFieldType(std::uint8_t code) {
    return StorageClassOf(static_cast<FieldType>(code), nullptr);
}

std::string_view FieldTypeName(FieldType type) {
    switch (type) {
        case FieldType::ftString:
            return "ftString";
        case FieldType::ftSmallint:
            return "ftSmallint";
        case FieldType::ftInteger:
            return "ftInteger";
        case FieldType::ftWord:
            return "ftWord";
        case FieldType::ftBoolean:
            return "ftBoolean";
        case FieldType::ftFloat:
            return "ftFloat";
        case FieldType::ftCurrency:
            return "ftCurrency";
        case FieldType::ftBCD:
            return "ftBCD";
        case FieldType::ftDate:
            return "ftDate";
        case FieldType::ftTime:
            return "ftTime";
        case FieldType::ftDateTime:
            return "ftDateTime";
        case FieldType::ftBytes:
            return "ftBytes";
        case FieldType::ftVarBytes:
            return "ftVarBytes";
        case FieldType::ftAutoInc:
            return "ftAutoInc";
        case FieldType::ftBlob:
            return "ftBlob";
        case FieldType::ftMemo:
            return "ftMemo";
        case FieldType::ftGraphic:
            return "ftGraphic";
        case FieldType::ftFmtMemo:
            return "ftFmtMemo";
        case FieldType::ftParadoxOle:
            return "ftParadoxOle";
        case FieldType::ftDBaseOle:
            return "ftDBaseOle";
        case FieldType::ftTypedBinary:
            return "ftTypedBinary";
        case FieldType::ftFixedChar:
            return "ftFixedChar";
        case FieldType::ftWideString:
            return "ftWideString";
        case FieldType::ftLargeint:
            return "ftLargeint";
        case FieldType::ftVariant:
            return "ftVariant";
        case FieldType::ftGuid:
            return "ftGuid";
        case FieldType::ftTimeStamp:
            return "ftTimeStamp";
        case FieldType::ftFMTBcd:
            return "ftFMTBcd";
        case FieldType::ftUnknown:
            break;
    }
    return "ftUnknown";
}

int FindField(const FieldDefs& fields, std::string_view name) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (util::EqualsIgnoringAsciiCase(fields[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace corvane::dataset
