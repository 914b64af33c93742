#pragma once

// Field definitions of a dataset: the type codes, their storage classes and
// the per-field facts (size, precision, scale, required) that a .cds file
// keeps so a table can be re-created from it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::dataset {

// Type codes of dataset fields. The numbers are stored in .cds files and
// never change; new codes are only ever added.
enum class FieldType : std::uint8_t {
    ftUnknown = 0,
    ftString = 1,    // text of at most `size` characters
    ftSmallint = 2,  // 16-bit integer
    ftInteger = 3,   // 32-bit integer
    ftWord = 4,      // 16-bit unsigned integer
    ftBoolean = 5,
    ftFloat = 6,     // IEEE double
    ftCurrency = 7,  // IEEE double holding money
    ftBCD = 8,       // exact decimal (precision, scale)
    ftDate = 9,
    ftTime = 10,
    ftDateTime = 11,
    ftBytes = 12,     // fixed-length binary
    ftVarBytes = 13,  // variable-length binary of at most `size` bytes
    ftAutoInc = 14,   // integer the database assigns
    ftBlob = 15,
    ftMemo = 16,  // long text
    ftGraphic = 17,
    ftFmtMemo = 18,
    ftParadoxOle = 19,
    ftDBaseOle = 20,
    ftTypedBinary = 21,
    ftFixedChar = 23,  // blank-padded text of exactly `size` characters
    ftWideString = 24,
    ftLargeint = 25,   // 64-bit integer
    ftVariant = 32,    // each value of its own class: integer, real, text or bytes
    ftGuid = 35,       // text form of a GUID/UUID
    ftTimeStamp = 36,  // date and time with fractions of a second
    ftFMTBcd = 37,     // exact decimal of up to 64 digits
};

// How a field's values are held in memory and on disk.
enum class StorageClass : std::uint8_t {
    kInt64,   // every integer type
    kDouble,  // ftFloat, ftCurrency
    kBool,
    kDate,      // days since 1970-01-01
    kTime,      // microseconds since midnight
    kDateTime,  // microseconds since 1970-01-01 00:00:00, wall clock (no time zone)
    kDecimal,   // canonical decimal text: [-]digits[.digits], NaN, Infinity, -Infinity
    kText,      // UTF-8 text
    kBytes,     // raw bytes
    kVariant,   // ftVariant: a VariantClass per value
};

// The class of one value of an ftVariant field. The numbers are the tag
// byte that precedes the value in a .cds file and never change.
enum class VariantClass : std::uint8_t {
    kInteger = 1,  // held as kInt64
    kReal = 2,     // held as kDouble
    kText = 3,     // held as kText
    kBytes = 4,    // held as kBytes
};

// The storage class of a type code; false when the code is not one of ours.
bool StorageClassOf(FieldType type, StorageClass* out);
StorageClass StorageClassOf(FieldType type);  // precondition: IsKnownFieldType(type)
bool IsKnownFieldType(std::uint8_t code);

// "ftString", "ftLargeint", ...; "ftUnknown" for codes we do not know.
std::string_view FieldTypeName(FieldType type);

struct FieldDef {
    std::string name;
    FieldType type = FieldType::ftString;
    std::uint32_t size = 0;       // declared length of text and byte fields, 0 for numbers
    std::uint16_t precision = 0;  // total digits of exact decimals
    std::uint16_t scale = 0;      // digits after the point of exact decimals
    bool required = false;        // NOT NULL in the source

    friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

using FieldDefs = std::vector<FieldDef>;

// Index of the field whose name equals `name` ignoring ASCII letter case, or -1.
int FindField(const FieldDefs& fields, std::string_view name);

}  // namespace corvane::dataset
