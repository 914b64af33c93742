// The drivers' maps from each engine's column types to dataset fields, case
// by case: a type that lands on another field type, size, precision or
// scale writes files that restore into other tables. The engines' own tests
// see only the types their servers report; these cover every branch.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "dataset/field.h"
#include "db/mysql/mysql_types.h"
#include "db/odbc/odbc_types.h"
#include "db/postgresql/postgresql_types.h"
#include "db/sqlite/sqlite_types.h"

namespace corvane::db {
namespace {

using dataset::FieldDef;
using dataset::FieldType;
using dataset::StorageClass;
using enum FieldType;

// "ftString(20) 0,0 required": what a failed comparison should show.
std::string Describe(const FieldDef& f) {
    // Puts every property the tests compare into one string, so a single EXPECT_EQ of two
    // descriptions shows all that differ side by side. The name is part of it, so a mapper that
    // renames the column fails too.
    return f.name + " " + std::string(dataset::FieldTypeName(f.type)) + "(" +
           std::to_string(f.size) + ") " + std::to_string(f.precision) + "," +
           std::to_string(f.scale) + (f.required ? " required" : "");
}

// Builds an expected field named "c" and not required, which is the name every mapper call in
// these tests passes. Size, precision and scale default to 0, so a case lists only what its type
// carries; cases that expect a required field set it afterwards.
FieldDef Field(FieldType type, std::uint32_t size = 0, std::uint16_t precision = 0,
               std::uint16_t scale = 0) {
    return FieldDef{"c", type, size, precision, scale, false};
}

// Drives FieldFor through each SQL type with the column size and decimal digits a driver would
// report, plus the auto-increment flag. The fifth argument, false throughout the table, is what
// makes a field required, and it is checked once at the end with SQL_INTEGER.
TEST(OdbcTypes, EverySqlTypeMapsToItsField) {
    using namespace odbc_detail;
    struct Case {
        SQLSMALLINT type;
        long long size;
        long long digits;
        bool autoInc;
        FieldDef want;
    };
    // The cases pin the boundaries. The auto-increment flag turns SMALLINT, INTEGER and BIGINT
    // into ftAutoInc but leaves DOUBLE and NUMERIC alone. NUMERIC with 5000 digits and -1 decimals
    // becomes precision 1000, scale 0. Character columns of size 0 or -1 become ftMemo, as does
    // WCHAR at 64001, while WVARCHAR at 64000 keeps ftString(64000). Binary of size 0 or 2^31
    // becomes ftBlob. Types with no branch of their own, such as -152 and intervals, fall to
    // ftMemo.
    const Case cases[] = {
        {SQL_BIT, 1, 0, false, Field(ftBoolean)},
        {SQL_TINYINT, 3, 0, false, Field(ftSmallint)},
        {SQL_SMALLINT, 5, 0, false, Field(ftSmallint)},
        {SQL_SMALLINT, 5, 0, true, Field(ftAutoInc)},
        {SQL_INTEGER, 10, 0, false, Field(ftInteger)},
        {SQL_INTEGER, 10, 0, true, Field(ftAutoInc)},
        {SQL_BIGINT, 19, 0, false, Field(ftLargeint)},
        {SQL_BIGINT, 19, 0, true, Field(ftAutoInc)},
        {SQL_REAL, 7, 0, false, Field(ftFloat)},
        {SQL_FLOAT, 15, 0, false, Field(ftFloat)},
        {SQL_DOUBLE, 15, 0, true, Field(ftFloat)},  // only integers count up
        {SQL_DECIMAL, 12, 3, false, Field(ftFMTBcd, 0, 12, 3)},
        {SQL_NUMERIC, 5000, -1, false, Field(ftFMTBcd, 0, 1000, 0)},
        {SQL_NUMERIC, 18, 0, true, Field(ftFMTBcd, 0, 18, 0)},
        {SQL_TYPE_DATE, 10, 0, false, Field(ftDate)},
        {SQL_DATE, 10, 0, false, Field(ftDate)},
        {SQL_TYPE_TIME, 8, 0, false, Field(ftTime)},
        {SQL_TIME, 8, 0, false, Field(ftTime)},
        {kSsTime2, 16, 7, false, Field(ftTime)},
        {SQL_TYPE_TIMESTAMP, 26, 6, false, Field(ftTimeStamp)},
        {SQL_TIMESTAMP, 26, 6, false, Field(ftTimeStamp)},
        {kSsTimestampOffset, 34, 7, false, Field(ftString, 40)},
        {SQL_CHAR, 10, 0, false, Field(ftFixedChar, 10)},
        {SQL_WCHAR, 10, 0, false, Field(ftFixedChar, 10)},
        {SQL_CHAR, 0, 0, false, Field(ftMemo)},
        {SQL_WCHAR, 64001, 0, false, Field(ftMemo)},
        {SQL_VARCHAR, 20, 0, false, Field(ftString, 20)},
        {SQL_WVARCHAR, 64000, 0, false, Field(ftString, 64000)},
        {SQL_VARCHAR, -1, 0, false, Field(ftMemo)},
        {SQL_WVARCHAR, 0, 0, false, Field(ftMemo)},
        {SQL_BINARY, 16, 0, false, Field(ftBytes, 16)},
        {SQL_BINARY, 0, 0, false, Field(ftBlob)},
        {SQL_VARBINARY, 100, 0, false, Field(ftVarBytes, 100)},
        {SQL_VARBINARY, 1LL << 31, 0, false, Field(ftBlob)},
        {SQL_LONGVARBINARY, 100, 0, false, Field(ftBlob)},
        {SQL_GUID, 36, 0, false, Field(ftGuid, 36)},
        {SQL_LONGVARCHAR, 100, 0, false, Field(ftMemo)},
        {SQL_WLONGVARCHAR, 100, 0, false, Field(ftMemo)},
        {-152, 0, 0, false, Field(ftMemo)},  // SQL Server's xml
        {SQL_INTERVAL_DAY, 10, 0, false, Field(ftMemo)},
    };
    // Several cases share a SQL type and differ only in size, so the trace names both.
    for (const Case& c : cases) {
        SCOPED_TRACE("SQL type " + std::to_string(c.type) + ", size " + std::to_string(c.size));
        EXPECT_EQ(Describe(FieldFor("c", c.type, c.size, c.digits, false, c.autoInc)),
                  Describe(c.want));
    }
    EXPECT_TRUE(FieldFor("c", SQL_INTEGER, 10, 0, true, false).required);
}

// Each storage class has one form. The form decides the C type asked of the driver, the bytes of a
// fixed buffer (0 for a form whose length varies per value) and the terminator bytes after a
// value. Time and decimal values travel as narrow text (SQL_C_CHAR). Text and ftVariant values
// travel as wide text with a terminator one SQLWCHAR wide. Bytes have no terminator.
TEST(OdbcTypes, EachStorageClassTravelsInItsForm) {
    using namespace odbc_detail;
    struct Case {
        StorageClass storage;
        Form form;
        SQLSMALLINT cType;
        std::size_t fixedSize;  // 0: a variable form
        std::size_t terminator;
    };
    const Case cases[] = {
        {StorageClass::kInt64, Form::kInt, SQL_C_SBIGINT, sizeof(SQLBIGINT), 1},
        {StorageClass::kDouble, Form::kDouble, SQL_C_DOUBLE, sizeof(SQLDOUBLE), 1},
        {StorageClass::kBool, Form::kBit, SQL_C_BIT, 1, 1},
        {StorageClass::kDate, Form::kDate, SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT), 1},
        {StorageClass::kTime, Form::kTime, SQL_C_CHAR, 0, 1},
        {StorageClass::kDateTime, Form::kTimestamp, SQL_C_TYPE_TIMESTAMP,
         sizeof(SQL_TIMESTAMP_STRUCT), 1},
        {StorageClass::kDecimal, Form::kDecimal, SQL_C_CHAR, 0, 1},
        {StorageClass::kText, Form::kText, SQL_C_WCHAR, 0, sizeof(SQLWCHAR)},
        {StorageClass::kBytes, Form::kBinary, SQL_C_BINARY, 0, 0},
        {StorageClass::kVariant, Form::kText, SQL_C_WCHAR, 0, sizeof(SQLWCHAR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("storage class " + std::to_string(static_cast<int>(c.storage)));
        EXPECT_EQ(FormOf(c.storage), c.form);
        EXPECT_EQ(ReadCType(c.form), c.cType);
        EXPECT_EQ(FixedSize(c.form), c.fixedSize);
        // A form is variable exactly when it has no fixed size, so the two answers must agree.
        EXPECT_EQ(IsVariable(c.form), c.fixedSize == 0);
        EXPECT_EQ(Terminator(c.form), c.terminator);
    }
    // Loads write timestamps as text.
    EXPECT_EQ(ReadCType(Form::kTimestampText), SQL_C_CHAR);
    EXPECT_EQ(FixedSize(Form::kTimestampText), 0u);
    EXPECT_TRUE(IsVariable(Form::kTimestampText));
}

// BoundWidth sizes the buffer bound for one column. Fixed forms take their struct or integer size,
// and time gets 32 bytes. Decimals get 48 at precision 10 and 64 at precision 60. A 10-character
// string gets 21 SQLWCHAR units. Bytes columns get their declared size, except ftBytes(4), which
// gets 16. Strings past kMaxBoundChars, memos and blobs all get kPrefixBytes, whatever their
// declared size.
TEST(OdbcTypes, BoundBuffersFitTheDeclaredSize) {
    using namespace odbc_detail;
    struct Case {
        FieldDef field;
        Form form;
        std::size_t width;
    };
    const Case cases[] = {
        {Field(ftLargeint), Form::kInt, sizeof(SQLBIGINT)},
        {Field(ftTimeStamp), Form::kTimestamp, sizeof(SQL_TIMESTAMP_STRUCT)},
        {Field(ftTime), Form::kTime, 32},
        {Field(ftFMTBcd, 0, 10, 2), Form::kDecimal, 48},
        {Field(ftFMTBcd, 0, 60, 2), Form::kDecimal, 64},
        {Field(ftString, 10), Form::kText, 21 * sizeof(SQLWCHAR)},
        {Field(ftString, kMaxBoundChars + 1), Form::kText, kPrefixBytes},
        {Field(ftMemo), Form::kText, kPrefixBytes},
        {Field(ftBytes, 4), Form::kBinary, 16},
        {Field(ftVarBytes, 100), Form::kBinary, 100},
        {Field(ftBlob), Form::kBinary, kPrefixBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.field));
        EXPECT_EQ(BoundWidth(c.field, c.form), c.width);
    }
}

// KindOf picks the kind from the type oid and typtype, FieldFor derives the field from oid, typmod
// and kind, and NaturalStorage gives the class values are kept in. Typmods follow PostgreSQL's
// layout with its 4-byte header added: varchar 24 gives ftString(20) and bpchar 9 gives
// ftFixedChar(5). Numeric's typmod is (precision << 16 | scale) + 4, so (30 << 16 | 10) + 4 gives
// 30, 10. A typmod of -1 leaves numeric without precision and makes varchar and bpchar ftMemo.
TEST(PostgresTypes, EveryBuiltInTypeHasItsKindFieldAndStorage) {
    using namespace pg_detail;
    struct Case {
        Oid type;
        char typtype;
        int typmod;
        Kind kind;
        FieldDef want;
        StorageClass storage;
    };
    // Further points from the cases. Typtype 'e' makes an oid with no case of its own Kind::kText.
    // Timestamptz with typmod 3 still yields ftTimeStamp without a scale. Name becomes
    // ftString(63). Json is plain text while jsonb keeps its own kind. Bytea and uuid keep their
    // own kinds but are stored as text.
    const Case cases[] = {
        {kBoolOid, 'b', -1, Kind::kBool, Field(ftBoolean), StorageClass::kBool},
        {kInt2Oid, 'b', -1, Kind::kInt2, Field(ftSmallint), StorageClass::kInt64},
        {kInt4Oid, 'b', -1, Kind::kInt4, Field(ftInteger), StorageClass::kInt64},
        {kInt8Oid, 'b', -1, Kind::kInt8, Field(ftLargeint), StorageClass::kInt64},
        {kOidOid, 'b', -1, Kind::kOid, Field(ftLargeint), StorageClass::kInt64},
        {kFloat4Oid, 'b', -1, Kind::kFloat4, Field(ftFloat), StorageClass::kDouble},
        {kFloat8Oid, 'b', -1, Kind::kFloat8, Field(ftFloat), StorageClass::kDouble},
        {kNumericOid, 'b', -1, Kind::kNumeric, Field(ftFMTBcd), StorageClass::kDecimal},
        {kNumericOid, 'b', (30 << 16 | 10) + 4, Kind::kNumeric, Field(ftFMTBcd, 0, 30, 10),
         StorageClass::kDecimal},
        // numeric(5, -2): rounded to hundreds, so 7 integer digits.
        {kNumericOid, 'b', (5 << 16 | (-2 & 0x7ff)) + 4, Kind::kNumeric, Field(ftFMTBcd, 0, 7, 0),
         StorageClass::kDecimal},
        {kDateOid, 'b', -1, Kind::kDate, Field(ftDate), StorageClass::kDate},
        {kTimeOid, 'b', -1, Kind::kTime, Field(ftTime), StorageClass::kTime},
        {kTimestampOid, 'b', -1, Kind::kTimestamp, Field(ftTimeStamp), StorageClass::kDateTime},
        {kTimestamptzOid, 'b', 3, Kind::kTimestamp, Field(ftTimeStamp), StorageClass::kDateTime},
        {kTextOid, 'b', -1, Kind::kText, Field(ftMemo), StorageClass::kText},
        {kVarcharOid, 'b', 24, Kind::kText, Field(ftString, 20), StorageClass::kText},
        {kVarcharOid, 'b', -1, Kind::kText, Field(ftMemo), StorageClass::kText},
        {kBpcharOid, 'b', 9, Kind::kText, Field(ftFixedChar, 5), StorageClass::kText},
        {kBpcharOid, 'b', -1, Kind::kText, Field(ftMemo), StorageClass::kText},
        {kNameOid, 'b', -1, Kind::kText, Field(ftString, 63), StorageClass::kText},
        {kJsonOid, 'b', -1, Kind::kText, Field(ftMemo), StorageClass::kText},
        {kJsonbOid, 'b', -1, Kind::kJsonb, Field(ftMemo), StorageClass::kText},
        {kByteaOid, 'b', -1, Kind::kBytea, Field(ftBlob), StorageClass::kText},
        {kUuidOid, 'b', -1, Kind::kUuid, Field(ftGuid, 36), StorageClass::kText},
        {16400, 'e', -1, Kind::kText, Field(ftMemo), StorageClass::kText},  // an enum
        {1186, 'b', -1, Kind::kOther, Field(ftMemo), StorageClass::kText},  // interval
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", typmod " + std::to_string(c.typmod));
        EXPECT_EQ(KindOf(c.type, c.typtype), c.kind);
        EXPECT_EQ(Describe(FieldFor("c", c.type, c.typmod, c.kind, false, false)),
                  Describe(c.want));
        EXPECT_EQ(NaturalStorage(c.kind), c.storage);
    }
}

// FieldFor's last two arguments are not-null and auto-increment. The integer kinds are passed oid
// 0, so the kind alone decides ftAutoInc. Oid and numeric columns keep their own types even with
// auto-increment set, and not-null alone makes a text column required.
TEST(PostgresTypes, OnlyIntegerColumnsCountUpAndNotNullIsKept) {
    using namespace pg_detail;
    for (Kind k : {Kind::kInt2, Kind::kInt4, Kind::kInt8}) {
        EXPECT_EQ(FieldFor("c", 0, -1, k, true, true).type, ftAutoInc);
    }
    EXPECT_EQ(FieldFor("c", kOidOid, -1, Kind::kOid, false, true).type, ftLargeint);
    EXPECT_EQ(FieldFor("c", kNumericOid, -1, Kind::kNumeric, false, true).type, ftFMTBcd);
    EXPECT_TRUE(FieldFor("c", kTextOid, -1, Kind::kText, true, false).required);
}

// MapColumn reads a ColumnInfo as the client library reports it. Unsigned integers move to a wider
// field where the signed one would overflow: SMALLINT to ftWord, INT to ftLargeint, BIGINT to
// ftFMTBcd(20, 0). BIT follows its width: BIT(1) is ftBoolean, BIT(63) ftLargeint and BIT(64)
// ftFMTBcd(20, 0). Auto-increment wins for integer types, BIGINT UNSIGNED included, but not for
// DOUBLE.
TEST(MySqlTypes, EveryColumnTypeMapsToItsField) {
    using namespace mysql_detail;
    struct Case {
        enum_field_types type;
        bool isUnsigned;
        bool isBinary;
        bool isEnumOrSet;
        bool autoIncrement;
        std::uint64_t length;
        unsigned precision;
        unsigned scale;
        const char* typeName;
        FieldDef want;
    };
    // Scale 31 is dropped on FLOAT and DOUBLE and becomes 6 on TIME2, and DECIMAL with precision 0
    // gets precision 1. Strings take their field from the flags and the type name: binary CHAR is
    // ftBytes, ENUM or SET is ftString, "uuid" is ftGuid, and "inet6" is ftString despite its
    // binary flag. A length of 2^40 is capped at UINT32_MAX. BLOBs keep 65535 as their size, and
    // MYSQL_TYPE_NULL is a sizeless ftString.
    const Case cases[] = {
        {MYSQL_TYPE_TINY, false, false, false, false, 4, 0, 0, "", Field(ftSmallint)},
        {MYSQL_TYPE_TINY, true, false, false, true, 3, 0, 0, "", Field(ftAutoInc)},
        {MYSQL_TYPE_YEAR, true, false, false, false, 4, 0, 0, "", Field(ftSmallint)},
        {MYSQL_TYPE_SHORT, false, false, false, false, 6, 0, 0, "", Field(ftSmallint)},
        {MYSQL_TYPE_SHORT, true, false, false, false, 5, 0, 0, "", Field(ftWord)},
        {MYSQL_TYPE_INT24, true, false, false, false, 8, 0, 0, "", Field(ftInteger)},
        {MYSQL_TYPE_LONG, false, false, false, false, 11, 0, 0, "", Field(ftInteger)},
        {MYSQL_TYPE_LONG, true, false, false, false, 10, 0, 0, "", Field(ftLargeint)},
        {MYSQL_TYPE_LONGLONG, false, false, false, false, 20, 0, 0, "", Field(ftLargeint)},
        {MYSQL_TYPE_LONGLONG, true, false, false, false, 20, 0, 0, "", Field(ftFMTBcd, 0, 20, 0)},
        {MYSQL_TYPE_LONGLONG, true, false, false, true, 20, 0, 0, "", Field(ftAutoInc)},
        {MYSQL_TYPE_FLOAT, false, false, false, false, 12, 0, 31, "", Field(ftFloat)},
        {MYSQL_TYPE_DOUBLE, false, false, false, true, 22, 0, 31, "", Field(ftFloat)},
        {MYSQL_TYPE_NEWDECIMAL, false, false, false, false, 12, 10, 2, "",
         Field(ftFMTBcd, 0, 10, 2)},
        {MYSQL_TYPE_DECIMAL, false, false, false, false, 0, 0, 0, "", Field(ftFMTBcd, 0, 1, 0)},
        {MYSQL_TYPE_BIT, true, true, false, false, 1, 0, 0, "", Field(ftBoolean)},
        {MYSQL_TYPE_BIT, true, true, false, false, 63, 0, 0, "", Field(ftLargeint)},
        {MYSQL_TYPE_BIT, true, true, false, false, 64, 0, 0, "", Field(ftFMTBcd, 0, 20, 0)},
        {MYSQL_TYPE_DATE, false, false, false, false, 10, 0, 0, "", Field(ftDate)},
        {MYSQL_TYPE_NEWDATE, false, false, false, false, 10, 0, 0, "", Field(ftDate)},
        {MYSQL_TYPE_TIME, false, false, false, false, 10, 0, 3, "", Field(ftTime, 0, 0, 3)},
        {MYSQL_TYPE_TIME2, false, false, false, false, 10, 0, 31, "", Field(ftTime, 0, 0, 6)},
        {MYSQL_TYPE_DATETIME, false, false, false, false, 26, 0, 6, "", Field(ftDateTime, 0, 0, 6)},
        {MYSQL_TYPE_DATETIME2, false, false, false, false, 19, 0, 0, "", Field(ftDateTime)},
        {MYSQL_TYPE_TIMESTAMP, false, false, false, false, 23, 0, 3, "",
         Field(ftTimeStamp, 0, 0, 3)},
        {MYSQL_TYPE_TIMESTAMP2, false, false, false, false, 19, 0, 0, "", Field(ftTimeStamp)},
        {MYSQL_TYPE_STRING, false, false, false, false, 3, 0, 0, "", Field(ftFixedChar, 3)},
        {MYSQL_TYPE_STRING, false, true, false, false, 4, 0, 0, "", Field(ftBytes, 4)},
        {MYSQL_TYPE_STRING, false, false, true, false, 5, 0, 0, "", Field(ftString, 5)},
        {MYSQL_TYPE_STRING, false, false, false, false, 36, 0, 0, "uuid", Field(ftGuid, 36)},
        {MYSQL_TYPE_VAR_STRING, false, false, false, false, 20, 0, 0, "", Field(ftString, 20)},
        {MYSQL_TYPE_VARCHAR, false, true, false, false, 8, 0, 0, "", Field(ftVarBytes, 8)},
        {MYSQL_TYPE_VAR_STRING, false, true, false, false, 39, 0, 0, "inet6", Field(ftString, 39)},
        {MYSQL_TYPE_VAR_STRING, false, false, false, false, 1ULL << 40, 0, 0, "",
         Field(ftString, UINT32_MAX)},
        {MYSQL_TYPE_GEOMETRY, false, true, false, false, 100, 0, 0, "", Field(ftBlob, 100)},
        {MYSQL_TYPE_NULL, false, false, false, false, 0, 0, 0, "", Field(ftString)},
        {MYSQL_TYPE_BLOB, false, true, false, false, 65535, 0, 0, "", Field(ftBlob, 65535)},
        {MYSQL_TYPE_BLOB, false, false, false, false, 65535, 0, 0, "", Field(ftMemo, 65535)},
        {MYSQL_TYPE_JSON, false, false, false, false, 0, 0, 0, "", Field(ftMemo)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", length " + std::to_string(c.length));
        ColumnInfo info;
        info.name = "c";
        info.type = c.type;
        info.isUnsigned = c.isUnsigned;
        info.isBinary = c.isBinary;
        info.isEnumOrSet = c.isEnumOrSet;
        info.autoIncrement = c.autoIncrement;
        info.length = c.length;
        info.precision = c.precision;
        info.scale = c.scale;
        info.typeName = c.typeName;
        EXPECT_EQ(Describe(MapColumn(info)), Describe(c.want));
        // The same info again with notNull set must make every case's field required.
        info.notNull = true;
        EXPECT_TRUE(MapColumn(info).required);
    }
}

// DeclaredColumn gives a declared type the affinity SQLite would give it, then proposes a field, a
// scan over the stored values and whether the column is loose. An INTEGER rowid alias is a
// required ftAutoInc with nothing to scan, while the same text on another column is ftLargeint.
// "NCHAR( 5 )" is read past its blanks to length 5, and DECIMAL(70000,2) is capped at precision
// 65535. BLOB, an empty declaration and ANY are loose.
TEST(SqliteTypes, DeclaredTypesProposeTheirFields) {
    using namespace sqlite_detail;
    struct Case {
        const char* declared;
        bool rowidAlias;
        Affinity affinity;
        FieldDef want;
        int scan;
        bool loose;
    };
    const Case cases[] = {
        {"INTEGER", true, Affinity::kInteger, Field(ftAutoInc), kScanNone, false},
        {"INTEGER", false, Affinity::kInteger, Field(ftLargeint), kScanKinds, false},
        {"unsigned big int", false, Affinity::kInteger, Field(ftLargeint), kScanKinds, false},
        {"VARCHAR(20)", false, Affinity::kText, Field(ftString, 20), kScanLength, false},
        {"NCHAR( 5 )", false, Affinity::kText, Field(ftString, 5), kScanLength, false},
        {"TEXT", false, Affinity::kText, Field(ftMemo), kScanKinds, false},
        {"CLOB", false, Affinity::kText, Field(ftMemo), kScanKinds, false},
        {"BLOB", false, Affinity::kBlob, Field(ftBlob), kScanKinds, true},
        {"", false, Affinity::kBlob, Field(ftBlob), kScanKinds, true},
        {"REAL", false, Affinity::kReal, Field(ftFloat), kScanKinds, false},
        {"double precision", false, Affinity::kReal, Field(ftFloat), kScanKinds, false},
        {"FLOAT", false, Affinity::kReal, Field(ftFloat), kScanKinds, false},
        {"BOOLEAN", false, Affinity::kNumeric, Field(ftBoolean), kScanBool, false},
        {"TIMESTAMP", false, Affinity::kNumeric, Field(ftTimeStamp), kScanDateTime, false},
        {"DATETIME", false, Affinity::kNumeric, Field(ftDateTime), kScanDateTime, false},
        {"date", false, Affinity::kNumeric, Field(ftDate), kScanDate, false},
        {"TIME", false, Affinity::kNumeric, Field(ftTime), kScanTime, false},
        {"NUMERIC(10, 2)", false, Affinity::kNumeric, Field(ftFMTBcd, 0, 10, 2), kScanFinite,
         false},
        {"DECIMAL(70000,2)", false, Affinity::kNumeric, Field(ftFMTBcd, 0, 65535, 2), kScanFinite,
         false},
        {"NUMERIC", false, Affinity::kNumeric, Field(ftFMTBcd), kScanFinite, false},
        {"ANY", false, Affinity::kNumeric, Field(ftFMTBcd), kScanFinite, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("declared ") + c.declared);
        const Column col = DeclaredColumn("c", c.declared, false, c.rowidAlias);
        EXPECT_EQ(col.affinity, c.affinity);
        // The notNull argument is false in every case, so only a rowid alias is expected to be
        // required.
        FieldDef want = c.want;
        want.required = c.rowidAlias;
        EXPECT_EQ(Describe(col.field), Describe(want));
        EXPECT_EQ(col.scan, c.scan);
        EXPECT_EQ(col.loose, c.loose);
    }
    // The third argument is not-null: with it a TEXT column is required even though it is no rowid
    // alias.
    EXPECT_TRUE(DeclaredColumn("c", "TEXT", true, false).field.required);
}

}  // namespace
}  // namespace corvane::db
