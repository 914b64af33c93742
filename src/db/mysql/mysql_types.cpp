/*
 * Maps a column's description to a dataset field in two steps. InfoFromField (a result's metadata)
 * or InfoFromCatalog (an information_schema.COLUMNS row) fills one ColumnInfo, and MapColumn turns
 * that into a FieldDef. Types whose field depends only on the type and its sign come from the
 * kPlainTypes table. The rest are chosen case by case, and an auto-increment integer then
 * overrides either choice. LowerAscii folds the catalogue's text so that type names and extras
 * compare whatever their case.
 */
#include "db/mysql/mysql_types.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace corvane::db::mysql_detail {

using dataset::FieldDef;
using dataset::FieldType;

// Only bytes 'A' to 'Z' change, so the bytes of a multibyte UTF-8 sequence (all 0x80 and above)
// pass through untouched; for example "VARCHAR" becomes "varchar".
std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

// These are the types MapColumn lets become ftAutoInc; YEAR counts, while BIT and DECIMAL do not,
// so an auto-increment flag on them leaves their mapped field as it is.
bool IsIntegerType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 ||
           t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// Lengths above 32 bits are clamped to UINT32_MAX instead of wrapping, so a huge declared length
// never turns into a small size.
std::uint32_t Size32(std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

// The types whose field follows from the type and its sign alone; the
// date-time fields keep the type's fractional digits in scale.
struct PlainType {
    enum_field_types type;
    FieldType field;
    FieldType unsignedField;
    // When set, MapColumn copies the column's fractional digits into scale, capped at 6.
    bool fractions;
};

// Searched by type with the first match taken, and each type appears once. TINYINT UNSIGNED
// (0..255) still fits ftSmallint, SMALLINT UNSIGNED needs ftWord, and INT UNSIGNED needs
// ftLargeint. BIGINT is left out because its unsigned form needs a decimal, not a fixed field.
constexpr PlainType kPlainTypes[] = {
    {MYSQL_TYPE_TINY, FieldType::ftSmallint, FieldType::ftSmallint, false},
    {MYSQL_TYPE_YEAR, FieldType::ftSmallint, FieldType::ftSmallint, false},
    {MYSQL_TYPE_SHORT, FieldType::ftSmallint, FieldType::ftWord, false},
    {MYSQL_TYPE_INT24, FieldType::ftInteger, FieldType::ftInteger, false},
    {MYSQL_TYPE_LONG, FieldType::ftInteger, FieldType::ftLargeint, false},
    {MYSQL_TYPE_FLOAT, FieldType::ftFloat, FieldType::ftFloat, false},
    {MYSQL_TYPE_DOUBLE, FieldType::ftFloat, FieldType::ftFloat, false},
    {MYSQL_TYPE_DATE, FieldType::ftDate, FieldType::ftDate, false},
    {MYSQL_TYPE_NEWDATE, FieldType::ftDate, FieldType::ftDate, false},
    {MYSQL_TYPE_TIME, FieldType::ftTime, FieldType::ftTime, true},
    {MYSQL_TYPE_TIME2, FieldType::ftTime, FieldType::ftTime, true},
    {MYSQL_TYPE_DATETIME, FieldType::ftDateTime, FieldType::ftDateTime, true},
    {MYSQL_TYPE_DATETIME2, FieldType::ftDateTime, FieldType::ftDateTime, true},
    {MYSQL_TYPE_TIMESTAMP, FieldType::ftTimeStamp, FieldType::ftTimeStamp, true},
    {MYSQL_TYPE_TIMESTAMP2, FieldType::ftTimeStamp, FieldType::ftTimeStamp, true},
};

}  // namespace

// The plain table is tried first, then the switch, and the auto-increment override runs last. For
// example, BIGINT UNSIGNED AUTO_INCREMENT is first set to ftFMTBcd(20, 0) and then becomes
// ftAutoInc with precision and scale reset to 0.
FieldDef MapColumn(const ColumnInfo& c) {
    FieldDef f;
    f.name = c.name;
    f.required = c.notNull;
    // Narrows precision and scale to 16 bits for the field.
    auto decimal = [&f](unsigned precision, unsigned scale) {
        f.type = FieldType::ftFMTBcd;
        f.precision = static_cast<std::uint16_t>(precision);
        f.scale = static_cast<std::uint16_t>(scale);
    };
    if (const auto* plain = std::ranges::find(kPlainTypes, c.type, &PlainType::type);
        plain != std::end(kPlainTypes)) {
        f.type = c.isUnsigned ? plain->unsignedField : plain->field;
        // TIME(3) keeps scale 3; any larger count of fractional digits is stored as 6.
        if (plain->fractions) f.scale = static_cast<std::uint16_t>(std::min(c.scale, 6u));
    } else {
        switch (c.type) {
            case MYSQL_TYPE_LONGLONG:
                if (c.isUnsigned) {
                    // Twenty digits hold the largest unsigned 64-bit value, 18446744073709551615.
                    decimal(20, 0);
                } else {
                    f.type = FieldType::ftLargeint;
                }
                break;
            case MYSQL_TYPE_DECIMAL:
            case MYSQL_TYPE_NEWDECIMAL:
                // A zero precision from the metadata becomes 1, so the field never gets
                // ftFMTBcd(0, s).
                decimal(std::max(c.precision, 1u), c.scale);
                break;
            case MYSQL_TYPE_BIT:
                // length counts bits here: 1 bit is a boolean, up to 63 bits fit a signed 64-bit
                // integer, and 64 bits can exceed it, so they go to a 20-digit decimal.
                if (c.length <= 1) {
                    f.type = FieldType::ftBoolean;
                } else if (c.length < 64) {
                    f.type = FieldType::ftLargeint;
                } else {
                    decimal(20, 0);
                }
                break;
            case MYSQL_TYPE_STRING:
                // typeName is checked before the enum or set flag and before the binary flag, so a
                // uuid column maps to ftGuid whatever those flags say.
                if (c.typeName == "uuid") {
                    f.type = FieldType::ftGuid;
                } else if (c.isEnumOrSet) {
                    f.type = FieldType::ftString;
                } else {
                    f.type = c.isBinary ? FieldType::ftBytes : FieldType::ftFixedChar;
                }
                f.size = Size32(c.length);
                break;
            case MYSQL_TYPE_VARCHAR:
            case MYSQL_TYPE_VAR_STRING:
                // ftVarBytes requires an empty typeName, so inet4 and inet6 columns map to
                // ftString even if they are marked binary.
                f.type =
                    c.isBinary && c.typeName.empty() ? FieldType::ftVarBytes : FieldType::ftString;
                f.size = Size32(c.length);
                break;
            case MYSQL_TYPE_GEOMETRY:
                f.type = FieldType::ftBlob;
                f.size = Size32(c.length);
                break;
            // A column whose type is NULL gets a string field with no size.
            case MYSQL_TYPE_NULL:
                f.type = FieldType::ftString;
                break;
            default:  // the *BLOB and *TEXT types, JSON, and anything newer
                f.type = c.isBinary ? FieldType::ftBlob : FieldType::ftMemo;
                f.size = Size32(c.length);
                break;
        }
    }
    // This runs after every branch. Precision and scale are cleared because the decimal branches
    // may have set them.
    if (c.autoIncrement && IsIntegerType(c.type)) {
        f.type = FieldType::ftAutoInc;
        f.precision = f.scale = 0;
    }
    return f;
}

// Flags come from the field's flag bits; character set number 63 is the client library's binary
// set, which marks byte data rather than text.
ColumnInfo InfoFromField(const MYSQL_FIELD& f) {
    ColumnInfo c;
    c.name.assign(f.name, f.name_length);
    c.type = f.type;
    c.isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
    c.isBinary = f.charsetnr == 63;
    c.isEnumOrSet = (f.flags & (ENUM_FLAG | SET_FLAG)) != 0;
    c.autoIncrement = (f.flags & AUTO_INCREMENT_FLAG) != 0;
    c.notNull = (f.flags & NOT_NULL_FLAG) != 0;
    c.length = f.length;
    MARIADB_CONST_STRING name{};
    // typeName is filled only when the attribute call succeeds and returns a non-empty name;
    // otherwise it stays empty.
    if (mariadb_field_attr(&name, &f, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) == 0 && name.length) {
        c.typeName.assign(name.str, name.length);
    }
    switch (f.type) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: {
            // The display width counts the sign and the point.
            std::uint64_t p = f.length;
            // For example, a signed DECIMAL(10,2) reports a length of 12: removing the point gives
            // 11 and removing the sign gives 10. An unsigned one reports 11 and also ends at 10.
            // The p > 0 tests keep p from wrapping below zero.
            if (f.decimals > 0 && p > 0) --p;
            if (!c.isUnsigned && p > 0) --p;
            c.precision = static_cast<unsigned>(p);
            c.scale = f.decimals;
            break;
        }
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            // Only these three types carry their fractional digits into scale here.
            c.scale = f.decimals;
            break;
        default:
            // For example, VARCHAR(10) in a character set of up to 4 bytes per character reports
            // 40, and 40 / 4 gives back 10 characters.
            if (!c.isBinary) {
                // Text widths are in bytes of the result's character set.
                const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr);
                // An unknown character set number (a null result) or a one-byte set leaves the
                // length as reported.
                if (cs && cs->char_maxlen > 1) c.length /= cs->char_maxlen;
            }
            break;
    }
    return c;
}

// A catalogue row of information_schema.COLUMNS (see catalogColumns).
ColumnInfo InfoFromCatalog(const std::vector<std::optional<std::string>>& row) {
    // A NULL cell reads as empty text. number reads a NULL or non-numeric cell as 0; a leading
    // number followed by other text, such as "10abc", reads as 10.
    auto text = [&row](std::size_t i) -> std::string { return row[i] ? *row[i] : std::string(); };
    auto number = [&row](std::size_t i) -> std::uint64_t {
        std::uint64_t v = 0;
        if (row[i]) std::from_chars(row[i]->data(), row[i]->data() + row[i]->size(), v);
        return v;
    };
    // Cells read: 0 name, 1 data type, 2 full column type, 3 length, 4 numeric precision, 5
    // numeric scale, 6 nullability, 7 extra, 8 fractional-second digits.
    ColumnInfo c;
    c.name = text(0);
    const std::string type = LowerAscii(text(1));
    const std::string columnType = LowerAscii(text(2));
    const std::string extra = LowerAscii(text(7));
    // The sign comes from the full column type, for example "int(10) unsigned".
    c.isUnsigned = columnType.find("unsigned") != std::string::npos;
    // Compared exactly, without folding case.
    c.notNull = text(6) == "NO";
    c.autoIncrement = extra.find("auto_increment") != std::string::npos;
    // Matches any extra text containing "generated", such as "virtual generated" once folded.
    c.generated = extra.find("generated") != std::string::npos;
    // Set from cell 3 for every type; BIT, uuid and the inet types replace it below.
    c.length = number(3);
    struct Name {
        std::string_view name;
        enum_field_types type;
        bool binary;
    };
    // Matched exactly against the folded data type name. The binary flag sets isBinary, and that
    // flag steers MapColumn between the byte fields and the text fields.
    static constexpr Name kTypes[] = {
        {"tinyint", MYSQL_TYPE_TINY, false},
        {"smallint", MYSQL_TYPE_SHORT, false},
        {"mediumint", MYSQL_TYPE_INT24, false},
        {"int", MYSQL_TYPE_LONG, false},
        {"integer", MYSQL_TYPE_LONG, false},
        {"bigint", MYSQL_TYPE_LONGLONG, false},
        {"decimal", MYSQL_TYPE_NEWDECIMAL, false},
        {"numeric", MYSQL_TYPE_NEWDECIMAL, false},
        {"float", MYSQL_TYPE_FLOAT, false},
        {"double", MYSQL_TYPE_DOUBLE, false},
        {"real", MYSQL_TYPE_DOUBLE, false},
        {"bit", MYSQL_TYPE_BIT, true},
        {"date", MYSQL_TYPE_DATE, false},
        {"time", MYSQL_TYPE_TIME, false},
        {"datetime", MYSQL_TYPE_DATETIME, false},
        {"timestamp", MYSQL_TYPE_TIMESTAMP, false},
        {"year", MYSQL_TYPE_YEAR, false},
        {"char", MYSQL_TYPE_STRING, false},
        {"binary", MYSQL_TYPE_STRING, true},
        {"varchar", MYSQL_TYPE_VAR_STRING, false},
        {"varbinary", MYSQL_TYPE_VAR_STRING, true},
        {"enum", MYSQL_TYPE_STRING, false},
        {"set", MYSQL_TYPE_STRING, false},
        {"uuid", MYSQL_TYPE_STRING, false},
        {"inet4", MYSQL_TYPE_VAR_STRING, false},
        {"inet6", MYSQL_TYPE_VAR_STRING, false},
        {"tinyblob", MYSQL_TYPE_BLOB, true},
        {"blob", MYSQL_TYPE_BLOB, true},
        {"mediumblob", MYSQL_TYPE_BLOB, true},
        {"longblob", MYSQL_TYPE_BLOB, true},
        {"geometry", MYSQL_TYPE_GEOMETRY, true},
        {"point", MYSQL_TYPE_GEOMETRY, true},
        {"linestring", MYSQL_TYPE_GEOMETRY, true},
        {"polygon", MYSQL_TYPE_GEOMETRY, true},
        {"multipoint", MYSQL_TYPE_GEOMETRY, true},
        {"multilinestring", MYSQL_TYPE_GEOMETRY, true},
        {"multipolygon", MYSQL_TYPE_GEOMETRY, true},
        {"geometrycollection", MYSQL_TYPE_GEOMETRY, true},
    };
    // A name missing from the table stays MYSQL_TYPE_BLOB with isBinary false, which MapColumn's
    // default case turns into ftMemo.
    c.type = MYSQL_TYPE_BLOB;  // *text, json and types this table does not know: long text
    for (const Name& n : kTypes) {
        if (type == n.name) {
            c.type = n.type;
            c.isBinary = n.binary;
            break;
        }
    }
    c.isEnumOrSet = type == "enum" || type == "set";
    // MapColumn relies on typeName: uuid becomes ftGuid, and a non-empty name keeps the inet types
    // from ever becoming ftVarBytes.
    if (type == "uuid" || type == "inet4" || type == "inet6") c.typeName = type;
    // These are the longest text forms: 36 characters for a UUID, 15 for a dotted IPv4 address, 39
    // for a full IPv6 address.
    if (type == "uuid") c.length = 36;
    if (type == "inet4") c.length = 15;
    if (type == "inet6") c.length = 39;
    switch (c.type) {
        case MYSQL_TYPE_BIT:
            // For BIT, the bit count is read from cell 4 in place of cell 3.
            c.length = number(4);
            break;
        case MYSQL_TYPE_NEWDECIMAL:
            c.precision = static_cast<unsigned>(number(4));
            c.scale = static_cast<unsigned>(number(5));
            break;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            // The fractional-second digits come from cell 8; every other type leaves scale at 0.
            c.scale = static_cast<unsigned>(number(8));
            break;
        default:
            break;
    }
    return c;
}

}  // namespace corvane::db::mysql_detail
