#pragma once

// Declared column types and the dataset fields for them. SQLite keeps a type
// per value, so a declared type only proposes a field: ChooseField settles
// it from what the kinds pass saw (Seen), QueryField for a query's result.
// Pure functions, any thread, no errors.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "dataset/field.h"

namespace corvane::db::sqlite_detail {

using dataset::FieldDef;
using dataset::FieldType;

// SQLite's column affinity rules (https://sqlite.org/datatype3.html, 3.1).
enum class Affinity { kInteger, kText, kBlob, kReal, kNumeric };

Affinity AffinityOf(std::string_view declared);

// What the aggregate pass looks at in a column besides the kinds of its values.
enum ScanMode : int {
    kScanNone = 0,   // a rowid: always an integer
    kScanKinds = 1,  // only the kinds: the pass gets typeof(x) and never reads the value
    kScanFinite = 2,
    kScanBool = 3,
    kScanDate = 4,
    kScanTime = 5,
    kScanDateTime = 6,
    kScanLength = 7,
};

struct Column {
    Affinity affinity = Affinity::kBlob;
    FieldDef field;  // the declared type's field; the values may need a wider one
    int scan = kScanKinds;
    // Declared without a type that speaks of its values (none, BLOB, ANY):
    // a column that mixes kinds of numbers keeps each value's kind too.
    bool loose = false;
};

// The field type a declared type asks for, when every value fits it.
Column DeclaredColumn(std::string name, std::string_view declared, bool notNull, bool rowidAlias);

// What the kinds pass notes of a column's values: the kinds seen (kSeen*)
// and what the column's ScanMode checks.
constexpr std::int64_t kSeenInteger = 1;
constexpr std::int64_t kSeenReal = 2;
constexpr std::int64_t kSeenText = 4;
constexpr std::int64_t kSeenBlob = 8;
constexpr std::int64_t kIntegerNotBool = 16;
constexpr std::int64_t kRealNotFinite = 32;
constexpr std::int64_t kTextNotTyped = 64;

struct Seen {
    std::int64_t flags = 0;
    std::int64_t maxChars = 0;  // of text values, in kScanLength
};

// The kinds of value (kSeen* bits) a field of the declared type holds as it is.
std::int64_t DeclaredKinds(FieldType type);

// The kSeen* bit of a value of SQLite's storage class sqliteType.
inline std::int64_t SeenKindOf(int sqliteType) {
    switch (sqliteType) {
        case SQLITE_INTEGER:
            return kSeenInteger;
        case SQLITE_FLOAT:
            return kSeenReal;
        case SQLITE_TEXT:
            return kSeenText;
        default:
            return kSeenBlob;
    }
}

// The field for a column given what the aggregate pass saw.
FieldDef ChooseField(const Column& c, const Seen& s);

// "an integer", "a real", ...: a value of SQLite's storage class sqliteType.
std::string_view KindName(int sqliteType);

// The field of a query's result column: the declared type's field where the
// column comes from a table, otherwise the kind of the first row's value.
// Types whose values cannot be checked in advance are widened (booleans to
// integers, dates, times and text of a declared length to long text); a
// later value that its field cannot hold ends the query with an error.
FieldDef QueryField(sqlite3_stmt* s, int i, bool haveRow);

// s without white space at either end.
std::string_view Trimmed(std::string_view s);

// Whether a and b are equal but for ASCII case.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace corvane::db::sqlite_detail
