/*
 * Runs the MariaDB driver against a live server named by MySqlTestParams, skipping when none is
 * configured. MySqlDriverTest opens a connection, hands out unique table names and drops them
 * afterwards. MySqlRoundTripTest runs each test twice, once loading with LOAD DATA LOCAL and once
 * with bound INSERTs. It saves tables to CDS files with SaveTableToCds, loads them back with
 * LoadCdsIntoTable and lets the server compare the results. Other tests cover table listing, bound
 * parameters, error messages and identifier quoting.
 */
#include "db/mysql/mysql_driver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dataset/cds_reader.h"
#include "dataset/cds_writer.h"
#include "db/transfer.h"
#include "db_test_support.h"
#include "test_support.h"

namespace corvane::db {
namespace {

using corvane::testing::MySqlTestParams;
using corvane::testing::TempDir;
using corvane::testing::UniqueTableName;
using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dataset::Value;

using Collect = corvane::testing::CollectRows;

// A connection to the test server and the tables a test made, dropped at
// the end.
class MySqlDriverTest : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp skips the body but TearDown still runs, which is why TearDown first
    // checks db_.
    void SetUp() override {
        auto params = MySqlTestParams();
        if (!params) GTEST_SKIP() << "no MariaDB test server (CORVANE_TEST_MYSQL_*)";
        params_ = *params;
        db_ = open(params_);
        ASSERT_TRUE(db_);
    }

    void TearDown() override {
        if (!db_) return;
        // A name from table() may have become a view or a table, so both drops run. IF EXISTS and
        // the discarded status let cleanup pass for a test that stopped before creating either.
        for (const std::string& t : tables_) {
            (void)db_->execute("DROP VIEW IF EXISTS " + db_->quoteIdentifier(t));
            (void)db_->execute("DROP TABLE IF EXISTS " + db_->quoteIdentifier(t));
        }
    }

    // On failure the EXPECT records the server's message and nullptr comes back, so callers ASSERT
    // on the pointer.
    std::unique_ptr<Connection> open(const ConnectParams& params) {
        auto c = OpenMySqlConnection(params);
        EXPECT_TRUE(c.ok()) << c.status().message();
        return c.ok() ? std::move(*c) : nullptr;
    }

    // A fresh table name, dropped after the test.
    std::string table(const std::string& prefix) {
        // The name is recorded before the table exists, so TearDown drops it even if the test
        // stops right after creating it.
        tables_.push_back(UniqueTableName(prefix));
        return tables_.back();
    }

    // An ASSERT inside a helper ends only the helper, so a caller goes on after a failed statement
    // unless it checks for fatal failures.
    void exec(Connection& c, const std::string& sql) {
        const Status s = c.execute(sql);
        ASSERT_TRUE(s.ok()) << s.message() << "\n" << sql;
    }
    void exec(const std::string& sql) { exec(*db_, sql); }

    // A failed query is an EXPECT failure; the rows the sink gathered are still returned.
    std::vector<std::vector<Value>> rows(const std::string& sql,
                                         std::span<const Value> params = {}) {
        Collect sink;
        const Status s = db_->query(sql, params, sink);
        EXPECT_TRUE(s.ok()) << s.message() << "\n" << sql;
        return sink.rows;
    }

    // -1 stands for anything but a single row whose first value reads as an integer, so a failed
    // or empty query never matches an expected count of 0.
    std::int64_t count(const std::string& sql) {
        auto r = rows(sql);
        return r.size() == 1 && r[0][0].asInt() ? *r[0][0].asInt() : -1;
    }

    ConnectParams params_;
    std::unique_ptr<Connection> db_;
    std::vector<std::string> tables_;
};

// The alias parameters with LOAD DATA LOCAL turned off: loads go through
// bound INSERTs.
ConnectParams WithoutLocalInfile(ConnectParams p) {
    // Only the copy changes; params_ keeps LOAD DATA LOCAL on for the other path.
    p.params.push_back("LOCAL INFILE=0");
    return p;
}

// Every column type, in one table definition. The name of the last column
// has blanks, a backquote, a double quote and a dot.
const char* const kOddColumn = "the `col\". x";

// Both names are quoted with the connection's own quoting. gen is a virtual column the server
// computes from i. su and vc are NOT NULL, so the saved header must mark them required.
std::string EveryTypeDdl(const Connection& c, const std::string& name) {
    return "CREATE TABLE " + c.quoteIdentifier(name) +
           " (id BIGINT AUTO_INCREMENT PRIMARY KEY, ti TINYINT, flag TINYINT(1), "
           "tu TINYINT UNSIGNED, si SMALLINT, su SMALLINT UNSIGNED NOT NULL, mi MEDIUMINT, "
           "i INT, iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, b1 BIT(1), b12 BIT(12), "
           "b64 BIT(64), f FLOAT, dbl DOUBLE, dec30 DECIMAL(30,10), dec65 DECIMAL(65,30), "
           "d DATE, t TIME(6), dt DATETIME(6), ts TIMESTAMP(6) NULL, y YEAR, c CHAR(5), "
           "vc VARCHAR(20) NOT NULL, tx TEXT, lt LONGTEXT, bin BINARY(4), vb VARBINARY(10), "
           "bl LONGBLOB, e ENUM('a','b c'), st SET('x','y'), j JSON, g GEOMETRY, u UUID, "
           "ip INET6, gen BIGINT AS (i + 1) VIRTUAL, " +
           c.quoteIdentifier(kOddColumn) + " VARCHAR(10)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

// Lists the columns of EveryTypeDdl in its order, gen included. The saved header must have exactly
// this many fields, and the server compares each one by name.
const std::vector<std::string> kEveryTypeColumns = {
    "id",  "ti",  "flag", "tu",    "si",    "su", "mi", "i",  "iu", "bi", "bu",  "b1",      "b12",
    "b64", "f",   "dbl",  "dec30", "dec65", "d",  "t",  "dt", "ts", "y",  "c",   "vc",      "tx",
    "lt",  "bin", "vb",   "bl",    "e",     "st", "j",  "g",  "u",  "ip", "gen", kOddColumn};

// x'...' text of the bytes 00 to FF.
std::string EveryByteHex() {
    // Two hex digits per byte, high nibble first: byte 0x5C gives "5C", and 256 bytes give 512
    // characters.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (int b = 0; b < 256; ++b) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Parameter of the round-trip suite: localInfile decides whether the loader connection keeps LOAD
// DATA LOCAL or has it turned off by WithoutLocalInfile.
struct LoadPath {
    const char* name;
    bool localInfile;
};
// The path's name in test listings, instead of its bytes.
void PrintTo(const LoadPath& path, std::ostream* out) {
    *out << path.name;
}

class MySqlRoundTripTest : public MySqlDriverTest,
                           public ::testing::WithParamInterface<LoadPath> {};

// A table with every column type and awkward values, saved and loaded into
// an empty table of the same definition, comes back identical (compared by
// the server, byte for byte); the file's fields are the intended mapping.
TEST_P(MySqlRoundTripTest, KeepsEveryValue) {
    // Backquotes, double quotes, blanks and a dot in the table names test quoting in both the save
    // and the load.
    const std::string src = table("my `odd` \"tab\".le");
    const std::string dst = table("dst `odd` \"tab\".le");
    exec(EveryTypeDdl(*db_, src));
    exec(EveryTypeDdl(*db_, dst));
    const std::string q = db_->quoteIdentifier(src);
    // NO_AUTO_VALUE_ON_ZERO stores id 0 as 0 instead of drawing the next auto value.
    // STRICT_ALL_TABLES makes an out-of-range literal fail instead of being clipped. Both hold
    // only in db_'s session.
    exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_AUTO_VALUE_ON_ZERO'");
    // Four rows, with ids 0, 7, 1000 and 8. The REPEAT blob is 7 bytes times 149796, 1,048,572
    // bytes. In the NULL row, su gets 1 and vc gets '' because both are NOT NULL. gen is left out
    // because the server computes it.
    exec("INSERT INTO " + q +
         " (id, ti, flag, tu, si, su, mi, i, iu, bi, bu, b1, b12, b64, f, dbl, dec30, dec65, "
         "d, t, dt, ts, y, c, vc, tx, lt, bin, vb, bl, e, st, j, g, u, ip, " +
         db_->quoteIdentifier(kOddColumn) +
         ") VALUES "
         // Smallest values, zero dates, Unicode and escapes, a 1 MiB blob.
         "(0, -128, 2, 255, -32768, 65535, -8388608, -2147483648, 4294967295, "
         "-9223372036854775808, 18446744073709551615, b'1', b'111111111111', "
         "CAST(18446744073709551615 AS UNSIGNED), 3.4028234663852886e38, 4.9e-324, "
         "'-12345678901234567890.1234567890', "
         "'-12345678901234567890123456789012345.123456789012345678901234567891', "
         "'0000-00-00', '-838:59:59.000000', '0000-00-00 00:00:00', '1970-01-01 00:00:01.000001', "
         "1901, '', '', 'Grüße 世界 😀 tab\\there\\nnew \\\\ back \\0 nul \\Z', '', x'00010203', "
         "x'', (SELECT REPEAT(x'00FF5C090A0D1A', 149796)), 'b c', 'x,y', '{\"a\": [1, "
         "\"\\\\\\\"q\"]}', "
         "ST_GeomFromText('POINT(1 2)', 4326), 'f47ac10b-58cc-4372-a567-0e02b2c3d479', '::1', "
         "'dot.ted'), "
         // Largest values, dates that are not on the calendar.
         "(7, 127, 1, 0, 32767, 0, 8388607, 2147483647, 0, 9223372036854775807, 0, b'0', b'0', "
         "0, 1.1, 0.30000000000000004, '0.0000000001', '0.000000000000000000000000000001', "
         "'2020-00-15', '838:59:59.999999', '9999-12-31 23:59:59.999999', "
         "'2038-01-19 03:14:07.999999', 2155, 'abc', 'x''y\"z`', "
         "REPEAT('long ', 13000), REPEAT('λ', 100000), x'FFFFFFFF', x'5C00', x'', 'a', '', "
         "'[]', ST_GeomFromText('LINESTRING(0 0, 1 1)'), "
         "'00000000-0000-0000-0000-000000000000', '2001:db8::ff00:42:8329', ''), "
         // NULL wherever the column allows it.
         "(1000, NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
         "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '', NULL, NULL, NULL, NULL, NULL, "
         "NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
         // Year 0000, the other ends of the floats and the calendar, every byte value.
         "(8, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, b'1', b'100000000000', 1, -3.4028234663852886e38, "
         "-1.7976931348623157e308, '99999999999999999999.9999999999', '0', '0001-01-01', "
         "'00:00:00.000001', '0001-01-01 00:00:00', '1970-01-01 00:00:01', 0, 'a b', ' ', ' ', "
         "' ', x'00', x'FF', x'" +
         EveryByteHex() +
         "', 'a', 'y,x', '{}', NULL, 'ffffffff-ffff-ffff-ffff-ffffffffffff', '::', ' ')");

    TempDir dir;
    const std::string file = dir.file("every.cds");
    auto saved = SaveTableToCds(*db_, TableRef{{}, src}, file);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    // The save returns the number of rows written.
    EXPECT_EQ(*saved, 4u);

    // The mapping the driver intends, field by field.
    auto header = dataset::ReadCdsHeader(file);
    ASSERT_TRUE(header.ok()) << header.status().message();
    struct Expect {
        const char* name;
        FieldType type;
        std::uint32_t size;
        std::uint16_t precision;
        std::uint16_t scale;
        bool required;
    };
    // Only the telling mappings are listed. TINYINT(1) stays ftSmallint, so the 2 stored in it
    // survives. Unsigned columns widen, and LONGBLOB keeps 4294967295 as its size. ENUM('a','b c')
    // becomes ftString(3), the length of 'b c', and the NOT NULL columns are required.
    const Expect expected[] = {
        {"id", FieldType::ftAutoInc, 0, 0, 0, true},
        {"flag", FieldType::ftSmallint, 0, 0, 0, false},
        {"su", FieldType::ftWord, 0, 0, 0, true},
        {"iu", FieldType::ftLargeint, 0, 0, 0, false},
        {"bu", FieldType::ftFMTBcd, 0, 20, 0, false},
        {"b1", FieldType::ftBoolean, 0, 0, 0, false},
        {"b12", FieldType::ftLargeint, 0, 0, 0, false},
        {"b64", FieldType::ftFMTBcd, 0, 20, 0, false},
        {"f", FieldType::ftFloat, 0, 0, 0, false},
        {"dec30", FieldType::ftFMTBcd, 0, 30, 10, false},
        {"d", FieldType::ftDate, 0, 0, 0, false},
        {"t", FieldType::ftTime, 0, 0, 6, false},
        {"dt", FieldType::ftDateTime, 0, 0, 6, false},
        {"ts", FieldType::ftTimeStamp, 0, 0, 6, false},
        {"c", FieldType::ftFixedChar, 5, 0, 0, false},
        {"vc", FieldType::ftString, 20, 0, 0, true},
        {"tx", FieldType::ftMemo, 65535, 0, 0, false},
        {"bin", FieldType::ftBytes, 4, 0, 0, false},
        {"vb", FieldType::ftVarBytes, 10, 0, 0, false},
        {"bl", FieldType::ftBlob, 4294967295u, 0, 0, false},
        {"e", FieldType::ftString, 3, 0, 0, false},
        {"u", FieldType::ftGuid, 36, 0, 0, false},
        {kOddColumn, FieldType::ftString, 10, 0, 0, false},
    };
    // One field per column, gen included, so no column is left out of the file.
    ASSERT_EQ(header->fields.size(), kEveryTypeColumns.size());
    for (const Expect& e : expected) {
        const int at = dataset::FindField(header->fields, e.name);
        ASSERT_GE(at, 0) << e.name;
        const FieldDef& f = header->fields[static_cast<std::size_t>(at)];
        EXPECT_EQ(f.type, e.type) << e.name << " is " << dataset::FieldTypeName(f.type);
        EXPECT_EQ(f.size, e.size) << e.name;
        EXPECT_EQ(f.precision, e.precision) << e.name;
        EXPECT_EQ(f.scale, e.scale) << e.name;
        EXPECT_EQ(f.required, e.required) << e.name;
    }

    // A few values as the file holds them.
    auto reader = dataset::CdsReader::Open(file);
    ASSERT_TRUE(reader.ok());
    // The first row read is the id-0 row of smallest values, as the id check below confirms.
    ASSERT_TRUE((*reader)->next());
    const dataset::RowView& r = (*reader)->row();
    auto field = [&](const char* name) {
        return static_cast<std::size_t>(dataset::FindField(header->fields, name));
    };
    EXPECT_EQ(r.getInt(field("id")), 0);
    EXPECT_EQ(r.getInt(field("bi")), std::numeric_limits<std::int64_t>::min());
    // BIGINT UNSIGNED and BIT(64) hold 2^64-1 as decimal text, which no int64 can carry;
    // b'111111111111' reads as 4095.
    EXPECT_EQ(r.getBytes(field("bu")), "18446744073709551615");
    EXPECT_EQ(r.getBytes(field("b64")), "18446744073709551615");
    EXPECT_EQ(r.getInt(field("b12")), 4095);
    EXPECT_EQ(r.getDouble(field("f")), static_cast<double>(std::numeric_limits<float>::max()));
    EXPECT_EQ(r.getDouble(field("dbl")), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(r.getBytes(field("dec30")), "-12345678901234567890.1234567890");
    // -838:59:59 is -(838·3600 + 59·60 + 59) = -3,020,399 seconds, held in microseconds. The
    // TIMESTAMP reads as 1,000,001 microseconds, one second and one microsecond.
    EXPECT_EQ(r.getTime(field("t")).micros, -(838LL * 3600 + 59 * 60 + 59) * 1'000'000);
    EXPECT_EQ(r.getDateTime(field("ts")).micros, 1'000'001);
    EXPECT_EQ(r.getBytes(field("bl")).size(), 7u * 149796);
    // CHAR(5) holding '' reads as empty text, not as NULL.
    EXPECT_EQ(r.getBytes(field("c")), "");
    EXPECT_FALSE(r.isNull(field("c")));

    // The load runs on a second connection with its own session, and the parameter picks LOAD DATA
    // LOCAL or bound INSERTs.
    std::unique_ptr<Connection> loader =
        GetParam().localInfile ? open(params_) : open(WithoutLocalInfile(params_));
    ASSERT_TRUE(loader);
    auto report = LoadCdsIntoTable(*loader, TableRef{{}, dst}, file);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsRead, 4u);
    EXPECT_EQ(report->rowsLoaded, 4u);
    EXPECT_EQ(report->rowsRejected, 0u) << report->firstError;

    // The server compares every column of both tables byte for byte
    // (FLOAT numerically: its text form has only six digits).
    const std::string qd = db_->quoteIdentifier(dst);
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + qd), 4);
    for (const std::string& col : kEveryTypeColumns) {
        const std::string qc = db_->quoteIdentifier(col);
        // <=> is NULL-safe equality, so two NULLs match. CAST AS BINARY compares bytes, so
        // collation cannot make different values compare equal.
        const std::string same =
            col == "f" ? "a.f <=> b.f"
                       : "CAST(a." + qc + " AS BINARY) <=> CAST(b." + qc + " AS BINARY)";
        // Counts source rows whose partner in the destination differs in this column; any count
        // but 0 names the column.
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + q + " a JOIN " + qd +
                        " b ON a.id = b.id WHERE NOT (" + same + ")"),
                  0)
            << col;
    }
    // Text the server shows for values only this engine has.
    auto shown = rows(
        "SELECT CAST(d AS CHAR), CAST(dt AS CHAR), CAST(flag AS CHAR), "
        "CAST(bu AS CHAR), CAST(y AS CHAR) FROM " +
        qd + " ORDER BY id");
    // ORDER BY id gives ids 0, 7, 8 and 1000. Row 0 kept its zero date, its TINYINT(1) value 2 and
    // 2^64-1. Row 7 kept its date with month 00. Row 8 kept the YEAR stored from 0, shown as 0000.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0][0], Value("0000-00-00"));
    EXPECT_EQ(shown[0][1], Value("0000-00-00 00:00:00.000000"));
    EXPECT_EQ(shown[0][2], Value("2"));
    EXPECT_EQ(shown[0][3], Value("18446744073709551615"));
    EXPECT_EQ(shown[0][4], Value("1901"));
    EXPECT_EQ(shown[1][0], Value("2020-00-15"));
    EXPECT_EQ(shown[2][4], Value("0000"));
}

// Each TEST_P runs once per load path, named LocalInfile and Inserts after the parameter's name
// field.
INSTANTIATE_TEST_SUITE_P(LoadPaths, MySqlRoundTripTest,
                         ::testing::Values(LoadPath{"LocalInfile", true},
                                           LoadPath{"Inserts", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// YEAR holds 0000 besides 1901 to 2155; the engine reads a bare 0 (or "0")
// as 2000, so 0000 must reach it as four digits. Loaded into a table of the
// same definition and into one made from the saved CREATE TABLE text.
TEST_P(MySqlRoundTripTest, YearsComeBackExactly) {
    const std::string src = table("years");
    const std::string same = table("years_same");
    const std::string made = table("years_made");
    const std::string ddl = " (id INT PRIMARY KEY, y YEAR, y4 YEAR(4) NOT NULL) ENGINE=InnoDB";
    exec("CREATE TABLE " + db_->quoteIdentifier(src) + ddl);
    exec("CREATE TABLE " + db_->quoteIdentifier(same) + ddl);
    // Row 1 stores a numeric 0 and the text '0000', and row 5 has NULL in the nullable column. Row
    // 6 stores two-digit years, which the server reads as 2069 and 1970.
    exec("INSERT INTO " + db_->quoteIdentifier(src) +
         " VALUES (1, 0, '0000'), (2, 1901, 1901), (3, 2000, 2000), (4, 2155, 2155), "
         "(5, NULL, 1999), (6, 69, 70)");
    // The saved CREATE TABLE text makes a third table by swapping the first occurrence of the
    // quoted source name for the quoted new name.
    auto script = db_->createTableScript(TableRef{{}, src});
    ASSERT_TRUE(script.ok()) << script.status().message();
    const std::string quotedSrc = db_->quoteIdentifier(src);
    const std::size_t at = script->find(quotedSrc);
    ASSERT_NE(at, std::string::npos) << *script;
    exec(script->substr(0, at) + db_->quoteIdentifier(made) +
         script->substr(at + quotedSrc.size()));

    TempDir dir;
    const std::string file = dir.file("years.cds");
    auto saved = SaveTableToCds(*db_, TableRef{{}, src}, file);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    EXPECT_EQ(*saved, 6u);

    auto loader = GetParam().localInfile ? open(params_) : open(WithoutLocalInfile(params_));
    ASSERT_TRUE(loader);
    // The years as the server shows them, one line per row.
    auto shown = [&](const std::string& t) {
        std::vector<std::string> out;
        for (const auto& r : rows("SELECT CONCAT_WS(' ', id, IFNULL(CAST(y AS CHAR), 'NULL'), "
                                  "CAST(y4 AS CHAR)) FROM " +
                                  db_->quoteIdentifier(t) + " ORDER BY id")) {
            out.push_back(r[0].toText());
        }
        return out;
    };
    // The source must already show these lines before any load, so a later mismatch comes from the
    // load.
    const std::vector<std::string> expected = {"1 0000 0000", "2 1901 1901", "3 2000 2000",
                                               "4 2155 2155", "5 NULL 1999", "6 2069 1970"};
    ASSERT_EQ(shown(src), expected);
    for (const std::string& dst : {same, made}) {
        SCOPED_TRACE(dst);
        // Both destinations take the same file with emptyTable set, and each must then show the
        // source's lines exactly.
        ImportOptions options;
        options.emptyTable = true;
        auto report = LoadCdsFilesIntoTable(*loader, TableRef{{}, dst}, {file}, options);
        ASSERT_TRUE(report.ok()) << report.status().message();
        EXPECT_EQ(report->rowsLoaded, 6u) << report->firstError;
        EXPECT_EQ(shown(dst), expected);
    }
}

// An exact decimal of another engine may be NaN or infinite, which no
// MariaDB number column holds: the load is refused with the server's reason
// naming the column, never stored as 0. A text column keeps the text.
TEST_P(MySqlRoundTripTest, NaNAndInfiniteDecimalsAreRefusedByNumberColumns) {
    auto loader = GetParam().localInfile ? open(params_) : open(WithoutLocalInfile(params_));
    ASSERT_TRUE(loader);
    TempDir dir;
    const std::string file = dir.file("special.cds");
    // Decimal values carry text, so NaN and the infinities can be written to an ftFMTBcd field.
    const FieldDefs fields = {{"id", FieldType::ftInteger}, {"v", FieldType::ftFMTBcd}};
    const std::vector<std::vector<Value>> specials = {
        {std::int64_t{1}, dataset::Decimal{"1.5"}},
        {std::int64_t{2}, dataset::Decimal{"NaN"}},
        {std::int64_t{3}, dataset::Decimal{"Infinity"}},
        {std::int64_t{4}, dataset::Decimal{"-Infinity"}}};
    struct Case {
        const char* column;
        const char* value;  // the one special value of the file
    };
    const Case refused[] = {
        {"DECIMAL(10,2)", "NaN"}, {"DECIMAL(10,2)", "Infinity"}, {"DOUBLE", "-Infinity"},
        {"FLOAT", "NaN"},         {"BIGINT", "Infinity"},
    };
    // Each number column gets a fresh table and a file holding 1.5 and then one special value.
    // Both rows are rejected, so one refused value refuses the whole load. The reason must contain
    // the value and the backquoted column name.
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.column) + " " + c.value);
        const std::string t = table("special");
        exec("CREATE TABLE " + db_->quoteIdentifier(t) + " (id INT, v " + c.column + ")");
        corvane::testing::WriteCdsFile(file, fields,
                                       {{std::int64_t{1}, dataset::Decimal{"1.5"}},
                                        {std::int64_t{2}, dataset::Decimal{c.value}}});
        auto report = LoadCdsIntoTable(*loader, TableRef{{}, t}, file);
        ASSERT_TRUE(report.ok()) << report.status().message();
        EXPECT_EQ(report->rowsLoaded, 0u);
        EXPECT_EQ(report->rowsRejected, 2u);
        EXPECT_NE(report->firstError.find(c.value), std::string::npos) << report->firstError;
        EXPECT_NE(report->firstError.find("`v`"), std::string::npos) << report->firstError;
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + db_->quoteIdentifier(t)), 0);
    }

    // Into VARCHAR, all four values keep their text.
    const std::string t = table("special_text");
    exec("CREATE TABLE " + db_->quoteIdentifier(t) + " (id INT, v VARCHAR(20))");
    corvane::testing::WriteCdsFile(file, fields, specials);
    auto report = LoadCdsIntoTable(*loader, TableRef{{}, t}, file);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 4u) << report->firstError;
    EXPECT_EQ(rows("SELECT id, v FROM " + db_->quoteIdentifier(t) + " ORDER BY id"),
              (std::vector<std::vector<Value>>{{std::int64_t{1}, "1.5"},
                                               {std::int64_t{2}, "NaN"},
                                               {std::int64_t{3}, "Infinity"},
                                               {std::int64_t{4}, "-Infinity"}}));
}

// Values of an ftVariant field (a SQLite column of mixed classes) go in
// each in its own class, which the server converts for the column: numbers
// as their text into text, everything as bytes into bytes.
TEST_P(MySqlRoundTripTest, VariantFieldsLoadConvertedForTheColumn) {
    auto loader = GetParam().localInfile ? open(params_) : open(WithoutLocalInfile(params_));
    ASSERT_TRUE(loader);
    TempDir dir;
    const std::string file = dir.file("variant.cds");
    // Across the rows, both ftVariant fields carry an int, a double, text, bytes and NULL.
    const FieldDefs fields = {{"id", FieldType::ftLargeint},
                              {"txt", FieldType::ftVariant},
                              {"bin", FieldType::ftVariant}};
    const std::string bytes("\0\xff", 2);
    corvane::testing::WriteCdsFile(file, fields,
                                   {{std::int64_t{1}, std::int64_t{1}, std::int64_t{1}},
                                    {std::int64_t{2}, 2.5, "a"},
                                    {std::int64_t{3}, "x", dataset::Bytes{bytes}},
                                    {std::int64_t{4}, Value(), Value()}});
    const std::string t = table("variant");
    exec("CREATE TABLE " + db_->quoteIdentifier(t) +
         " (id BIGINT PRIMARY KEY, txt VARCHAR(20), bin LONGBLOB)");
    auto report = LoadCdsIntoTable(*loader, TableRef{{}, t}, file);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 4u) << report->firstError;
    // Into VARCHAR the int and the double arrive as "1" and "2.5". Into LONGBLOB the int arrives
    // as the bytes "1", the text as its bytes, and the two bytes 00 FF unchanged. NULL stays NULL.
    EXPECT_EQ(rows("SELECT id, txt, bin FROM " + db_->quoteIdentifier(t) + " ORDER BY id"),
              (std::vector<std::vector<Value>>{{std::int64_t{1}, "1", "1"},
                                               {std::int64_t{2}, "2.5", "a"},
                                               {std::int64_t{3}, "x", bytes},
                                               {std::int64_t{4}, Value(), Value()}}));
}

// One LONGBLOB value of 50 MiB, every byte value in turn, loaded from a file,
// saved and loaded again into a table of the same definition: the server
// finds every copy equal to the value, by length and digest. LOAD DATA takes it
// whatever the server's max_allowed_packet; a bound INSERT sends it in one
// packet, which a server allowing less refuses by dropping the connection.
TEST_P(MySqlRoundTripTest, FiftyMebibyteValueComesBackWhole) {
    // 50 << 20 is 52,428,800 bytes, and byte i holds i & 0xff, so every byte value recurs.
    constexpr std::size_t kSize = std::size_t{50} << 20;
    std::string blob(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) blob[i] = static_cast<char>(i & 0xff);
    TempDir dir;
    const std::string in = dir.file("in.cds");
    const FieldDefs fields = {{"id", FieldType::ftInteger}, {"b", FieldType::ftBlob}};
    corvane::testing::WriteCdsFile(in, fields, {{std::int64_t{1}, blob}});

    const std::string src = table("big_src");
    const std::string dst = table("big_dst");
    for (const std::string& t : {src, dst}) {
        exec("CREATE TABLE " + db_->quoteIdentifier(t) + " (id INT PRIMARY KEY, b LONGBLOB)");
    }
    auto loader = GetParam().localInfile ? open(params_) : open(WithoutLocalInfile(params_));
    ASSERT_TRUE(loader);
    auto first = LoadCdsIntoTable(*loader, TableRef{{}, src}, in);
    // max_allowed_packet decides the INSERT path. With less than the value plus 1 MiB, the load
    // must fail and leave src empty, and the test ends there.
    const std::int64_t packet = count("SELECT CAST(@@max_allowed_packet AS SIGNED)");
    if (!GetParam().localInfile && packet < static_cast<std::int64_t>(kSize) + (1 << 20)) {
        EXPECT_FALSE(first.ok()) << "max_allowed_packet " << packet;
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + db_->quoteIdentifier(src)), 0);
        return;
    }
    ASSERT_TRUE(first.ok()) << first.status().message();
    ASSERT_EQ(first->rowsLoaded, 1u) << first->firstError;

    const std::string out = dir.file("out.cds");
    auto saved = SaveTableToCds(*db_, TableRef{{}, src}, out);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    auto second = LoadCdsIntoTable(*loader, TableRef{{}, dst}, out);
    ASSERT_TRUE(second.ok()) << second.status().message();
    ASSERT_EQ(second->rowsLoaded, 1u) << second->firstError;

    // The server's digest of every copy against ours of the value.
    const QByteArray md5 =
        QCryptographicHash::hash(QByteArrayView(blob.data(), static_cast<qsizetype>(blob.size())),
                                 QCryptographicHash::Md5)
            .toHex();
    // The first load and the reload of the saved file must both match in length and digest.
    for (const std::string& t : {src, dst}) {
        auto got = rows("SELECT LENGTH(b), MD5(b) FROM " + db_->quoteIdentifier(t));
        ASSERT_EQ(got.size(), 1u) << t;
        EXPECT_EQ(got[0][0], Value(static_cast<std::int64_t>(kSize))) << t;
        EXPECT_EQ(got[0][1], Value(md5.toStdString())) << t;
    }
}

// Ids load as they are (0 included) and the next insert gets a fresh one.
TEST_P(MySqlRoundTripTest, AutoIncrementValuesSurviveTheLoad) {
    const std::string t = table("autoinc");
    const std::string q = db_->quoteIdentifier(t);
    exec("CREATE TABLE " + q + " (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(10))");
    TempDir dir;
    const std::string file = dir.file("ids.cds");
    corvane::testing::WriteCdsFile(
        file, {{"id", FieldType::ftAutoInc}, {"name", FieldType::ftString, 10}},
        {{std::int64_t{0}, "zero"}, {std::int64_t{5}, "five"}, {std::int64_t{1000}, "k"}});

    auto loader = GetParam().localInfile ? open(params_) : open(WithoutLocalInfile(params_));
    ASSERT_TRUE(loader);
    // The callback reports rows done and the total, and its last call must be 3 of 3.
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    auto report =
        LoadCdsIntoTable(*loader, TableRef{{}, t}, file, [&](std::uint64_t d, std::uint64_t n) {
            done = d;
            total = n;
        });
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 3u) << report->firstError;
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(total, 3u);

    // The insert goes through the loader connection. Getting 1001, one past the largest loaded id,
    // shows the load advanced the counter.
    exec(*loader, "INSERT INTO " + q + " (name) VALUES ('next')");
    auto ids = rows("SELECT id FROM " + q + " ORDER BY id");
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0][0], Value(std::int64_t{0}));
    EXPECT_EQ(ids[1][0], Value(std::int64_t{5}));
    EXPECT_EQ(ids[2][0], Value(std::int64_t{1000}));
    EXPECT_EQ(ids[3][0], Value(std::int64_t{1001}));
}

// A load with one row the table refuses loads none, counts them all as
// rejected with the server's reason, and does not claim success; inside the
// caller's transaction the rows before it stay.
TEST_P(MySqlRoundTripTest, RefusedRowRejectsTheLoad) {
    const std::string t = table("refuse");
    const std::string q = db_->quoteIdentifier(t);
    exec("CREATE TABLE " + q +
         " (id INT PRIMARY KEY, qty INT NOT NULL, code VARCHAR(3)) ENGINE=InnoDB");
    const FieldDefs fields = {{"id", FieldType::ftInteger},
                              {"qty", FieldType::ftString, 10},
                              {"code", FieldType::ftString, 10}};
    struct Case {
        const char* name;
        std::vector<Value> bad;
        const char* reason;  // part of the server's message
    };
    // Each bad row sits between two good ones. The first row of every file has id 1, so the
    // duplicate-key case collides inside the file.
    const Case cases[] = {
        {"duplicate key", {std::int64_t{1}, "9", "dup"}, "Duplicate"},
        {"NULL into NOT NULL", {std::int64_t{7}, Value(), "nul"}, "qty"},
        {"text into a number", {std::int64_t{7}, "many", "txt"}, "qty"},
        {"text too long", {std::int64_t{7}, "1", "toolong"}, "code"},
    };
    auto loader = GetParam().localInfile ? open(params_) : open(WithoutLocalInfile(params_));
    ASSERT_TRUE(loader);
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("bad.cds");
        corvane::testing::WriteCdsFile(
            file, fields, {{std::int64_t{1}, "10", "a"}, c.bad, {std::int64_t{3}, "30", "c"}});

        // The whole file is rejected, with 3 read, 0 loaded and 3 rejected, and the table is empty
        // again before the next case.
        auto report = LoadCdsIntoTable(*loader, TableRef{{}, t}, file);
        ASSERT_TRUE(report.ok()) << report.status().message();
        EXPECT_EQ(report->rowsRead, 3u);
        EXPECT_EQ(report->rowsLoaded, 0u);
        EXPECT_EQ(report->rowsRejected, 3u);
        EXPECT_NE(report->firstError.find(c.reason), std::string::npos) << report->firstError;
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + q), 0);
    }

    // In the caller's transaction: only the load is undone.
    ASSERT_TRUE(loader->begin().ok());
    EXPECT_TRUE(loader->inTransaction());
    // Row 50 is inserted in the open transaction and the file's second row duplicates it. Both
    // file rows are rejected, row 50 remains, and the transaction stays open until the rollback.
    exec(*loader, "INSERT INTO " + q + " VALUES (50, 1, 'x')");
    const std::string file = dir.file("bad.cds");
    corvane::testing::WriteCdsFile(file, fields,
                                   {{std::int64_t{1}, "10", "a"}, {std::int64_t{50}, "1", "dup"}});
    auto report = LoadCdsIntoTable(*loader, TableRef{{}, t}, file);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsRejected, 2u);
    EXPECT_TRUE(loader->inTransaction());
    Collect inside;
    ASSERT_TRUE(loader->query("SELECT id FROM " + q, inside).ok());
    ASSERT_EQ(inside.rows.size(), 1u);
    EXPECT_EQ(inside.rows[0][0], Value(std::int64_t{50}));
    ASSERT_TRUE(loader->rollback().ok());
    EXPECT_FALSE(loader->inTransaction());
}

// A damaged file is an error, not a report, and leaves nothing behind; the
// connection stays usable.
TEST_P(MySqlRoundTripTest, DamagedFileFailsTheLoad) {
    const std::string t = table("damaged");
    const std::string q = db_->quoteIdentifier(t);
    exec("CREATE TABLE " + q + " (id INT PRIMARY KEY, pad VARCHAR(200))");
    TempDir dir;
    const std::string file = dir.file("big.cds");
    {
        // 4096-byte blocks spread the 2000 rows of 100-byte pads over many blocks.
        dataset::CdsWriteOptions small;
        small.blockBytes = 4096;
        auto w = dataset::CdsWriter::Create(
            file, "t", {{"id", FieldType::ftInteger}, {"pad", FieldType::ftString, 200}}, small);
        ASSERT_TRUE(w.ok());
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE((*w)->appendRow({std::int64_t{i}, std::string(100, 'p')}).ok());
        }
        ASSERT_TRUE((*w)->finish().ok());
    }
    std::string bytes = corvane::testing::ReadWholeFile(file);
    // XOR with 0x40 flips one bit of the byte at the file's midpoint. The load must then fail as
    // kCorruption and leave the table empty.
    bytes[bytes.size() / 2] ^= 0x40;
    corvane::testing::WriteWholeFile(file, bytes);

    auto loader = GetParam().localInfile ? open(params_) : open(WithoutLocalInfile(params_));
    ASSERT_TRUE(loader);
    auto report = LoadCdsIntoTable(*loader, TableRef{{}, t}, file);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.status().code(), StatusCode::kCorruption) << report.status().message();
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + q), 0);
    // DO 1 evaluates an expression and does nothing; its success shows the connection still works
    // after the failed load.
    EXPECT_TRUE(loader->execute("DO 1").ok());
    EXPECT_FALSE(loader->inTransaction());
}

// Views, other databases and the system schemas must stay out of the list, and every entry has an
// empty schema.
TEST_F(MySqlDriverTest, ListTablesHasBaseTablesOfTheDatabaseOnly) {
    const std::string t = table("listed");
    const std::string v = table("listed_view");
    exec("CREATE TABLE " + db_->quoteIdentifier(t) + " (x INT)");
    exec("CREATE VIEW " + db_->quoteIdentifier(v) + " AS SELECT x FROM " + db_->quoteIdentifier(t));
    auto tables = db_->listTables();
    ASSERT_TRUE(tables.ok()) << tables.status().message();
    bool sawTable = false;
    for (const TableRef& ref : *tables) {
        EXPECT_TRUE(ref.schema.empty()) << ref.text();
        EXPECT_NE(ref.name, v);
        EXPECT_NE(ref.name, "COLUMNS");  // information_schema
        EXPECT_NE(ref.name, "user");     // mysql
        sawTable = sawTable || ref.name == t;
    }
    EXPECT_TRUE(sawTable);

    // tableColumns and exportTable of the view's base table work with a
    // schema-qualified name too.
    auto columns = db_->tableColumns(TableRef{Param(params_, "DATABASE NAME"), t});
    ASSERT_TRUE(columns.ok()) << columns.status().message();
    EXPECT_EQ(columns->size(), 1u);
    EXPECT_EQ(db_->tableColumns(TableRef{{}, "no such table"}).status().code(),
              StatusCode::kNotFound);
}

// Values are bound, so quotes, backslashes and "?" in them stay data.
TEST_F(MySqlDriverTest, BoundParametersStayValues) {
    const std::string t = table("params");
    const std::string q = db_->quoteIdentifier(t);
    exec("CREATE TABLE " + q +
         " (id INT, s VARCHAR(100), b BLOB, d DATE, tm TIME(6), dt DATETIME(6), n DECIMAL(20,5), "
         "r DOUBLE, ok BOOLEAN)");
    // Quotes, a backslash, ? and a comment marker must come back unchanged in a bound text value,
    // as must NUL, 0xFF and quote bytes in binary.
    const std::string nasty = "it's \"quoted\" \\ and ?; DROP TABLE x; -- `";
    const std::string binary("\0\x01\xFF'\\", 5);
    // Edge values per type: a leap day, a negative time beyond 24 hours down to the microsecond,
    // 1900 at the last microsecond of a day, a 20-digit decimal, 0.1 and true.
    const std::vector<Value> values = {
        std::int64_t{1},
        nasty,
        binary,
        dataset::Date::FromYmd(2024, 2, 29),
        dataset::Time{-(100LL * 3600) * 1'000'000 - 5},
        dataset::DateTime::FromParts(dataset::Date::FromYmd(1900, 1, 1),
                                     dataset::Time::FromHms(23, 59, 59, 999999)),
        dataset::Decimal{"-123456789012345.12345"},
        0.1,
        true};
    ASSERT_TRUE(
        db_->execute("INSERT INTO " + q + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", values).ok());
    const Value key{std::int64_t{1}};
    // The WHERE binds the same text back plus an id, and both match the one row.
    auto got =
        rows("SELECT id, s, b, d, tm, dt, n, r, ok <> 0 FROM " + q + " WHERE s = ? OR id = ?",
             std::vector<Value>{nasty, key});
    ASSERT_EQ(got.size(), 1u);
    // The first eight columns compare to the bound values. ok is read through ok <> 0, which gives
    // 1 for true.
    for (std::size_t i = 0; i + 1 < values.size(); ++i) EXPECT_EQ(got[0][i], values[i]) << i;
    EXPECT_EQ(got[0][8], Value(std::int64_t{1}));

    // One ? with no values is refused as kInvalidArgument, and the message names mytest, the alias
    // prefix the next test expects.
    const Status wrongCount = db_->execute("INSERT INTO " + q + " (id) VALUES (?)", {});
    EXPECT_EQ(wrongCount.code(), StatusCode::kInvalidArgument);
    EXPECT_NE(wrongCount.message().find("mytest"), std::string::npos) << wrongCount.message();
}

// Every failure names the alias, carries the server's reason and never the
// password.
TEST_F(MySqlDriverTest, ErrorsNameTheAliasAndHideThePassword) {
    // A loopback port with nothing listening, so the connection is refused.
    const int closedPort = corvane::testing::ClosedLoopbackPort();

    struct Case {
        const char* name;
        ConnectParams params;
        const char* reason;
    };
    // Each case breaks one part of the working parameters: the password, the server and port, the
    // database, or a port out of range.
    ConnectParams wrongPassword = params_;
    wrongPassword.password = "Wr0ng-Pa55word";
    ConnectParams noServer = params_;
    noServer.params = {"SERVER NAME=127.0.0.1", "PORT=" + std::to_string(closedPort),
                       "DATABASE NAME=x"};
    noServer.connectTimeoutSeconds = 5;
    ConnectParams noDatabase = params_;
    noDatabase.params.push_back("DATABASE NAME=corvane_no_such_db");
    noDatabase.params.erase(noDatabase.params.begin() + 2);
    ConnectParams badPort = params_;
    badPort.params[1] = "PORT=70000";
    const Case cases[] = {
        {"wrong password", wrongPassword, "Access denied"},
        {"no server", noServer, "127.0.0.1"},
        {"no database", noDatabase, "corvane_no_such_db"},
        {"bad port", badPort, "70000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = OpenMySqlConnection(c.params);
        ASSERT_FALSE(opened.ok());
        const std::string& m = opened.status().message();
        // rfind at position 0 checks that the message starts with the alias and a colon.
        EXPECT_EQ(m.rfind("mytest: ", 0), 0u) << m;
        EXPECT_NE(m.find(c.reason), std::string::npos) << m;
        EXPECT_EQ(m.find(c.params.password), std::string::npos) << m;
    }

    // The server quotes the statement back; the password in it is scrubbed.
    ASSERT_FALSE(params_.password.empty());
    // SELEKT is no statement, so the server's syntax error quotes the statement text, password
    // included. Both the direct form and the bound form must scrub it.
    for (const bool bound : {false, true}) {
        const std::string sql = "SELEKT '" + params_.password + "'";
        const Status s = bound ? db_->execute(sql, {}) : db_->execute(sql);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.message().rfind("mytest: ", 0), 0u) << s.message();
        EXPECT_NE(s.message().find("SQL syntax"), std::string::npos) << s.message();
        EXPECT_EQ(s.message().find(params_.password), std::string::npos) << s.message();
    }
}

// Quoting doubles the quote character, so a name cannot end the identifier.
TEST_F(MySqlDriverTest, QuoteIdentifierDoublesBackquotes) {
    // Doubling each backquote keeps the injected text inside one identifier. quoteTable quotes
    // schema and name separately, so the dot in "s.x" stays part of the schema.
    EXPECT_EQ(db_->quoteIdentifier("plain"), "`plain`");
    EXPECT_EQ(db_->quoteIdentifier("a`; DROP TABLE x; -- "), "`a``; DROP TABLE x; -- `");
    EXPECT_EQ(db_->quoteTable(TableRef{"s.x", "t`"}), "`s.x`.`t```");
}

}  // namespace
}  // namespace corvane::db
