#include "db/sqlite/sqlite_driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dataset/cds_reader.h"
#include "dataset/cds_writer.h"
#include "db/transfer.h"
#include "db_test_support.h"
#include "test_support.h"

namespace corvane::db {
namespace {

using corvane::testing::SqliteTestParams;
using corvane::testing::TempDir;
using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dataset::Value;

std::unique_ptr<Connection> Open(const ConnectParams& params) {
    auto c = OpenSqliteConnection(params);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(*c) : nullptr;
}

void Exec(Connection& c, const std::string& sql) {
    const Status s = c.execute(sql);
    ASSERT_TRUE(s.ok()) << s.message() << "\n" << sql;
}

using Collect = corvane::testing::CollectRows;

std::vector<std::vector<Value>> Rows(Connection& c, const std::string& sql,
                                     std::span<const Value> params = {}) {
    Collect sink;
    const Status s = c.query(sql, params, sink);
    EXPECT_TRUE(s.ok()) << s.message() << "\n" << sql;
    return sink.rows;
}

// Counts the rows of two same-shaped tables, one in the connection's file and
// one attached as "src", that differ in any column: quote() shows the value's
// kind and every bit of reals and blobs.
std::int64_t DifferingRows(Connection& c, const std::string& table,
                           const std::vector<std::string>& columns) {
    const std::string q = c.quoteIdentifier(table);
    std::string where;
    for (const std::string& col : columns) {
        const std::string qc = c.quoteIdentifier(col);
        where += (where.empty() ? "" : " OR ") + std::string("quote(a.") + qc +
                 ") IS NOT quote(b." + qc + ")";
    }
    const std::string key = c.quoteIdentifier(columns.front());
    auto rows =
        Rows(c, "SELECT (SELECT count(*) FROM main." + q + ") - (SELECT count(*) FROM src." + q +
                    ") + (SELECT count(*) FROM main." + q + " a LEFT JOIN src." + q + " b ON a." +
                    key + " = b." + key + " WHERE " + where + ")");
    return rows.size() == 1 ? *rows[0][0].asInt() : -1;
}

// A table with every kind of column and awkward values, saved and loaded
// into an empty table of the same definition in another file, comes back
// identical; the file's fields are the intended mapping.
TEST(SqliteDriverTest, RoundTripKeepsEveryValue) {
    TempDir dir;
    auto src = Open(SqliteTestParams(dir.file("src.db")));
    auto dst = Open(SqliteTestParams(dir.file("dst.db")));
    ASSERT_TRUE(src && dst);

    const std::string table = "my \"odd\" tab.le";
    const std::string oddColumn = "the \"col\". x";
    const TableRef ref{{}, table};
    const std::string ddl =
        "CREATE TABLE " + src->quoteIdentifier(table) +
        " (id INTEGER PRIMARY KEY AUTOINCREMENT, big BIGINT NOT NULL, flag BOOLEAN, "
        "r DOUBLE, amount DECIMAL(30,10), name VARCHAR(20), memo TEXT, data BLOB, "
        "d DATE, t TIME, ts TIMESTAMP, " +
        src->quoteIdentifier(oddColumn) + " TEXT)";
    Exec(*src, ddl);
    Exec(*dst, ddl);

    const std::string insert = "INSERT INTO " + src->quoteIdentifier(table) +
                               " VALUES (?, ?, ?, ?, ?, ?, ?, CAST(? AS BLOB), ?, ?, ?, ?)";
    const std::string mib(1 << 20, '\xA5');
    const double kDenormal = std::numeric_limits<double>::denorm_min();
    const std::vector<std::vector<Value>> rows = {
        {1, std::numeric_limits<std::int64_t>::max(), true, 0.1,
         dataset::Decimal{"12345678901234567890.1234567891"}, "中文 ünï 😀", std::string(), mib,
         dataset::Date::FromYmd(2024, 2, 29), dataset::Time::FromHms(23, 59, 59, 999999),
         dataset::DateTime::FromParts(dataset::Date::FromYmd(2024, 1, 2),
                                      dataset::Time::FromHms(3, 4, 5, 123456)),
         "it's \"quoted\""},
        {7, std::numeric_limits<std::int64_t>::min(), false, -0.0, dataset::Decimal{"42"}, "",
         "line\nbreak\ttab", std::string(), dataset::Date::FromYmd(1, 1, 1),
         dataset::Time::FromHms(0, 0, 0),
         dataset::DateTime::FromParts(dataset::Date::FromYmd(1969, 12, 31),
                                      dataset::Time::FromHms(23, 59, 59, 1)),
         ""},
        {1000000, 0, Value(), kDenormal, dataset::Decimal{"-0.0000000001"}, Value(), Value(),
         Value(), Value(), Value(), Value(), Value()},
        {1000001, -1, Value(), std::numeric_limits<double>::infinity(), Value(), Value(), Value(),
         std::string("\0\1\2", 3), Value(), Value(), Value(), Value()},
    };
    for (const auto& row : rows) {
        const Status s = src->execute(insert, row);
        ASSERT_TRUE(s.ok()) << s.message();
    }

    const std::string cds = dir.file("t.cds");
    auto saved = SaveTableToCds(*src, ref, cds);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    EXPECT_EQ(*saved, rows.size());

    auto header = dataset::ReadCdsHeader(cds);
    ASSERT_TRUE(header.ok()) << header.status().message();
    EXPECT_EQ(header->tableName, ref.text());
    const FieldDefs& f = header->fields;
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[0], (FieldDef{"id", FieldType::ftAutoInc, 0, 0, 0, true}));
    EXPECT_EQ(f[1], (FieldDef{"big", FieldType::ftLargeint, 0, 0, 0, true}));
    EXPECT_EQ(f[2].type, FieldType::ftBoolean);
    EXPECT_EQ(f[3].type, FieldType::ftFloat);
    EXPECT_EQ(f[4], (FieldDef{"amount", FieldType::ftFMTBcd, 0, 30, 10, false}));
    EXPECT_EQ(f[5], (FieldDef{"name", FieldType::ftString, 20, 0, 0, false}));
    EXPECT_EQ(f[6].type, FieldType::ftMemo);
    EXPECT_EQ(f[7].type, FieldType::ftBlob);
    EXPECT_EQ(f[8].type, FieldType::ftDate);
    EXPECT_EQ(f[9].type, FieldType::ftTime);
    EXPECT_EQ(f[10].type, FieldType::ftTimeStamp);
    EXPECT_EQ(f[11].name, oddColumn);

    std::vector<std::uint64_t> progress;
    auto loaded = LoadCdsIntoTable(
        *dst, ref, cds, [&](std::uint64_t done, std::uint64_t) { progress.push_back(done); });
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    EXPECT_EQ(loaded->rowsRead, rows.size());
    EXPECT_EQ(loaded->rowsLoaded, rows.size());
    EXPECT_EQ(loaded->rowsRejected, 0u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), rows.size());

    const Value path[] = {dir.file("src.db")};
    ASSERT_TRUE(dst->execute("ATTACH DATABASE ? AS src", path).ok());
    EXPECT_EQ(DifferingRows(*dst, table,
                            {"id", "big", "flag", "r", "amount", "name", "memo", "data", "d", "t",
                             "ts", oddColumn}),
              0);
    // The value SQLite itself made of the 30-digit decimal (a real) also
    // survives, and the dates are the text they were.
    auto back = Rows(*dst, "SELECT typeof(amount), d, ts FROM " + dst->quoteIdentifier(table) +
                               " ORDER BY id LIMIT 1");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0][0], Value("real"));
    EXPECT_EQ(back[0][1], Value("2024-02-29"));
    EXPECT_EQ(back[0][2], Value("2024-01-02 03:04:05.123456"));

    // The ids came back as they were, and the counter moved past them.
    Exec(*dst, "INSERT INTO " + dst->quoteIdentifier(table) + " (big) VALUES (5)");
    auto next = Rows(*dst, "SELECT max(id) FROM " + dst->quoteIdentifier(table));
    EXPECT_EQ(next[0][0], Value(std::int64_t{1000002}));
}

// Values that no field of the declared type holds unchanged widen the
// column's field for the file to one kind where one holds them all, and
// otherwise to ftVariant; either way they come back as they were.
TEST(SqliteDriverTest, MixedKindsWidenTheFieldAndComeBackUnchanged) {
    TempDir dir;
    auto src = Open(SqliteTestParams(dir.file("src.db")));
    auto dst = Open(SqliteTestParams(dir.file("dst.db")));
    ASSERT_TRUE(src && dst);
    const std::string ddl =
        "CREATE TABLE mixed (k INTEGER PRIMARY KEY, i INT, d DATE, loose, code VARCHAR(3), "
        "b BOOLEAN, n DECIMAL(10,2), ms DATETIME, num INT)";
    Exec(*src, ddl);
    Exec(*dst, ddl);
    Exec(*src,
         "INSERT INTO mixed VALUES "
         "(1, 1, '2024-01-02', 1, 'abc', 0, 9e999, '2024-01-02 03:04:05', 1),"
         "(2, 1.5, '2024-1-2', 2.5, 'abcdef', 2, 1.5, '2024-01-02 03:04:05.123', 1.5),"
         "(3, 'abc', 17, 1e20, NULL, 1, NULL, NULL, NULL),"
         "(4, 9223372036854775807, NULL, -0.0, 'é', NULL, NULL, NULL, -2)");

    struct Case {
        const char* column;
        FieldType expected;
    };
    const Case cases[] = {
        {"i", FieldType::ftVariant},      // integer, real and text
        {"d", FieldType::ftVariant},      // a date not in canonical form, an integer
        {"loose", FieldType::ftVariant},  // integers and reals without declared type
        {"code", FieldType::ftMemo},      // longer than declared
        {"b", FieldType::ftLargeint},     // 2 is no boolean
        {"n", FieldType::ftFloat},        // infinity is no decimal
        {"ms", FieldType::ftMemo},        // milliseconds are not the canonical fraction
        {"num", FieldType::ftFMTBcd},     // integers and reals of a typed column, exact
    };
    const std::string cds = dir.file("mixed.cds");
    auto saved = SaveTableToCds(*src, TableRef{{}, "mixed"}, cds);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    auto header = dataset::ReadCdsHeader(cds);
    ASSERT_TRUE(header.ok());
    for (const Case& c : cases) {
        const int i = dataset::FindField(header->fields, c.column);
        ASSERT_GE(i, 0) << c.column;
        EXPECT_EQ(header->fields[static_cast<std::size_t>(i)].type, c.expected) << c.column;
    }

    auto loaded = LoadCdsIntoTable(*dst, TableRef{{}, "mixed"}, cds);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    EXPECT_EQ(loaded->rowsLoaded, 4u);
    const Value path[] = {dir.file("src.db")};
    ASSERT_TRUE(dst->execute("ATTACH DATABASE ? AS src", path).ok());
    EXPECT_EQ(DifferingRows(*dst, "mixed", {"k", "i", "d", "loose", "code", "b", "n", "ms", "num"}),
              0);
}

// A column whose values are of several storage classes keeps each value's
// own class, and every bit of it, through the file: the integer 1 stays an
// integer beside text, text stays text beside blobs, so a search for either
// finds after a restore what it found before.
TEST(SqliteDriverTest, MixedColumnsKeepEveryValuesOwnClass) {
    TempDir dir;
    auto src = Open(SqliteTestParams(dir.file("src.db")));
    auto dst = Open(SqliteTestParams(dir.file("dst.db")));
    ASSERT_TRUE(src && dst);
    const std::string ddl =
        "CREATE TABLE t (k INTEGER PRIMARY KEY, a, b ANY, txt TEXT, bl BLOB, n INT)";
    Exec(*src, ddl);
    Exec(*dst, ddl);
    Exec(*src,
         "INSERT INTO t VALUES "
         "(1, 1, 1, 'abc', x'00ff', 1),"
         "(2, 'abc', 'abc', x'616263', 'text', 'abc'),"
         "(3, '1', 2.5, '', x'', 2.5),"
         "(4, x'01', NULL, x'', 3, NULL),"
         "(5, 0.1, '', '1', -0.0, 9223372036854775807),"
         "(6, -9223372036854775808, x'', NULL, 1e308, -1e-300),"
         "(7, -0.0, 9e999, 'é', '', 4.9406564584124654e-324),"
         "(8, x'', -9e999, x'00', 2.2250738585072014e-308, 'x')");
    const std::string cds = dir.file("t.cds");
    auto saved = SaveTableToCds(*src, TableRef{{}, "t"}, cds);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    auto header = dataset::ReadCdsHeader(cds);
    ASSERT_TRUE(header.ok()) << header.status().message();
    ASSERT_EQ(header->fields.size(), 6u);
    EXPECT_EQ(header->fields[0].type, FieldType::ftAutoInc);
    for (std::size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(header->fields[i].type, FieldType::ftVariant) << header->fields[i].name;
    }
    auto loaded = LoadCdsIntoTable(*dst, TableRef{{}, "t"}, cds);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    EXPECT_EQ(loaded->rowsLoaded, 8u);
    EXPECT_EQ(loaded->rowsRejected, 0u) << loaded->firstError;

    const Value path[] = {dir.file("src.db")};
    ASSERT_TRUE(dst->execute("ATTACH DATABASE ? AS src", path).ok());
    EXPECT_EQ(DifferingRows(*dst, "t", {"k", "a", "b", "txt", "bl", "n"}), 0);
    // quote() writes reals with 15 digits or so; compare their bits too.
    for (const char* column : {"a", "b", "bl", "n"}) {
        // The cast makes the query's field follow the values, not the declared type.
        const std::string reals = std::string("SELECT CAST(") + column +
                                  " AS REAL) FROM %s.t WHERE typeof(" + column +
                                  ") = 'real' ORDER BY k";
        auto want = Rows(*dst, std::string(reals).replace(reals.find("%s"), 2, "src"));
        auto got = Rows(*dst, std::string(reals).replace(reals.find("%s"), 2, "main"));
        EXPECT_FALSE(want.empty()) << column;
        EXPECT_TRUE(got == want) << column;
    }
    // What the user searched for.
    EXPECT_EQ(Rows(*dst, "SELECT group_concat(k) FROM t WHERE a = 1"),
              (std::vector<std::vector<Value>>{{"1"}}));
    EXPECT_EQ(Rows(*dst, "SELECT group_concat(k) FROM t WHERE a = '1'"),
              (std::vector<std::vector<Value>>{{"3"}}));
    EXPECT_EQ(Rows(*dst, "SELECT group_concat(k) FROM t WHERE txt = 'abc'"),
              (std::vector<std::vector<Value>>{{"1"}}));
    EXPECT_EQ(Rows(*dst, "SELECT group_concat(k) FROM t WHERE b = 1"),
              (std::vector<std::vector<Value>>{{"1"}}));
}

// Tables are read once with their declared types; a value that does not fit
// far into the table (after whole blocks went to the file) starts the file
// afresh with the widened field, never leaving the rows read before twice.
TEST(SqliteDriverTest, ALateMisfitStartsTheFileAfresh) {
    TempDir dir;
    auto src = Open(SqliteTestParams(dir.file("src.db")));
    ASSERT_TRUE(src);
    Exec(*src, "CREATE TABLE late (k INTEGER PRIMARY KEY, n INT)");
    Exec(*src,
         "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 300000) "
         "INSERT INTO late SELECT i, i * 7 FROM r");
    Exec(*src, "INSERT INTO late VALUES (300001, 'seven')");
    const std::string cds = dir.file("late.cds");
    auto saved = SaveTableToCds(*src, TableRef{{}, "late"}, cds);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    EXPECT_EQ(*saved, 300001u);
    auto whole = dataset::VerifyCdsFile(cds);
    ASSERT_TRUE(whole.ok()) << whole.status().message();
    EXPECT_EQ(whole->rows, 300001u);
    EXPECT_GT(whole->blocks, 1u);
    EXPECT_EQ(whole->fields[1].type, FieldType::ftVariant);
}

// A table wider than one call of the kinds pass takes is checked column by
// column all the same.
TEST(SqliteDriverTest, WideTablesAreCheckedInEveryColumn) {
    TempDir dir;
    auto c = Open(SqliteTestParams(dir.file("x.db")));
    ASSERT_TRUE(c);
    std::string ddl = "CREATE TABLE wide (";
    std::string values = "INSERT INTO wide VALUES (";
    for (int i = 0; i < 250; ++i) {
        ddl += (i ? ", c" : "c") + std::to_string(i) + " INT";
        values += i == 180 ? "'text'" : std::to_string(i);
        values += i + 1 < 250 ? ", " : ")";
    }
    Exec(*c, ddl + ")");
    Exec(*c, values);
    const std::string cds = dir.file("wide.cds");
    ASSERT_TRUE(SaveTableToCds(*c, TableRef{{}, "wide"}, cds).ok());
    auto header = dataset::ReadCdsHeader(cds);
    ASSERT_TRUE(header.ok());
    ASSERT_EQ(header->fields.size(), 250u);
    for (std::size_t i = 0; i < 250; ++i) {
        EXPECT_EQ(header->fields[i].type, i == 180 ? FieldType::ftMemo : FieldType::ftLargeint)
            << i;
    }
}

// Values from other engines' files go into SQLite columns as the nearest
// value SQLite keeps without loss.
TEST(SqliteDriverTest, LoadsForeignTypesWithoutLoss) {
    TempDir dir;
    auto c = Open(SqliteTestParams(dir.file("x.db")));
    ASSERT_TRUE(c);
    Exec(*c, "CREATE TABLE t (k INTEGER PRIMARY KEY, txt TEXT, loose, dec DECIMAL(10,2), d DATE)");

    const FieldDefs fields = {{"k", FieldType::ftInteger},
                              {"txt", FieldType::ftFloat},
                              {"loose", FieldType::ftFMTBcd},
                              {"dec", FieldType::ftFMTBcd},
                              {"d", FieldType::ftDate}};
    const std::string cds = dir.file("in.cds");
    {
        auto w = dataset::CdsWriter::Create(cds, "t", fields);
        ASSERT_TRUE(w.ok());
        const std::vector<std::vector<Value>> rows = {
            {1, 0.1 + 0.2, dataset::Decimal{"123456789012345678901234567890"},
             dataset::Decimal{"2.50"}, dataset::Date::FromYmd(2024, 2, 29)},
            {2, std::numeric_limits<double>::quiet_NaN(), dataset::Decimal{"2.5"},
             dataset::Decimal{"7"}, Value()},
            {3, 1e300, dataset::Decimal{"-9223372036854775808"}, Value(), Value()},
            {4, Value(), dataset::Decimal{"NaN"}, dataset::Decimal{"-Infinity"}, Value()},
            {5, Value(), dataset::Decimal{"Infinity"}, dataset::Decimal{"NaN"}, Value()},
        };
        for (const auto& row : rows) ASSERT_TRUE((*w)->appendRow(row).ok());
        ASSERT_TRUE((*w)->finish().ok());
    }
    auto loaded = LoadCdsIntoTable(*c, TableRef{{}, "t"}, cds);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    EXPECT_EQ(loaded->rowsLoaded, 5u);

    auto rows = Rows(*c,
                     "SELECT typeof(txt) || ':' || txt, typeof(loose) || ':' || quote(loose), "
                     "typeof(dec) || ':' || quote(dec), d FROM t ORDER BY k");
    ASSERT_EQ(rows.size(), 5u);
    // A real into text keeps all its digits (SQLite alone would keep 15);
    // NaN, which SQLite would store as NULL, stays visible as text.
    EXPECT_EQ(rows[0][0], Value("text:0.30000000000000004"));
    EXPECT_EQ(rows[1][0], Value("text:NaN"));
    EXPECT_EQ(rows[2][0], Value("text:1e+300"));
    // Decimals: too long for a number stays exact text; a real stays a real;
    // integers stay integers.
    EXPECT_EQ(rows[0][1], Value("text:'123456789012345678901234567890'"));
    EXPECT_EQ(rows[1][1], Value("real:2.5"));
    EXPECT_EQ(rows[2][1], Value("integer:-9223372036854775808"));
    EXPECT_EQ(rows[0][2], Value("real:2.5"));
    EXPECT_EQ(rows[1][2], Value("integer:7"));
    EXPECT_EQ(rows[0][3], Value("2024-02-29"));
    // NaN and the infinities, which a SQLite number cannot be (NaN would
    // become NULL), stay text, and are saved as that text (the column then
    // holds text as well as numbers, so its field is text).
    EXPECT_EQ(rows[3][1], Value("text:'NaN'"));
    EXPECT_EQ(rows[3][2], Value("text:'-Infinity'"));
    EXPECT_EQ(rows[4][1], Value("text:'Infinity'"));
    EXPECT_EQ(rows[4][2], Value("text:'NaN'"));
    const std::string saved = dir.file("out.cds");
    ASSERT_TRUE(SaveTableToCds(*c, TableRef{{}, "t"}, saved).ok());
    auto reader = dataset::CdsReader::Open(saved);
    ASSERT_TRUE(reader.ok());
    const int dec = dataset::FindField((*reader)->fields(), "dec");
    ASSERT_GE(dec, 0);
    std::vector<std::string> decs;
    while ((*reader)->next()) {
        const Value v = (*reader)->row().value(static_cast<std::size_t>(dec));
        decs.push_back(v.isNull() ? "NULL" : v.toText());
    }
    EXPECT_EQ(decs, (std::vector<std::string>{"2.5", "7", "NULL", "-Infinity", "NaN"}));
}

TEST(SqliteDriverTest, ColumnsAndTablesFollowTheCatalogue) {
    TempDir dir;
    auto c = Open(SqliteTestParams(dir.file("x.db")));
    ASSERT_TRUE(c);
    Exec(*c,
         "CREATE TABLE plain (id INTEGER PRIMARY KEY, v);"
         "CREATE TABLE seq (id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
         "CREATE TABLE quirk (id INTEGER PRIMARY KEY DESC, v);"
         "CREATE TABLE tablepk (id INTEGER, v, PRIMARY KEY (id DESC));"
         "CREATE TABLE norowid (id INTEGER PRIMARY KEY, v) WITHOUT ROWID;"
         "CREATE TABLE kinds (a VARCHAR(40) NOT NULL, b NUMERIC(12, 2), c REAL, d SMALLINT, "
         "e TEXT, f, g BLOB, h DATETIME, i AS (d * 2), j BOOL);"
         "CREATE VIEW v AS SELECT * FROM plain;"
         "CREATE TEMP TABLE scratch (x);");
    const bool haveFts = c->execute("CREATE VIRTUAL TABLE docs USING fts5(body)").ok();

    auto tables = c->listTables();
    ASSERT_TRUE(tables.ok()) << tables.status().message();
    std::vector<std::string> names;
    for (const TableRef& t : *tables) {
        EXPECT_TRUE(t.schema.empty());
        names.push_back(t.name);
    }
    // No view, temporary, virtual, shadow (docs_data ...) or sqlite_sequence table.
    EXPECT_EQ(names,
              (std::vector<std::string>{"kinds", "norowid", "plain", "quirk", "seq", "tablepk"}))
        << "fts5: " << haveFts;

    // The same answers table by table and from the catalogue read once.
    auto check = [&]() {
        struct Case {
            const char* table;
            FieldType first;
        };
        for (const Case& k :
             {Case{"plain", FieldType::ftAutoInc}, Case{"seq", FieldType::ftAutoInc},
              Case{"tablepk", FieldType::ftAutoInc}, Case{"quirk", FieldType::ftLargeint},
              Case{"norowid", FieldType::ftLargeint}}) {
            auto cols = c->tableColumns(TableRef{{}, k.table});
            ASSERT_TRUE(cols.ok()) << cols.status().message();
            EXPECT_EQ((*cols)[0].type, k.first) << k.table;
        }

        auto cols = c->tableColumns(TableRef{{}, "KINDS"});
        ASSERT_TRUE(cols.ok()) << cols.status().message();
        const FieldDefs expected = {
            {"a", FieldType::ftString, 40, 0, 0, true},
            {"b", FieldType::ftFMTBcd, 0, 12, 2},
            {"c", FieldType::ftFloat},
            {"d", FieldType::ftLargeint},
            {"e", FieldType::ftMemo},
            {"f", FieldType::ftBlob},
            {"g", FieldType::ftBlob},
            {"h", FieldType::ftDateTime},
            {"j", FieldType::ftBoolean},  // the generated column i is left out
        };
        EXPECT_EQ(*cols, expected);

        auto temp = c->tableColumns(TableRef{"temp", "scratch"});
        EXPECT_TRUE(temp.ok()) << temp.status().message();
        auto missing = c->tableColumns(TableRef{{}, "nope"});
        ASSERT_FALSE(missing.ok());
        EXPECT_NE(missing.status().message().find("no such table"), std::string::npos);
        auto script = c->createTableScript(TableRef{{}, "norowid"});
        ASSERT_TRUE(script.ok()) << script.status().message();
        EXPECT_NE(script->find("WITHOUT ROWID"), std::string::npos) << *script;
    };
    check();
    ASSERT_TRUE(c->prefetchCatalogue().ok());
    check();
    // A change of the schema is seen at once.
    Exec(*c, "CREATE TABLE later (id INTEGER PRIMARY KEY, w)");
    auto later = c->tableColumns(TableRef{{}, "later"});
    ASSERT_TRUE(later.ok()) << later.status().message();
    EXPECT_EQ((*later)[0].type, FieldType::ftAutoInc);
}

TEST(SqliteDriverTest, ParametersAreBoundNotPasted) {
    TempDir dir;
    auto c = Open(SqliteTestParams(dir.file("x.db")));
    ASSERT_TRUE(c);
    Exec(*c, "CREATE TABLE people (name TEXT, born DATE, amount DECIMAL(9,2))");
    const std::string nasty = "O'Brien\"); DROP TABLE people; --";
    const Value row[] = {nasty, dataset::Date::FromYmd(1990, 5, 17), dataset::Decimal{"12.5"}};
    ASSERT_TRUE(c->execute("INSERT INTO people VALUES (?, ?, ?)", row).ok());

    const Value key[] = {nasty};
    auto rows = Rows(*c, "SELECT name, born, amount FROM people WHERE name = ?", key);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], Value(nasty));
    EXPECT_EQ(rows[0][1], Value("1990-05-17"));  // a query reads dates as their text
    EXPECT_EQ(rows[0][2], Value(dataset::Decimal{"12.5"}));

    const Value tooFew[] = {Value(1)};
    const Status s = c->execute("INSERT INTO people VALUES (?, ?, ?)", tooFew);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("3 placeholders"), std::string::npos) << s.message();
}

// A query whose column changes kind between rows stops with an error rather
// than handing on a changed value.
TEST(SqliteDriverTest, QueryRefusesAValueItsFieldCannotHold) {
    TempDir dir;
    auto c = Open(SqliteTestParams(dir.file("x.db")));
    ASSERT_TRUE(c);
    Collect sink;
    const Status s = c->query(
        "SELECT CASE WHEN value = 1 THEN 5 ELSE 'five' END AS v FROM json_each('[1,2]')", sink);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find("row 2, column \"v\": a text value"), std::string::npos)
        << s.message();
    EXPECT_EQ(sink.rows.size(), 1u);
}

TEST(SqliteDriverTest, ErrorsNameTheAliasAndHideThePassword) {
    TempDir dir;
    const std::string password = "Sekr3tPw";
    auto withPassword = [&](ConnectParams p) {
        p.password = password;
        return p;
    };
    corvane::testing::WriteWholeFile(dir.file("garbage.db"), std::string(4096, 'x'));

    struct Case {
        const char* what;
        std::string path;
        std::string sql;  // run after a successful open
        const char* expected;
    };
    const Case cases[] = {
        {"missing folder", dir.file("no/such/folder.db"), "", "No such file or directory"},
        {"not a database", dir.file("garbage.db"), "", "not a database"},
        {"statement error", dir.file("ok.db"), "SELEC 1", "syntax error"},
        {"unknown table", dir.file("ok.db"), "DELETE FROM " + password, "no such table"},
    };
    for (const Case& k : cases) {
        auto opened = OpenSqliteConnection(withPassword(SqliteTestParams(k.path)));
        Status s;
        if (k.sql.empty()) {
            ASSERT_FALSE(opened.ok()) << k.what;
            s = opened.status();
        } else {
            ASSERT_TRUE(opened.ok()) << k.what << ": " << opened.status().message();
            s = (*opened)->execute(k.sql);
            ASSERT_FALSE(s.ok()) << k.what;
        }
        EXPECT_EQ(s.message().rfind("litetest: ", 0), 0u) << k.what << ": " << s.message();
        EXPECT_NE(s.message().find(k.expected), std::string::npos) << k.what << ": " << s.message();
        EXPECT_EQ(s.message().find(password), std::string::npos) << k.what << ": " << s.message();
    }
}

// A row the table refuses is counted with the engine's message, and the
// load takes none of the rows: the table stays as it was. Inside the
// caller's transaction the report says that transaction must roll back.
TEST(SqliteDriverTest, ARefusedRowLoadsNoRow) {
    TempDir dir;
    auto c = Open(SqliteTestParams(dir.file("x.db")));
    ASSERT_TRUE(c);
    Exec(*c,
         "CREATE TABLE src (id INTEGER PRIMARY KEY, qty INT);"
         "INSERT INTO src VALUES (1, 5), (2, -1), (3, 7);"
         "CREATE TABLE dst (id INTEGER PRIMARY KEY, qty INT CHECK (qty >= 0));"
         "INSERT INTO dst VALUES (9, 9)");
    const std::string cds = dir.file("src.cds");
    ASSERT_TRUE(SaveTableToCds(*c, TableRef{{}, "src"}, cds).ok());

    auto report = LoadCdsIntoTable(*c, TableRef{{}, "dst"}, cds);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsRead, 3u);
    EXPECT_EQ(report->rowsLoaded, 0u);
    EXPECT_EQ(report->rowsRejected, 1u);
    EXPECT_FALSE(report->callerMustRollBack);
    EXPECT_NE(report->firstError.find("row 2: CHECK constraint failed"), std::string::npos)
        << report->firstError;
    EXPECT_FALSE(c->inTransaction());
    EXPECT_EQ(Rows(*c, "SELECT count(*) FROM dst")[0][0], Value(std::int64_t{1}));

    ASSERT_TRUE(c->begin().ok());
    report = LoadCdsIntoTable(*c, TableRef{{}, "dst"}, cds);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 0u);
    EXPECT_EQ(report->rowsRejected, 1u);
    EXPECT_TRUE(report->callerMustRollBack);
    EXPECT_TRUE(c->inTransaction());
    ASSERT_TRUE(c->rollback().ok());
    EXPECT_EQ(Rows(*c, "SELECT count(*) FROM dst")[0][0], Value(std::int64_t{1}));
}

}  // namespace
}  // namespace corvane::db
