/*
 * Maps each known field type code to its name and storage class through one table, kTypes, and a
 * lookup array built from it at compile time, so finding a code's entry costs one index rather
 * than a search. Every query about a code (storage class, whether it is known, its name) goes
 * through Find(), which returns nullptr for codes absent from the table. FindField looks up field
 * definitions by name.
 */
#include "dataset/field.h"

#include <array>
#include <cassert>

#include "util/text.h"

namespace corvane::dataset {

namespace {

// Every field type a set may hold: its name and how its values are kept.
struct TypeInfo {
    FieldType type;
    std::string_view name;
    StorageClass storage;
};

constexpr TypeInfo kTypes[] = {
    {FieldType::ftString, "ftString", StorageClass::kText},
    {FieldType::ftSmallint, "ftSmallint", StorageClass::kInt64},
    {FieldType::ftInteger, "ftInteger", StorageClass::kInt64},
    {FieldType::ftWord, "ftWord", StorageClass::kInt64},
    {FieldType::ftBoolean, "ftBoolean", StorageClass::kBool},
    {FieldType::ftFloat, "ftFloat", StorageClass::kDouble},
    {FieldType::ftCurrency, "ftCurrency", StorageClass::kDouble},
    {FieldType::ftBCD, "ftBCD", StorageClass::kDecimal},
    {FieldType::ftDate, "ftDate", StorageClass::kDate},
    {FieldType::ftTime, "ftTime", StorageClass::kTime},
    {FieldType::ftDateTime, "ftDateTime", StorageClass::kDateTime},
    {FieldType::ftBytes, "ftBytes", StorageClass::kBytes},
    {FieldType::ftVarBytes, "ftVarBytes", StorageClass::kBytes},
    {FieldType::ftAutoInc, "ftAutoInc", StorageClass::kInt64},
    {FieldType::ftBlob, "ftBlob", StorageClass::kBytes},
    {FieldType::ftMemo, "ftMemo", StorageClass::kText},
    {FieldType::ftGraphic, "ftGraphic", StorageClass::kBytes},
    {FieldType::ftFmtMemo, "ftFmtMemo", StorageClass::kText},
    {FieldType::ftParadoxOle, "ftParadoxOle", StorageClass::kBytes},
    {FieldType::ftDBaseOle, "ftDBaseOle", StorageClass::kBytes},
    {FieldType::ftTypedBinary, "ftTypedBinary", StorageClass::kBytes},
    {FieldType::ftFixedChar, "ftFixedChar", StorageClass::kText},
    {FieldType::ftWideString, "ftWideString", StorageClass::kText},
    {FieldType::ftLargeint, "ftLargeint", StorageClass::kInt64},
    {FieldType::ftVariant, "ftVariant", StorageClass::kVariant},
    {FieldType::ftGuid, "ftGuid", StorageClass::kText},
    {FieldType::ftTimeStamp, "ftTimeStamp", StorageClass::kDateTime},
    {FieldType::ftFMTBcd, "ftFMTBcd", StorageClass::kDecimal},
};

// Each type code's place in kTypes, -1 for codes that name no type: the
// storage class is asked per value.
constexpr auto kPlaceOfCode = [] {
    // One slot per code value; 64 covers 37, the highest code in use. Codes with no entry, such as
    // 0 (ftUnknown) or 22, keep -1.
    std::array<int, 64> place{};
    place.fill(-1);
    for (std::size_t i = 0; i < std::size(kTypes); ++i) {
        place[static_cast<std::size_t>(kTypes[i].type)] = static_cast<int>(i);
    }
    return place;
}();

const TypeInfo* Find(FieldType type) {
    const auto code = static_cast<std::size_t>(type);
    // The size test comes first, so a code of 64 or more, which IsKnownFieldType can pass from any
    // byte, is refused without reading past the array.
    if (code >= kPlaceOfCode.size() || kPlaceOfCode[code] < 0) return nullptr;
    return &kTypes[static_cast<std::size_t>(kPlaceOfCode[code])];
}

}  // namespace

bool StorageClassOf(FieldType type, StorageClass* out) {
    const TypeInfo* t = Find(type);
    if (!t) return false;
    if (out) *out = t->storage;
    return true;
}

StorageClass StorageClassOf(FieldType type) {
    // With assertions off, an unknown code goes unnoticed and yields kBytes, the starting value.
    StorageClass c = StorageClass::kBytes;
    [[maybe_unused]] bool known = StorageClassOf(type, &c);
    assert(known);
    return c;
}

bool IsKnownFieldType(std::uint8_t code) {
    // Any byte value is accepted here; Find refuses those outside the table.
    return Find(static_cast<FieldType>(code)) != nullptr;
}

std::string_view FieldTypeName(FieldType type) {
    const TypeInfo* t = Find(type);
    // Codes absent from kTypes, ftUnknown itself among them, all get this name.
    return t ? t->name : "ftUnknown";
}

int FindField(const FieldDefs& fields, std::string_view name) {
    for (size_t i = 0; i < fields.size(); ++i) {
        // Names are compared with ASCII case folded and the first match wins, so of two names that
        // differ only in case, the later one can never be found.
        if (util::EqualsIgnoringAsciiCase(fields[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace corvane::dataset
