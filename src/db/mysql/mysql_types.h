#pragma once

// The engine's column types and the dataset's field types, for both the
// catalogue (information_schema.COLUMNS) and a result's metadata. Pure
// functions, any thread, no errors: a type it does not know maps to long
// text or a blob.
//
// How column types are kept (values read from a column and loaded into a
// column of the same declared type come back unchanged):
//   TINYINT (also TINYINT(1), which can hold 2), YEAR  -> ftSmallint
//   SMALLINT -> ftSmallint, SMALLINT UNSIGNED -> ftWord
//   MEDIUMINT (signed or not), INT -> ftInteger; INT UNSIGNED -> ftLargeint
//   BIGINT -> ftLargeint; BIGINT UNSIGNED -> ftFMTBcd(20, 0), since it holds
//     values above the largest 64-bit signed integer
//   AUTO_INCREMENT integers -> ftAutoInc (a BIGINT UNSIGNED value above
//     9223372036854775807 fails the read rather than being cut)
//   BIT(1) -> ftBoolean; BIT(2..63) -> ftLargeint; BIT(64) -> ftFMTBcd(20, 0)
//   DECIMAL(p, s) -> ftFMTBcd(p, s); FLOAT, DOUBLE -> ftFloat (FLOAT widened
//     exactly)
//   DATE -> ftDate; DATETIME(n) -> ftDateTime; TIMESTAMP(n) -> ftTimeStamp;
//     TIME(n) -> ftTime; `scale` carries the fractional digits n.
//     TIMESTAMP values are read and written in UTC (session time_zone
//     '+00:00'). TIME values outside 00:00-24:00 (the engine allows
//     -838:59:59 to 838:59:59) are kept as signed microseconds.
//     Dates that are not calendar dates ('0000-00-00', a zero month or day,
//     or a day past the month's end under ALLOW_INVALID_DATES) are kept
//     below every real date the engine accepts; see OffCalendarIndex.
//   CHAR -> ftFixedChar, VARCHAR, ENUM, SET, INET4, INET6 -> ftString,
//     *TEXT and JSON -> ftMemo, UUID -> ftGuid; size is the declared length
//     in characters
//   BINARY -> ftBytes, VARBINARY -> ftVarBytes, *BLOB and GEOMETRY (the
//     engine's own format, which loads back as it is) -> ftBlob

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/field.h"

namespace corvane::db::mysql_detail {

// What the catalogue or a result's metadata says about one column, in one
// form for both.
struct ColumnInfo {
    std::string name;
    enum_field_types type = MYSQL_TYPE_STRING;
    bool isUnsigned = false;
    bool isBinary = false;
    bool isEnumOrSet = false;
    bool autoIncrement = false;
    bool notNull = false;
    bool generated = false;
    std::uint64_t length = 0;  // characters; bytes for binary types; bits for BIT
    unsigned precision = 0;
    unsigned scale = 0;    // decimal digits; fractional second digits
    std::string typeName;  // MariaDB's own type names: uuid, inet6, inet4
};

// The field that keeps a column's values (see above).
dataset::FieldDef MapColumn(const ColumnInfo& c);

// A column of a result, from its metadata.
ColumnInfo InfoFromField(const MYSQL_FIELD& f);

// A catalogue row of information_schema.COLUMNS (see catalogColumns).
ColumnInfo InfoFromCatalog(const std::vector<std::optional<std::string>>& row);

// s with ASCII A-Z folded to a-z; other bytes stay.
std::string LowerAscii(std::string_view s);

}  // namespace corvane::db::mysql_detail
