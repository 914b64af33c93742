/*
 * Maps SQLite declared column types to dataset fields and to the checks that reading them needs.
 * AffinityOf applies SQLite's affinity rules. DeclaredColumn turns a declared type into a Column
 * holding a field and the scan mode the kinds pass should run. DeclaredKinds gives the storage
 * classes a field type holds, for strict reads and for ChooseField, which keeps the declared field
 * when the scanned Seen fits it and otherwise picks a wider one. QueryField picks fields for query
 * result columns, and KindName words storage classes for error messages.
 */
#include "db/sqlite/sqlite_types.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

#include "util/text.h"

namespace corvane::db::sqlite_detail {

// A blank string becomes empty, which AffinityOf treats as no declared type.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && util::AsciiUpper(a) == util::AsciiUpper(b);
}

// The tests run in SQLite's own order and the first match wins: "FLOATING POINT" is integer
// because "POINT" holds INT, and "CHARINT" is integer too.
Affinity AffinityOf(std::string_view declared) {
    const std::string up = util::AsciiUpper(declared);
    if (up.find("INT") != std::string::npos) return Affinity::kInteger;
    if (up.find("CHAR") != std::string::npos || up.find("CLOB") != std::string::npos ||
        up.find("TEXT") != std::string::npos) {
        return Affinity::kText;
    }
    // An empty or blank declared type gets blob affinity, as in SQLite.
    if (up.find("BLOB") != std::string::npos || Trimmed(up).empty()) return Affinity::kBlob;
    if (up.find("REAL") != std::string::npos || up.find("FLOA") != std::string::npos ||
        up.find("DOUB") != std::string::npos) {
        return Affinity::kReal;
    }
    // Anything else, such as DECIMAL, BOOLEAN or DATE, gets numeric affinity.
    return Affinity::kNumeric;
}

namespace {

// The numbers in "(n)" or "(p, s)" of a declared type; 0 where absent.
void DeclaredNumbers(std::string_view declared, std::uint32_t* first, std::uint32_t* second) {
    *first = *second = 0;
    // "DECIMAL(10, 2)" gives 10 and 2, and "VARCHAR(40)" gives 40 and 0. A first number that is
    // missing, negative or too large for 32 bits gives 0 and 0.
    const std::size_t open = declared.find('(');
    if (open == std::string_view::npos) return;
    std::string_view rest = Trimmed(declared.substr(open + 1));
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), *first);
    if (r.ec != std::errc()) {
        *first = 0;
        return;
    }
    rest = Trimmed(rest.substr(static_cast<std::size_t>(r.ptr - rest.data())));
    if (!rest.empty() && rest.front() == ',') {
        rest = Trimmed(rest.substr(1));
        // A bad second number keeps the first, so "(10, x)" gives 10 and 0.
        if (std::from_chars(rest.data(), rest.data() + rest.size(), *second).ec != std::errc()) {
            *second = 0;
        }
    }
}

// Types of numeric affinity whose declared name asks for a field of its
// own, by a word it contains, tried in this order (TIMESTAMP and DATETIME
// before the DATE and TIME in them).
struct NamedType {
    std::string_view word;
    FieldType type;
    int scan;
};

// Only numeric-affinity types reach this list; "BOOLEAN" matches BOOL, and "TIMESTAMP" matches
// before the TIME it contains.
constexpr NamedType kNamedNumericTypes[] = {
    {"BOOL", FieldType::ftBoolean, kScanBool},
    {"TIMESTAMP", FieldType::ftTimeStamp, kScanDateTime},
    {"DATETIME", FieldType::ftDateTime, kScanDateTime},
    {"DATE", FieldType::ftDate, kScanDate},
    {"TIME", FieldType::ftTime, kScanTime},
};

}  // namespace

// The column is required under NOT NULL or as a rowid alias. A blob affinity or the exact type ANY
// marks it loose, and ChooseField never widens a loose column to the exact decimal field.
Column DeclaredColumn(std::string name, std::string_view declared, bool notNull, bool rowidAlias) {
    Column c;
    c.affinity = AffinityOf(declared);
    FieldDef& f = c.field;
    f.name = std::move(name);
    f.required = notNull || rowidAlias;
    const std::string up = util::AsciiUpper(declared);
    c.loose = c.affinity == Affinity::kBlob || Trimmed(up) == "ANY";
    std::uint32_t n1, n2;
    DeclaredNumbers(up, &n1, &n2);
    auto has = [&](std::string_view word) { return up.find(word) != std::string::npos; };
    switch (c.affinity) {
        case Affinity::kInteger:
            // A rowid alias holds only integers in SQLite, so it is not scanned.
            f.type = rowidAlias ? FieldType::ftAutoInc : FieldType::ftLargeint;
            if (rowidAlias) c.scan = kScanNone;
            break;
        case Affinity::kText:
            // "VARCHAR(40)" becomes a 40-character string whose length is scanned; "TEXT" or
            // "VARCHAR(0)" becomes a memo.
            if (n1 > 0) {
                f.type = FieldType::ftString;
                f.size = n1;
                c.scan = kScanLength;
            } else {
                f.type = FieldType::ftMemo;
            }
            break;
        case Affinity::kBlob:
            f.type = FieldType::ftBlob;
            break;
        case Affinity::kReal:
            f.type = FieldType::ftFloat;
            break;
        case Affinity::kNumeric:
            // find_if projects each entry onto its word and tests it with has(), so the first word
            // found in the declared type decides.
            if (const auto* named = std::ranges::find_if(kNamedNumericTypes, has, &NamedType::word);
                named != std::end(kNamedNumericTypes)) {
                f.type = named->type;
                c.scan = named->scan;
            } else {
                f.type = FieldType::ftFMTBcd;
                c.scan = kScanFinite;
                // Precision and scale are clamped to 16 bits, so "NUMERIC(100000)" gets a
                // precision of 65535.
                f.precision = static_cast<std::uint16_t>(std::min<std::uint32_t>(n1, 65535));
                f.scale = static_cast<std::uint16_t>(std::min<std::uint32_t>(n2, 65535));
            }
            break;
    }
    return c;
}

// The result uses the Seen kind bits, so strict reads and ChooseField can mask against it; field
// types not listed accept only blobs.
std::int64_t DeclaredKinds(FieldType type) {
    switch (type) {
        case FieldType::ftAutoInc:
        case FieldType::ftLargeint:
        case FieldType::ftBoolean:
            return kSeenInteger;
        case FieldType::ftFloat:
            return kSeenReal;
        case FieldType::ftFMTBcd:
            return kSeenInteger | kSeenReal;
        case FieldType::ftDate:
        case FieldType::ftTime:
        case FieldType::ftDateTime:
        case FieldType::ftTimeStamp:
        case FieldType::ftString:
        case FieldType::ftMemo:
            return kSeenText;
        case FieldType::ftVariant:
            return kSeenInteger | kSeenReal | kSeenText | kSeenBlob;
        default:
            return kSeenBlob;
    }
}

FieldDef ChooseField(const Column& c, const Seen& s) {
    const std::int64_t seen = s.flags;
    const std::int64_t kinds = seen & 15;
    const FieldDef& f = c.field;
    // fits starts true only if every storage class seen is one the declared type holds; the switch
    // then adds that type's content check.
    bool fits = (kinds & ~DeclaredKinds(f.type)) == 0;
    switch (f.type) {
        case FieldType::ftBoolean:
            fits = fits && !(seen & kIntegerNotBool);
            break;
        case FieldType::ftFMTBcd:
            fits = fits && !(seen & kRealNotFinite);
            break;
        case FieldType::ftDate:
        case FieldType::ftTime:
        case FieldType::ftDateTime:
        case FieldType::ftTimeStamp:
            fits = fits && !(seen & kTextNotTyped);
            break;
        case FieldType::ftString:
            // Text of 12 characters in a VARCHAR(10) column fails here, and the column becomes a
            // memo.
            fits = fits && s.maxChars <= f.size;
            break;
        default:
            break;
    }
    auto only = [&](std::int64_t allowed) { return (kinds & ~allowed) == 0; };
    if (fits) return f;
    // The wider field keeps name and required, but not size, precision or scale.
    FieldDef wide;
    wide.name = f.name;
    wide.required = f.required;
    if (only(kSeenInteger)) {
        wide.type = FieldType::ftLargeint;
    } else if (only(kSeenReal)) {
        wide.type = FieldType::ftFloat;
    } else if (only(kSeenInteger | kSeenReal) && !(seen & kRealNotFinite) && !c.loose) {
        wide.type = FieldType::ftFMTBcd;  // exact; reals keep their point
    } else if (only(kSeenText)) {
        wide.type = FieldType::ftMemo;
    } else if (only(kSeenBlob)) {
        wide.type = FieldType::ftBlob;
    } else {
        // No one field type brings every value back in its class.
        wide.type = FieldType::ftVariant;
    }
    return wide;
}

// The article is part of the phrase, since stream's error builds "an integer value that a field of
// type ...".
std::string_view KindName(int sqliteType) {
    switch (sqliteType) {
        case SQLITE_INTEGER:
            return "an integer";
        case SQLITE_FLOAT:
            return "a real";
        case SQLITE_TEXT:
            return "a text";
        case SQLITE_BLOB:
            return "a blob";
        default:
            return "a NULL";
    }
}

FieldDef QueryField(sqlite3_stmt* s, int i, bool haveRow) {
    const char* decl = sqlite3_column_decltype(s, i);
    const char* name = sqlite3_column_name(s, i);
    FieldDef f;
    // Query reads run neither a kinds pass nor strict checks, so declared fields that also check
    // content are widened to ones that check only the storage class: booleans to Largeint, and
    // dates, times and sized strings to memo with no size.
    if (decl != nullptr && AffinityOf(decl) != Affinity::kBlob) {
        f = DeclaredColumn(name ? name : "", decl, false, false).field;
        switch (f.type) {
            case FieldType::ftBoolean:
                f.type = FieldType::ftLargeint;
                break;
            case FieldType::ftDate:
            case FieldType::ftTime:
            case FieldType::ftDateTime:
            case FieldType::ftTimeStamp:
            case FieldType::ftString:
                f.type = FieldType::ftMemo;
                f.size = 0;
                break;
            default:
                break;
        }
        return f;
    }
    f.name = name ? name : "";
    // Otherwise the first row's storage class decides. With no row, or a NULL in it, a declared
    // type containing BLOB gives a blob field and anything else a memo.
    const int t = haveRow ? sqlite3_column_type(s, i) : SQLITE_NULL;
    switch (t) {
        case SQLITE_INTEGER:
            f.type = FieldType::ftLargeint;
            break;
        case SQLITE_FLOAT:
            f.type = FieldType::ftFloat;
            break;
        case SQLITE_BLOB:
            f.type = FieldType::ftBlob;
            break;
        default:
            f.type = decl != nullptr && util::AsciiUpper(decl).find("BLOB") != std::string::npos
                         ? FieldType::ftBlob
                         : FieldType::ftMemo;
            break;
    }
    return f;
}

}  // namespace corvane::db::sqlite_detail
