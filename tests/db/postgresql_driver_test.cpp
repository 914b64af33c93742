/*
 * Exercises the PostgreSQL driver against a live server, comparing what the driver reports with
 * what the server itself shows. The fixture opens one connection from parameters in the test
 * environment and skips the test when there are none. Tests create uniquely named tables, types,
 * domains and schemas and queue their DROP statements in cleanup_, which TearDown runs in reverse.
 * Saves and loads go through CDS files in a temporary directory by way of SaveTableToCds and
 * LoadCdsIntoTable, and rows are gathered in a collecting sink. The suites cover type round trips
 * in both COPY formats, catalogue reads, bound parameters, error messages, refused loads, identity
 * columns, conversions, numeric specials, a very large value, multi-statement queries and a sink
 * that fails partway.
 */
#include "db/postgresql/postgresql_driver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dataset/cds_reader.h"
#include "dataset/cds_writer.h"
#include "db/transfer.h"
#include "db_test_support.h"
#include "test_support.h"

namespace corvane::db {
namespace {

using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dataset::StorageClass;
using dataset::Value;

using CollectSink = corvane::testing::CollectRows;

// Empty when both row sets are equal, else where they first differ, readably.
std::string FirstDifference(const std::vector<std::vector<Value>>& x,
                            const std::vector<std::vector<Value>>& y, const FieldDefs& fields) {
    // A difference in row count is reported before any cell is compared, so the cell loop below
    // can index y[r] for every r of x.
    if (x.size() != y.size()) {
        return std::to_string(x.size()) + " rows against " + std::to_string(y.size());
    }
    for (std::size_t r = 0; r < x.size(); ++r) {
        // Cells are compared only up to the shorter of the two rows. A difference in width is
        // reported only when every shared cell matches.
        for (std::size_t c = 0; c < x[r].size() && c < y[r].size(); ++c) {
            if (x[r][c] == y[r][c]) continue;
            // The field's name is used when fields covers the column, otherwise its index. Both
            // texts are cut to 100 characters so a failure on the 1 MiB blob row stays readable.
            return "row " + std::to_string(r) + " field " +
                   (c < fields.size() ? fields[c].name : std::to_string(c)) + ": \"" +
                   x[r][c].toText().substr(0, 100) + "\" against \"" +
                   y[r][c].toText().substr(0, 100) + "\"";
        }
        if (x[r].size() != y[r].size()) return "row " + std::to_string(r) + " differs in width";
    }
    // An empty string means the row sets are equal, which is why callers compare the result with
    // "".
    return {};
}

// This fixture gives each test an open connection, a temporary directory for CDS files and a list
// of cleanup statements. Helpers append to cleanup_ before they create an object, so a test that
// fails midway still drops what it made.
class PostgresDriverTest : public ::testing::Test {
protected:
    // GTEST_SKIP ends SetUp and skips the body. conn_ then stays null, so TearDown returns at
    // once.
    void SetUp() override {
        auto p = corvane::testing::PostgresTestParams();
        if (!p) GTEST_SKIP() << "no PostgreSQL test server (CORVANE_TEST_PG_* not set)";
        params_ = *p;
        auto c = OpenConnection(params_);
        // A failed connect is a fatal failure in SetUp, so the body never runs with a null conn_.
        ASSERT_TRUE(c.ok()) << c.status().message();
        conn_ = std::move(*c);
    }
    // An open transaction is rolled back first, so the DROP statements do not run inside a
    // transaction the test left open or failed. Cleanup then runs newest first. For example, the
    // round-trip test queues its enum's DROP TYPE before NewTable queues the tables, so both
    // tables are dropped before the type they use. Statements inserted at the front of the list
    // run last.
    void TearDown() override {
        if (!conn_) return;
        if (conn_->inTransaction()) (void)conn_->rollback();
        for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) {
            EXPECT_TRUE(conn_->execute(*it).ok()) << *it;
        }
    }

    // A fresh table named after prefix, dropped at the end.
    TableRef NewTable(const std::string& prefix) {
        // An empty schema means the connection's default schema. listTables reports such tables
        // with an empty schema too, which is what the listing test relies on.
        TableRef t{{}, corvane::testing::UniqueTableName(prefix)};
        // IF EXISTS lets the drop run even when CREATE never happened. CASCADE also removes
        // dependants such as partitions, inheriting children and foreign keys.
        cleanup_.push_back("DROP TABLE IF EXISTS " + conn_->quoteTable(t) + " CASCADE");
        return t;
    }
    // Under gtest, a failed ASSERT here returns only from Exec, not from the calling test,
    // although the failure is still recorded.
    void Exec(const std::string& sql) {
        Status s = conn_->execute(sql);
        ASSERT_TRUE(s.ok()) << s.message();
    }
    // A failed query is recorded, but whatever the sink gathered is still returned, so callers
    // must not assume rows exist.
    CollectSink Query(const std::string& sql) {
        CollectSink sink;
        Status s = conn_->query(sql, sink);
        EXPECT_TRUE(s.ok()) << s.message();
        return sink;
    }
    // The server's own text of every row, sorted.
    std::vector<std::string> RowTexts(const TableRef& t) {
        // x::text turns each whole row into the server's composite text, for example
        // "(42,7.00,2020-05-06,1.5,t,2.5)". ORDER BY 1 sorts on that text, so two tables compare
        // row for row whatever their physical order.
        CollectSink sink = Query("SELECT x::text FROM " + conn_->quoteTable(t) + " x ORDER BY 1");
        std::vector<std::string> out;
        for (const auto& r : sink.rows) out.push_back(r[0].toText());
        return out;
    }
    std::int64_t Count(const TableRef& t) {
        CollectSink sink = Query("SELECT count(*) FROM " + conn_->quoteTable(t));
        // -1 stands for "no row came back", for example when the query failed. Otherwise the
        // count's value is dereferenced directly.
        return sink.rows.empty() ? -1 : *sink.rows[0][0].asInt();
    }

    // These are the parameters the fixture connected with. Tests copy and alter them to provoke
    // connection errors.
    ConnectParams params_;
    std::unique_ptr<Connection> conn_;
    // These are SQL statements that TearDown runs in reverse order of insertion.
    std::vector<std::string> cleanup_;
    corvane::testing::TempDir dir_;
};

// ---------------------------------------------------------------------------
// Round trip: every type, awkward values, both load formats (binary COPY
// when every column has a binary form, text COPY when some type travels as
// text).

class PostgresDriverRoundTripTest : public PostgresDriverTest,
                                    public ::testing::WithParamInterface<bool> {};

// With textTypes set, the table gains interval, inet, integer[], money, timetz and bit varying
// columns. As the section comment says, these travel as text, which makes the load use text COPY
// rather than binary.
TEST_P(PostgresDriverRoundTripTest, SavedAndLoadedRowsAreIdentical) {
    const bool textTypes = GetParam();
    // The enum's DROP TYPE is queued before the tables' DROP TABLE statements. Because cleanup
    // runs in reverse, the tables go first and the type is then free to drop.
    const std::string mood = corvane::testing::UniqueTableName("mood");
    Exec("CREATE TYPE " + conn_->quoteIdentifier(mood) + " AS ENUM ('sad', 'ok', 'happy')");
    cleanup_.push_back("DROP TYPE IF EXISTS " + conn_->quoteIdentifier(mood));
    // The table names contain a double quote, a dot and spaces, so every statement built with
    // quoteTable also tests the quoting.
    const TableRef src = NewTable("pg \"rt\".src x");
    const TableRef dst = NewTable("pg \"rt\".dst x");

    // This column name mixes a quote, a dot and a space. It is kept as text and checked as ftMemo
    // and by value below.
    const std::string odd = "a \"col\". x";
    auto ddl = [&](const TableRef& t) {
        return "CREATE TABLE " + conn_->quoteTable(t) +
               " (id serial PRIMARY KEY, b boolean, i2 smallint, i4 integer, i8 bigint, o oid,"
               " f4 real, f8 double precision, n30 numeric(30,10), nfree numeric,"
               " d date, tm time, ts timestamp, tstz timestamptz,"
               " vc varchar(20) NOT NULL DEFAULT '', ch char(5), tx text, nm name, by bytea,"
               " u uuid, js jsonb, j json, mood " +
               conn_->quoteIdentifier(mood) + ", " + conn_->quoteIdentifier(odd) + " text" +
               (textTypes ? ", iv interval, ip inet, arr integer[], m money, tz timetz,"
                            " bits bit varying(8)"
                          : "") +
               ")";
    };
    // Source and destination share one definition, so a load maps every column by name onto an
    // identical type.
    Exec(ddl(src));
    Exec(ddl(dst));
    // id is left out, so serial numbers the rows 1 to 10 in insertion order. The reads below order
    // by id, so row index 0 is the all-NULL row, index 3 the high-ends row, and so on.
    const std::string cols =
        "b, i2, i4, i8, o, f4, f8, n30, nfree, d, tm, ts, tstz, vc, ch, tx, nm, by, u, js, j, "
        "mood, " +
        conn_->quoteIdentifier(odd) + (textTypes ? ", iv, ip, arr, m, tz, bits" : "");
    const std::string insert = "INSERT INTO " + conn_->quoteTable(src) + " (" + cols + ") VALUES ";
    // extra keeps each VALUES tuple in step with cols. It adds the six extra values only when the
    // text-only columns exist.
    auto extra = [&](const std::string& values) { return textTypes ? ", " + values : ""; };
    // 1: NULL everywhere it may be.
    Exec(insert +
         "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'n',"
         " NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL" +
         extra("NULL, NULL, NULL, NULL, NULL, NULL") + ")");
    // 2: empty values, which are not NULL.
    Exec(insert +
         "(false, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00', '2000-01-01', '2000-01-01Z',"
         " '', '', '', '', '\\x', '00000000-0000-0000-0000-000000000000', '\"\"', '\"\"',"
         " 'sad', ''" +
         extra("'0', '0.0.0.0', '{}', 0, '00:00+00', B''") + ")");
    // 3: the low ends.
    Exec(insert +
         "(true, -32768, -2147483648, -9223372036854775808, 0, '-Infinity', '-0',"
         " '-99999999999999999999.9999999999', '-0.000000000000000000000000000001',"
         " '4714-11-24 BC', '00:00:00.000001', '4713-01-01 00:00:00 BC', '-infinity',"
         " 'x', 'a', E'\\\\', 'n', '\\x00', '{6ba7b810-9dad-11d1-80b4-00c04fd430c8}',"
         " 'null', '[]', 'ok', 'x'" +
         extra("'-178000000 years', '::1', '{{1,2},{3,4}}', '-92233720368547758.08',"
               " '00:00:00+15:59', B'0'") +
         ")");
    // 4: the high ends, Unicode and text that COPY must escape.
    Exec(insert +
         "(true, 32767, 2147483647, 9223372036854775807, 4294967295, '3.4028235e38', 'NaN',"
         " '12345678901234567890.0123456789',"
         " '123456789012345678901234567890123456789.5000', 'infinity', '24:00:00',"
         " '294246-12-31 23:59:59.999999', '2024-02-29 12:34:56.123456+05:30',"
         " '中文 ☃ 𝄞 Ünï', 'éé', E'tab\\there\\nline\\r\\\\ \"q\" ''s'' ? $1', 'ñame', NULL,"
         " 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', '{\"k\": [1, 2.50, \"ü\"]}', '{\"a\" :  1}',"
         " 'happy', E'\\n'" +
         extra("'1 year 2 mons -3 days 04:05:06.789', '192.168.0.1/24', '{1,NULL,3}',"
               " '92233720368547758.07', '12:34:56.5-03', B'10100101'") +
         ")");
    // 5: values that are easy to round wrongly.
    Exec(insert +
         "(false, -1, -1, -1, 1, '0.1', 0.1::float8 + 0.2::float8, '0.0000000001',"
         " '0.1000', '1999-12-31', '23:59:59.999999', '1999-12-31 23:59:59.999999',"
         " '1970-01-01 00:00:00.000001+00', 'y', 'abcde', repeat('long ', 1000), 'n', '\\xff00',"
         " NULL, '[]', NULL, NULL, NULL" +
         extra("NULL, NULL, NULL, NULL, NULL, NULL") + ")");
    // 6-8: NaN and the infinities of floats, numerics, dates and
    // timestamps, the extreme floats, and numerics at the type's limits
    // (1000 integer digits; the largest scale, 16383).
    Exec(
        "INSERT INTO " + conn_->quoteTable(src) +
        " (f4, f8, n30, nfree, d, ts, tstz) VALUES"
        " ('NaN', 'Infinity', 'NaN', 'Infinity', '-infinity', 'infinity', 'infinity'),"
        " ('Infinity', '-Infinity', '-0.0000000001', '-Infinity', NULL, '-infinity', NULL),"
        " ('1.4e-45', '1.7976931348623157e308', NULL, ('0.' || repeat('0', 16382) || '1')::numeric,"
        "  '5874897-12-31', NULL, NULL)");
    // Rows 9 and 10 complete the ten rows. Here, as in rows 6 to 8, unlisted columns take their
    // defaults, so vc holds '' and satisfies NOT NULL.
    Exec("INSERT INTO " + conn_->quoteTable(src) +
         " (f4, f8, nfree) VALUES ('-3.4028235e38', '-4.9e-324', 'NaN'),"
         " (NULL, NULL, ('-' || repeat('9', 1000) || '.5')::numeric)");
    // A 1 MiB blob of every byte value, bound (never pasted).
    std::string blob(1 << 20, '\0');
    // The i / 256 term shifts the pattern after every 256 bytes, so the blob is not a repeat of
    // one 256-byte block. For example, i = 0 gives 0, i = 1 gives 7, and i = 256 gives 1792 + 1 =
    // 1793, which truncates to byte 1.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 256);
    // The blob is passed as a bound value through the "?" placeholder, not written into the SQL
    // text. id 4 is the high-ends row, whose by column was NULL until now.
    const Value blobValue(blob);
    ASSERT_TRUE(conn_
                    ->execute("UPDATE " + conn_->quoteTable(src) + " SET by = ? WHERE id = 4",
                              std::span(&blobValue, 1))
                    .ok());

    const std::string path = dir_.file("src.cds");
    // The save returns the number of rows written: 5 + 3 + 2 = 10.
    auto saved = SaveTableToCds(*conn_, src, path);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    EXPECT_EQ(*saved, 10u);

    // The header says how each column is kept.
    auto header = dataset::ReadCdsHeader(path);
    ASSERT_TRUE(header.ok()) << header.status().message();
    // The header records the source table's display text. The field checks that follow pin how
    // each server type is kept in the file.
    EXPECT_EQ(header->tableName, src.text());
    const FieldDefs& f = header->fields;
    // A missing field records a failure and yields a default FieldDef, so the comparisons below
    // fail cleanly instead of indexing out of range.
    auto field = [&](const std::string& name) {
        const int i = dataset::FindField(f, name);
        EXPECT_GE(i, 0) << name;
        return i < 0 ? FieldDef{} : f[static_cast<std::size_t>(i)];
    };
    // In these FieldDefs the last flag is set for id, which is PRIMARY KEY, and for vc, which is
    // NOT NULL, and is clear for the nullable columns checked.
    EXPECT_EQ(field("id"), (FieldDef{"id", FieldType::ftAutoInc, 0, 0, 0, true}));
    EXPECT_EQ(field("i2").type, FieldType::ftSmallint);
    EXPECT_EQ(field("i8").type, FieldType::ftLargeint);
    EXPECT_EQ(field("f4").type, FieldType::ftFloat);
    // numeric(30,10) keeps its precision 30 and scale 10. An unconstrained numeric has zeros in
    // both places.
    EXPECT_EQ(field("n30"), (FieldDef{"n30", FieldType::ftFMTBcd, 0, 30, 10, false}));
    EXPECT_EQ(field("nfree"), (FieldDef{"nfree", FieldType::ftFMTBcd, 0, 0, 0, false}));
    EXPECT_EQ(field("tstz").type, FieldType::ftTimeStamp);
    // varchar(20) keeps its length as the field size. char(5) becomes a fixed-width field of size
    // 5.
    EXPECT_EQ(field("vc"), (FieldDef{"vc", FieldType::ftString, 20, 0, 0, true}));
    EXPECT_EQ(field("ch"), (FieldDef{"ch", FieldType::ftFixedChar, 5, 0, 0, false}));
    // Unbounded text, jsonb, the oddly named text column and interval all come out as memo fields.
    EXPECT_EQ(field("tx").type, FieldType::ftMemo);
    EXPECT_EQ(field("by").type, FieldType::ftBlob);
    EXPECT_EQ(field("u").type, FieldType::ftGuid);
    EXPECT_EQ(field("js").type, FieldType::ftMemo);
    EXPECT_EQ(field(odd).type, FieldType::ftMemo);
    if (textTypes) {
        EXPECT_EQ(field("iv").type, FieldType::ftMemo);
    }

    // The load must read and load all ten rows with none rejected. firstError is printed to
    // explain any rejection.
    auto report = LoadCdsIntoTable(*conn_, dst, path);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsRead, 10u);
    EXPECT_EQ(report->rowsLoaded, 10u);
    EXPECT_EQ(report->rowsRejected, 0u) << report->firstError;

    // The server's text of every row is the same...
    const auto before = RowTexts(src);
    const auto after = RowTexts(dst);
    ASSERT_EQ(before.size(), 10u);
    ASSERT_EQ(after.size(), 10u);
    // EXPECT_TRUE is used rather than EXPECT_EQ so a mismatch prints 400-character excerpts and
    // never the whole 1 MiB row.
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Short messages: one row holds the 1 MiB blob.
        EXPECT_TRUE(after[i] == before[i])
            << "row " << i << "\nsaved:  " << before[i].substr(0, 400)
            << "\nloaded: " << after[i].substr(0, 400);
    }
    // ...and so are the typed values read back through a query.
    const std::string order = " ORDER BY id";
    // SELECT * includes id, and both tables are ordered by it. Because the load kept the serial
    // values, row i of each table is the same source row.
    CollectSink a = Query("SELECT * FROM " + conn_->quoteTable(src) + order);
    CollectSink b = Query("SELECT * FROM " + conn_->quoteTable(dst) + order);
    ASSERT_EQ(b.rows.size(), 10u);
    // The loaded rows come first, so a difference reads as loaded value against saved value. Field
    // names come from the source query.
    EXPECT_EQ(FirstDifference(b.rows, a.rows, a.fields), "");
    // The file (read through COPY's binary form) holds what a query (the
    // text form) reads.
    auto reader = dataset::CdsReader::Open(path);
    ASSERT_TRUE(reader.ok()) << reader.status().message();
    std::vector<std::vector<Value>> fileRows;
    while ((*reader)->next()) fileRows.push_back((*reader)->row().values());
    // next() returns false at the end and on an error alike, so the reader's status is checked
    // after the loop.
    ASSERT_TRUE((*reader)->status().ok()) << (*reader)->status().message();
    // File order is not assumed. Rows are sorted on their first field, id, which is never NULL,
    // before comparing them with the query ordered by id.
    std::sort(fileRows.begin(), fileRows.end(),
              [](const auto& x, const auto& y) { return *x[0].asInt() < *y[0].asInt(); });
    EXPECT_EQ(FirstDifference(fileRows, a.rows, a.fields), "");

    const auto& rows = b.rows;
    // Rows are addressed by position in the id order and fields by name. For example, at(3, "by")
    // is the high-ends row inserted fourth, with id 4.
    auto at = [&](int row, const std::string& name) -> const Value& {
        return rows[static_cast<std::size_t>(row)]
                   [static_cast<std::size_t>(dataset::FindField(b.fields, name))];
    };
    EXPECT_TRUE(at(0, "tx").isNull());
    EXPECT_EQ(at(1, "tx"), Value(""));
    EXPECT_EQ(at(2, "i8"), Value(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(at(3, "i8"), Value(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(at(3, "n30"), Value(dataset::Decimal{"12345678901234567890.0123456789"}));
    // The stored value was 12:34:56.123456 at +05:30, which is 07:04:56.123456 UTC. That UTC time
    // is what the expected DateTime holds.
    EXPECT_EQ(at(3, "tstz"),
              Value(dataset::DateTime::FromParts(dataset::Date::FromYmd(2024, 2, 29),
                                                 dataset::Time::FromHms(7, 4, 56, 123456))));
    EXPECT_EQ(at(4, "ts"),
              Value(dataset::DateTime::FromParts(dataset::Date::FromYmd(1999, 12, 31),
                                                 dataset::Time::FromHms(23, 59, 59, 999999))));
    // The server summed 0.1 and 0.2 as float8, so the expected value is the same double sum
    // computed here. It is not the literal 0.3.
    EXPECT_EQ(at(4, "f8"), Value(0.1 + 0.2));
    EXPECT_EQ(at(3, "by"), Value(blob));
    // This is the oddly named column of row index 3, which was set to E'\n'. It checks that a bare
    // newline survives COPY escaping.
    EXPECT_EQ(at(3, odd), Value("\n"));
    const double inf = std::numeric_limits<double>::infinity();
    // Row index 5 is the first of the three rows that hold specials. Its f4 was NaN.
    EXPECT_EQ(at(5, "f4"), Value(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(at(5, "f8"), Value(inf));
    EXPECT_EQ(at(5, "n30"), Value(dataset::Decimal{"NaN"}));
    EXPECT_EQ(at(5, "nfree"), Value(dataset::Decimal{"Infinity"}));
    EXPECT_EQ(at(6, "f4"), Value(inf));
    EXPECT_EQ(at(6, "f8"), Value(-inf));
    EXPECT_EQ(at(6, "nfree"), Value(dataset::Decimal{"-Infinity"}));
    // Row index 7 stored '1.4e-45' in a real column, which is the smallest positive float
    // subnormal. It is expected back widened to a double.
    EXPECT_EQ(at(7, "f4"), Value(static_cast<double>(std::numeric_limits<float>::denorm_min())));
    // This is numeric's largest scale: 16382 zeros and then a 1, for 16383 digits after the point.
    EXPECT_EQ(at(7, "nfree"), Value(dataset::Decimal{"0." + std::string(16382, '0') + "1"}));
    EXPECT_EQ(at(8, "nfree"), Value(dataset::Decimal{"NaN"}));
    EXPECT_EQ(at(9, "nfree"), Value(dataset::Decimal{"-" + std::string(1000, '9') + ".5"}));
}

// The test names show which load path each run takes: false is binary COPY, true is text COPY.
INSTANTIATE_TEST_SUITE_P(PostgresDriver, PostgresDriverRoundTripTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TextCopy" : "BinaryCopy"; });

// ---------------------------------------------------------------------------

TEST_F(PostgresDriverTest, ListTablesShowsBaseTablesOnly) {
    const TableRef plain = NewTable("pg list.plain");
    const TableRef parted = NewTable("pg list parted");
    const TableRef part = NewTable("pg list part");
    // The view is not made through NewTable because it needs DROP VIEW. Queued after the tables,
    // that statement runs before them.
    const TableRef view{{}, corvane::testing::UniqueTableName("pg list view")};
    cleanup_.push_back("DROP VIEW IF EXISTS " + conn_->quoteTable(view));
    // The schema name has quotes and spaces. Its drop is put at the front of cleanup so it runs
    // last, and CASCADE removes the table "t" inside it, which has no cleanup entry of its own.
    const std::string schema = corvane::testing::UniqueTableName("pg \"s\".x");
    cleanup_.insert(cleanup_.begin(),
                    "DROP SCHEMA IF EXISTS " + conn_->quoteIdentifier(schema) + " CASCADE");
    Exec("CREATE TABLE " + conn_->quoteTable(plain) + " (a int)");
    // A partitioned parent and its partition are both base tables on the server. The listing must
    // show only the parent.
    Exec("CREATE TABLE " + conn_->quoteTable(parted) + " (a int) PARTITION BY RANGE (a)");
    Exec("CREATE TABLE " + conn_->quoteTable(part) + " PARTITION OF " + conn_->quoteTable(parted) +
         " FOR VALUES FROM (0) TO (10)");
    Exec("CREATE VIEW " + conn_->quoteTable(view) + " AS SELECT 1 AS a");
    Exec("CREATE SCHEMA " + conn_->quoteIdentifier(schema));
    const TableRef other{schema, "t"};
    Exec("CREATE TABLE " + conn_->quoteTable(other) + " (a int)");

    // listTables is called once, after every object exists. has() compares whole TableRefs, schema
    // and name both.
    auto tables = conn_->listTables();
    ASSERT_TRUE(tables.ok()) << tables.status().message();
    auto has = [&](const TableRef& t) {
        return std::find(tables->begin(), tables->end(), t) != tables->end();
    };
    EXPECT_TRUE(has(plain));
    EXPECT_TRUE(has(parted));
    EXPECT_TRUE(has(other));
    EXPECT_FALSE(has(part));
    EXPECT_FALSE(has(view));
    // Every table listed is checked. System schemas never appear, and tables in the default schema
    // carry an empty schema rather than "public", as plain shows.
    for (const TableRef& t : *tables) {
        EXPECT_NE(t.schema, "pg_catalog") << t.text();
        EXPECT_NE(t.schema, "information_schema") << t.text();
        EXPECT_NE(t.schema, "public") << "the default schema is left out: " << t.text();
    }

    // Rows of the partitions come through their partitioned table.
    Exec("INSERT INTO " + conn_->quoteTable(parted) + " VALUES (1), (2)");
    CollectSink sink;
    ASSERT_TRUE(conn_->exportTable(parted, sink).ok());
    EXPECT_EQ(sink.rows.size(), 2u);
}

// The catalogue read once for every table answers exactly as the reads of
// one table do, for tables of every shape; and it is forgotten when its
// transaction ends, so a changed table is read again.
TEST_F(PostgresDriverTest, PrefetchedCatalogueAnswersAsTableByTableReads) {
    // Both DROP statements are put at the front, schema after domain. Reverse order therefore
    // drops every table first, then the domain the keyed table uses, and then the schema.
    const std::string schema = corvane::testing::UniqueTableName("pg cat \"s\"");
    const std::string domain = corvane::testing::UniqueTableName("pg cat dom");
    cleanup_.insert(cleanup_.begin(),
                    "DROP DOMAIN IF EXISTS " + conn_->quoteIdentifier(domain) + " CASCADE");
    cleanup_.insert(cleanup_.begin(),
                    "DROP SCHEMA IF EXISTS " + conn_->quoteIdentifier(schema) + " CASCADE");
    Exec("CREATE SCHEMA " + conn_->quoteIdentifier(schema));
    Exec("CREATE DOMAIN " + conn_->quoteIdentifier(domain) + " AS varchar(20) CHECK (VALUE <> '')");
    const TableRef keyed = NewTable("pg cat keyed");
    const TableRef parent = NewTable("pg cat parent");
    const TableRef child = NewTable("pg cat child");
    const TableRef parted = NewTable("pg cat parted");
    const TableRef part = NewTable("pg cat part");
    const TableRef empty = NewTable("pg cat empty");
    const TableRef other{schema, "t \"q\""};
    const auto q = [&](const TableRef& t) { return conn_->quoteTable(t); };
    // The keyed table combines serial, a domain-typed unique column, an identity column, a
    // collated default, a stored generated column and a table CHECK, so the catalogue reads meet
    // each of these.
    Exec("CREATE TABLE " + q(keyed) + " (id serial PRIMARY KEY, code " +
         conn_->quoteIdentifier(domain) +
         " NOT NULL UNIQUE, n bigint GENERATED BY DEFAULT AS IDENTITY, "
         "name text COLLATE \"C\" DEFAULT 'x', twice int GENERATED ALWAYS AS (id * 2) STORED, "
         "CHECK (n > 0))");
    Exec("CREATE INDEX ON " + q(keyed) + " (name, code)");
    Exec("CREATE INDEX ON " + q(keyed) + " (lower(name))");  // an expression: left out
    // The thirty rows and the ANALYZE give the server statistics, so estimatedRowCount has a
    // figure to return for the keyed table.
    Exec("INSERT INTO " + q(keyed) + " (code) SELECT 'c' || i FROM generate_series(1, 30) i");
    Exec("ANALYZE " + q(keyed));
    Exec("CREATE TABLE " + q(parent) + " (a int, b numeric(9,2))");
    Exec("ALTER TABLE " + q(parent) + " ADD UNIQUE (a)");
    // The child inherits from parent and adds a NOT VALID foreign key back to it. Its script must
    // mention INHERITS.
    Exec("CREATE TABLE " + q(child) + " (c int, FOREIGN KEY (c) REFERENCES " + q(parent) +
         " (a) NOT VALID) INHERITS (" + q(parent) + ")");
    Exec("CREATE TABLE " + q(parted) + " (a int, b text) PARTITION BY RANGE (a)");
    Exec("CREATE TABLE " + q(part) + " PARTITION OF " + q(parted) + " FOR VALUES FROM (0) TO (9)");
    // A table with no columns must yield an empty column list rather than an error.
    Exec("CREATE TABLE " + q(empty) + " ()");
    Exec("CREATE TABLE " + q(other) + " (id int PRIMARY KEY, v bytea)");

    // Each Result is kept whole, so a failed read can be compared as a failure rather than being
    // dereferenced.
    struct Answers {
        Result<FieldDefs> columns;
        Result<std::vector<IndexInfo>> indexes;
        Result<std::string> script;
        Result<std::uint64_t> estimate;
    };
    // The partition part is left out of this list. Positions matter below: 0 is keyed, 2 is child,
    // 3 is parted and 4 is empty.
    const std::vector<TableRef> tables{keyed, parent, child, parted, empty, other};
    auto read = [&](const TableRef& t) {
        return Answers{conn_->tableColumns(t), conn_->tableIndexes(t), conn_->createTableScript(t),
                       conn_->estimatedRowCount(t)};
    };
    std::vector<Answers> single;
    // These reads happen with no transaction open and nothing prefetched, so each one asks the
    // catalogue about its table alone.
    for (const TableRef& t : tables) single.push_back(read(t));

    // The transaction is opened with raw SQL. prefetchCatalogue then reads every table inside that
    // single snapshot.
    ASSERT_TRUE(conn_->execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").ok());
    Status s = conn_->prefetchCatalogue();
    ASSERT_TRUE(s.ok()) << s.message();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        SCOPED_TRACE(tables[i].text());
        const Answers once = read(tables[i]);
        const Answers& each = single[i];
        ASSERT_TRUE(each.columns.ok() && each.indexes.ok() && each.script.ok());
        ASSERT_TRUE(once.columns.ok() && once.indexes.ok() && once.script.ok());
        EXPECT_EQ(*once.columns, *each.columns);
        EXPECT_EQ(*once.indexes, *each.indexes);
        EXPECT_EQ(*once.script, *each.script);
        // An estimate may legitimately fail for some shapes, so only its success is compared.
        // Values are compared when both reads succeeded.
        EXPECT_EQ(once.estimate.ok(), each.estimate.ok());
        if (once.estimate.ok() && each.estimate.ok()) EXPECT_EQ(*once.estimate, *each.estimate);
    }
    // The shapes were all there to compare.
    EXPECT_NE(single[0].script->find("serial"), std::string::npos) << *single[0].script;
    EXPECT_NE(single[2].script->find("INHERITS"), std::string::npos) << *single[2].script;
    EXPECT_NE(single[3].script->find("PARTITION BY"), std::string::npos) << *single[3].script;
    // The keyed table has three indexes: the primary key, the unique code and (name, code). The
    // lower(name) expression index is not counted.
    EXPECT_EQ(single[0].indexes->size(), 3u);  // the key, the unique code, (name, code)
    EXPECT_TRUE(single[0].estimate.ok());
    EXPECT_TRUE(single[4].columns->empty());
    // Ending the transaction must also drop the prefetched catalogue.
    ASSERT_TRUE(conn_->rollback().ok());

    // A new transaction sees the table as it is now.
    Exec("ALTER TABLE " + q(empty) + " ADD COLUMN added int");
    auto after = conn_->tableColumns(empty);
    ASSERT_TRUE(after.ok()) << after.status().message();
    EXPECT_EQ(after->size(), 1u);
}

TEST_F(PostgresDriverTest, BoundValuesAreNeverPasted) {
    const TableRef t = NewTable("pg params");
    Exec("CREATE TABLE " + conn_->quoteTable(t) +
         " (id bigint, s text, b bytea, d date, x numeric(10,3))");
    // The text carries quotes, a backslash, a semicolon, a statement, a comment marker, "?" and
    // "$1". If it were spliced into the SQL, the statement would break or change.
    const std::string hostile = "O'Brien \"x\" \\ '); DROP TABLE y; -- ? $1";
    // The length is given explicitly, so the string keeps its embedded NUL and all seven bytes,
    // ending in 0xff.
    const std::string bytes("a\0b\\'?\xff", 7);
    const std::vector<Value> row = {Value(std::int64_t{1}), Value(hostile), Value(bytes),
                                    Value(dataset::Date::FromYmd(2024, 2, 29)),
                                    Value(dataset::Decimal{"-12.500"})};
    // "?" inside literals, quoted names and comments is not a placeholder.
    Status s = conn_->execute("INSERT INTO " + conn_->quoteTable(t) +
                                  " /* ? */ (id, s, b, d, x) VALUES (?, ? || '?' || $$?$$, ?, ?, ?)"
                                  " -- ?",
                              row);
    // Only the five "?" outside literals, comments and the quoted $$ body were bound. The s column
    // therefore holds hostile followed by the two literal question marks.
    ASSERT_TRUE(s.ok()) << s.message();

    const Value key(std::int64_t{1});
    CollectSink sink;
    // Placeholders may appear in the select list as well as in WHERE. Here the first one echoes
    // the hostile string back and the second picks the row with id 1.
    s = conn_->query("SELECT s, b, d, x, ? AS echo FROM " + conn_->quoteTable(t) + " WHERE id = ?",
                     std::vector<Value>{Value(hostile), key}, sink);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_EQ(sink.rows.size(), 1u);
    EXPECT_EQ(sink.rows[0][0], Value(hostile + "??"));
    EXPECT_EQ(sink.rows[0][1], Value(bytes));
    EXPECT_EQ(sink.rows[0][2], Value(dataset::Date::FromYmd(2024, 2, 29)));
    EXPECT_EQ(sink.rows[0][3], Value(dataset::Decimal{"-12.500"}));
    EXPECT_EQ(sink.rows[0][4], Value(hostile));

    // One placeholder with no values must be refused as an invalid argument before anything
    // reaches the table, as the unchanged count of 1 shows.
    s = conn_->execute("DELETE FROM " + conn_->quoteTable(t) + " WHERE id = ?", {});
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument) << s.message();
    EXPECT_EQ(Count(t), 1);
}

TEST_F(PostgresDriverTest, ErrorsNameTheAliasAndHideThePassword) {
    // This port is expected to refuse connections on the loopback address, which produces the
    // "refused" case.
    const std::string closedPort = std::to_string(corvane::testing::ClosedLoopbackPort());

    struct Case {
        const char* name;
        std::string password;
        // Each entry in params is a "NAME=value" line. The key is everything up to and including
        // the first '=', so "DATABASE NAME=corvane_no_such_db" replaces the line starting with
        // "DATABASE NAME=".
        std::string param;  // replaces the matching NAME= line
        const char* expected;
    };
    const Case cases[] = {
        {"wrong password", "Wr0ng-Pa55word", "", "password authentication failed"},
        {"no server", params_.password, "PORT=" + closedPort, "refused"},
        {"no database", params_.password, "DATABASE NAME=corvane_no_such_db", "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectParams p = params_;
        // Each case gets its own alias, so the check below proves the alias of this attempt
        // reached the message.
        p.alias = "pg alias " + std::string(c.name);
        p.password = c.password;
        if (!c.param.empty()) {
            const std::string key = c.param.substr(0, c.param.find('=') + 1);
            for (std::string& line : p.params) {
                // rfind(key, 0) == 0 is a starts-with test. Every line that begins with the key is
                // replaced.
                if (line.rfind(key, 0) == 0) line = c.param;
            }
        }
        auto opened = OpenConnection(p);
        ASSERT_FALSE(opened.ok());
        const std::string& m = opened.status().message();
        // A failed open must name the alias, contain the server's reason, and never contain the
        // password that was used, whether that password was wrong or right.
        EXPECT_NE(m.find(p.alias), std::string::npos) << m;
        EXPECT_NE(m.find(c.expected), std::string::npos) << m;
        EXPECT_EQ(m.find(p.password), std::string::npos) << m;
    }

    // On the open connection, a statement error is prefixed with the alias and ": ", names the
    // missing table, leaves the password out and fits on a single line.
    Status s = conn_->execute("SELECT * FROM corvane_no_such_table");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(params_.alias + ": "), std::string::npos) << s.message();
    EXPECT_NE(s.message().find("corvane_no_such_table"), std::string::npos) << s.message();
    EXPECT_EQ(s.message().find(params_.password), std::string::npos) << s.message();
    EXPECT_EQ(s.message().find('\n'), std::string::npos) << s.message();
}

TEST_F(PostgresDriverTest, RefusedRowsFailTheWholeLoad) {
    const TableRef t = NewTable("pg refused");
    Exec("CREATE TABLE " + conn_->quoteTable(t) +
         " (id int PRIMARY KEY, small smallint, v text NOT NULL)");
    // small is declared ftLargeint in the file, so 70000 can be written there even though the
    // smallint column cannot take it.
    const FieldDefs fields = {{"id", FieldType::ftInteger},
                              {"small", FieldType::ftLargeint},
                              {"v", FieldType::ftString, 10}};
    struct Case {
        const char* name;
        std::vector<std::vector<Value>> rows;
        const char* expected;  // in firstError
    };
    // Each case puts good rows around the bad one. For example, the duplicate case repeats id 1 in
    // its third row, after two good rows.
    const Case cases[] = {
        {"duplicate key", {{1, 1, "a"}, {2, 2, "b"}, {1, 3, "c"}, {4, 4, "d"}}, "duplicate key"},
        {"missing value", {{1, 1, "a"}, {2, 2, Value()}}, "null value"},
        {"value out of range", {{1, 1, "a"}, {2, 70000, "b"}, {3, 3, "c"}}, "out of range"},
    };
    // Every case runs first as a load of its own and then inside a transaction the caller opened
    // with begin().
    for (bool callerTxn : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (callerTxn ? " in a transaction" : ""));
            const std::string path = dir_.file(std::string(c.name) + ".cds");
            corvane::testing::WriteCdsFile(path, fields, c.rows);
            if (callerTxn) {
                ASSERT_TRUE(conn_->begin().ok());
            }
            auto report = LoadCdsIntoTable(*conn_, t, path);
            ASSERT_TRUE(report.ok()) << report.status().message();
            EXPECT_EQ(report->rowsLoaded, 0u);
            EXPECT_GT(report->rowsRejected, 0u);
            // rowsRejected equals rowsRead and rowsLoaded is zero, so one bad row rejects the
            // whole file, including the good rows before and after it.
            EXPECT_EQ(report->rowsRejected, report->rowsRead);
            EXPECT_NE(report->firstError.find(c.expected), std::string::npos) << report->firstError;
            if (callerTxn) {
                // The transaction cannot be committed as if nothing happened.
                EXPECT_FALSE(conn_->commit().ok());
                EXPECT_FALSE(conn_->inTransaction());
            }
            // The table must be empty after every case. That also means each case starts from an
            // empty table, so the duplicate key comes only from the file.
            EXPECT_EQ(Count(t), 0);
        }
    }
}

TEST_F(PostgresDriverTest, AutoIncrementValuesSurviveAndTheNextIdIsFresh) {
    const TableRef t = NewTable("pg autoinc");
    Exec("CREATE TABLE " + conn_->quoteTable(t) +
         " (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, n bigserial, v text,"
         " g int GENERATED ALWAYS AS (length(v)) STORED)");
    auto columns = conn_->tableColumns(t);
    ASSERT_TRUE(columns.ok()) << columns.status().message();
    // The stored generated column g is not reported, because the server computes it and a load
    // must not write it.
    ASSERT_EQ(columns->size(), 3u) << "the server computes g";
    EXPECT_EQ((*columns)[0].type, FieldType::ftAutoInc);
    EXPECT_EQ((*columns)[1].type, FieldType::ftAutoInc);
    EXPECT_EQ((*columns)[2].type, FieldType::ftMemo);

    const std::string path = dir_.file("autoinc.cds");
    // The file's field names are upper case while the table's are lower case, and N is a plain
    // large integer in the file. Every row still loads, so fields match columns regardless of
    // case.
    corvane::testing::WriteCdsFile(
        path,
        {{"ID", FieldType::ftAutoInc}, {"N", FieldType::ftLargeint}, {"V", FieldType::ftString, 5}},
        {{3, 500, "c"}, {10, 5, "j"}, {7, 50, "gg"}});
    auto report = LoadCdsIntoTable(*conn_, t, path);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 3u);

    // The new row gets id 11 and n 501. Both are one past the largest loaded values, 10 and 500,
    // so the load moved both sequences beyond what it wrote. The server computes g as
    // length('new'), which is 3.
    Exec("INSERT INTO " + conn_->quoteTable(t) + " (v) VALUES ('new')");
    CollectSink sink = Query("SELECT id, n, v, g FROM " + conn_->quoteTable(t) + " ORDER BY id");
    const std::vector<std::vector<Value>> expected = {
        {3, std::int64_t{500}, "c", 1},
        {7, std::int64_t{50}, "gg", 2},
        {10, std::int64_t{5}, "j", 1},
        {11, std::int64_t{501}, "new", 3},
    };
    EXPECT_EQ(sink.rows, expected);
}

TEST_F(PostgresDriverTest, LoadConvertsFieldsOfOtherTypes) {
    // A file from another engine: types differ from the columns'.
    const TableRef t = NewTable("pg convert");
    Exec("CREATE TABLE " + conn_->quoteTable(t) +
         " (i int, n numeric(12,2), d date, f real, b boolean, s varchar(10))");
    const std::string path = dir_.file("convert.cds");
    corvane::testing::WriteCdsFile(
        path,
        {{"I", FieldType::ftString, 10},
         {"N", FieldType::ftInteger},
         {"D", FieldType::ftDateTime},
         {"F", FieldType::ftBCD, 0, 10, 2},
         {"B", FieldType::ftInteger},
         {"S", FieldType::ftFloat}},
        {{"42", 7, dataset::DateTime::FromParts(dataset::Date::FromYmd(2020, 5, 6), {}),
          dataset::Decimal{"1.50"}, 1, 2.5}});
    auto report = LoadCdsIntoTable(*conn_, t, path);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 1u) << report->firstError;
    // The server's text shows each conversion: 7 gains the column's scale as 7.00, and the integer
    // 1 becomes true, printed "t".
    EXPECT_EQ(RowTexts(t), std::vector<std::string>{"(42,7.00,2020-05-06,1.5,t,2.5)"});
}

TEST_F(PostgresDriverTest, ValuesNoFieldCanHoldFailTheReadByName) {
    struct Case {
        const char* type;
        const char* value;
    };
    // A date-time field ends in 294247; the server's timestamps run to 294276.
    const Case cases[] = {
        {"timestamp", "294270-01-01 00:00:00"},
        {"timestamp", "294276-12-31 23:59:59.999999"},
        {"timestamptz", "294276-12-31 23:59:59.999999+00"},
    };
    // Each case gets its own table with a NULL row ahead of the value that cannot be held, so the
    // failure does not come from the first row read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const TableRef t = NewTable("pg unfit");
        Exec("CREATE TABLE " + conn_->quoteTable(t) + " (id int, odd_value " + c.type + ")");
        Exec("INSERT INTO " + conn_->quoteTable(t) + " VALUES (1, NULL), (2, '" + c.value + "')");
        // The export path and the query path must both fail, and must name the column the value
        // came from.
        for (bool viaQuery : {false, true}) {
            CollectSink sink;
            Status s = viaQuery ? conn_->query("SELECT * FROM " + conn_->quoteTable(t), sink)
                                : conn_->exportTable(t, sink);
            EXPECT_FALSE(s.ok());
            EXPECT_NE(s.message().find("odd_value"), std::string::npos) << s.message();
        }
    }
}

// numeric holds NaN and the infinities besides numbers. Both read paths
// keep them, a bound decimal passes them, and a load writes them into
// numeric, float and text columns; a column that cannot hold one refuses
// the load, naming the field.
TEST_F(PostgresDriverTest, NumericNaNAndInfinitiesAreKept) {
    const TableRef t = NewTable("pg numeric special");
    Exec("CREATE TABLE " + conn_->quoteTable(t) + " (id int, n numeric, n10 numeric(10,2))");
    Exec("INSERT INTO " + conn_->quoteTable(t) +
         " VALUES (1, 'NaN', 'NaN'), (2, 'Infinity', '-0.50'), (3, '-Infinity', NULL)");
    using dataset::Decimal;
    const std::vector<std::vector<Value>> stored = {
        {1, Decimal{"NaN"}, Decimal{"NaN"}},
        {2, Decimal{"Infinity"}, Decimal{"-0.50"}},
        {3, Decimal{"-Infinity"}, Value()},
    };
    // The rows are taken by value and sorted by id, since neither read path promises an order.
    auto byId = [](std::vector<std::vector<Value>> rows) {
        std::sort(rows.begin(), rows.end(),
                  [](const auto& x, const auto& y) { return *x[0].asInt() < *y[0].asInt(); });
        return rows;
    };
    for (bool viaQuery : {false, true}) {
        SCOPED_TRACE(viaQuery ? "query" : "export");
        CollectSink sink;
        Status s = viaQuery ? conn_->query("SELECT * FROM " + conn_->quoteTable(t), sink)
                            : conn_->exportTable(t, sink);
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(byId(sink.rows), stored);
    }

    const std::string saved = dir_.file("special.cds");
    // The save goes through the file as well, so the specials must survive being written and read
    // back as decimals.
    ASSERT_TRUE(SaveTableToCds(*conn_, t, saved).ok());
    auto reader = dataset::CdsReader::Open(saved);
    ASSERT_TRUE(reader.ok());
    std::vector<std::vector<Value>> fileRows;
    while ((*reader)->next()) fileRows.push_back((*reader)->row().values());
    EXPECT_EQ(byId(fileRows), stored);

    const std::vector<Value> specials = {Decimal{"NaN"}, Decimal{"Infinity"}, Decimal{"-Infinity"}};
    CollectSink echo;
    // The three specials are bound as decimals and cast to text by the server, which shows exactly
    // what the driver sent.
    ASSERT_TRUE(conn_->query("SELECT ?::text, ?::text, ?::text", specials, echo).ok());
    ASSERT_EQ(echo.rows.size(), 1u);
    EXPECT_EQ(echo.rows[0], (std::vector<Value>{"NaN", "Infinity", "-Infinity"}));

    // Into columns of other types: the decimal converts, a float becomes
    // the decimal of the same value.
    const TableRef into = NewTable("pg numeric special into");
    Exec("CREATE TABLE " + conn_->quoteTable(into) +
         " (id int, n numeric, f float8, s text, back numeric)");
    const double inf = std::numeric_limits<double>::infinity();
    const std::string path = dir_.file("into.cds");
    // Decimal specials go into numeric, float8 and text columns, and float specials into a numeric
    // column. All three rows must load.
    corvane::testing::WriteCdsFile(
        path,
        {{"id", FieldType::ftInteger},
         {"n", FieldType::ftFMTBcd},
         {"f", FieldType::ftFMTBcd},
         {"s", FieldType::ftBCD, 0, 10, 2},
         {"back", FieldType::ftFloat}},
        {{1, Decimal{"NaN"}, Decimal{"NaN"}, Decimal{"NaN"},
          std::numeric_limits<double>::quiet_NaN()},
         {2, Decimal{"Infinity"}, Decimal{"Infinity"}, Decimal{"Infinity"}, inf},
         {3, Decimal{"-Infinity"}, Decimal{"-Infinity"}, Decimal{"-Infinity"}, -inf}});
    auto report = LoadCdsIntoTable(*conn_, into, path);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 3u) << report->firstError;
    // Row texts sort on their leading id, so the expected list is in the order 1, 2, 3.
    EXPECT_EQ(RowTexts(into), (std::vector<std::string>{
                                  "(1,NaN,NaN,NaN,NaN)", "(2,Infinity,Infinity,Infinity,Infinity)",
                                  "(3,-Infinity,-Infinity,-Infinity,-Infinity)"}));

    struct Refusal {
        const char* column;
        Value value;
        const char* reason;
    };
    // numeric(10,2) refuses Infinity on the server, with the server's own wording. integer and
    // bigint are refused by the decimal's conversion, whose message names the field type.
    const Refusal refusals[] = {
        {"numeric(10,2)", Decimal{"Infinity"}, "numeric field overflow"},
        {"integer", Decimal{"NaN"}, "cannot be stored as ftInteger"},
        {"bigint", Decimal{"-Infinity"}, "cannot be stored as ftLargeint"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.column);
        const TableRef narrow = NewTable("pg numeric special refused");
        Exec("CREATE TABLE " + conn_->quoteTable(narrow) + " (id int, v " + r.column + ")");
        // The same file path serves every refusal and is rewritten each time.
        const std::string file = dir_.file("refused.cds");
        corvane::testing::WriteCdsFile(file,
                                       {{"id", FieldType::ftInteger}, {"v", FieldType::ftFMTBcd}},
                                       {{1, Decimal{"1"}}, {2, r.value}});
        auto refused = LoadCdsIntoTable(*conn_, narrow, file);
        ASSERT_TRUE(refused.ok()) << refused.status().message();
        EXPECT_EQ(refused->rowsLoaded, 0u);
        // The valid first row is rejected too, so both rows count as rejected and the table stays
        // empty.
        EXPECT_EQ(refused->rowsRejected, 2u);
        EXPECT_NE(refused->firstError.find(r.reason), std::string::npos) << refused->firstError;
        EXPECT_EQ(Count(narrow), 0);
    }
}

// One bytea value of 50 MiB, every byte value in turn, saved and loaded
// into a table of the same definition comes back equal, as the server
// compares them and against the value bound again.
TEST_F(PostgresDriverTest, FiftyMebibyteValueComesBackWhole) {
    // The size is 50 << 20 = 52,428,800 bytes, and i & 0xff cycles through the 256 byte values in
    // turn.
    constexpr std::size_t kSize = std::size_t{50} << 20;
    std::string blob(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) blob[i] = static_cast<char>(i & 0xff);
    const TableRef src = NewTable("pg big src");
    const TableRef dst = NewTable("pg big dst");
    for (const TableRef& t : {src, dst}) {
        Exec("CREATE TABLE " + conn_->quoteTable(t) + " (id int PRIMARY KEY, b bytea)");
    }
    const std::vector<Value> row = {Value(1), Value(blob)};
    ASSERT_TRUE(
        conn_->execute("INSERT INTO " + conn_->quoteTable(src) + " VALUES (?, ?)", row).ok());

    const std::string path = dir_.file("big.cds");
    auto saved = SaveTableToCds(*conn_, src, path);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    auto report = LoadCdsIntoTable(*conn_, dst, path);
    ASSERT_TRUE(report.ok()) << report.status().message();
    EXPECT_EQ(report->rowsLoaded, 1u) << report->firstError;

    CollectSink same;
    // The server compares the two stored values by md5 and by equality with the blob bound a
    // second time. A count of 1 needs all three to agree for id 1.
    ASSERT_TRUE(conn_
                    ->query("SELECT count(*) FROM " + conn_->quoteTable(src) + " a JOIN " +
                                conn_->quoteTable(dst) +
                                " b USING (id) WHERE md5(a.b) = md5(b.b) AND b.b = ?",
                            std::span(&row[1], 1), same)
                    .ok());
    ASSERT_EQ(same.rows.size(), 1u);
    EXPECT_EQ(same.rows[0][0], Value(std::int64_t{1}));
}

TEST_F(PostgresDriverTest, QueryTakesOneSetOfRows) {
    // The first statement returns no rows, so the SELECT supplies the single result set with two
    // fields.
    CollectSink one = Query("SET search_path = public; SELECT 1 AS a, 'x' AS b");
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_EQ(one.fields.size(), 2u);
    CollectSink two;
    // Two statements that both return rows are refused, and the message says there was more than
    // one result set.
    Status s = conn_->query("SELECT 1; SELECT 2", two);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("more than one"), std::string::npos) << s.message();
    // A statement that returns no rows succeeds and leaves the sink with neither fields nor rows.
    CollectSink none = Query("SET search_path = public");
    EXPECT_TRUE(none.fields.empty());
    EXPECT_TRUE(none.rows.empty());
}

TEST_F(PostgresDriverTest, AFailingSinkStopsTheReadAndTheConnectionStaysUsable) {
    const TableRef t = NewTable("pg stop");
    Exec("CREATE TABLE " + conn_->quoteTable(t) + " (a int)");
    // With 100,000 rows, a sink that fails early stops the read long before the data runs out.
    Exec("INSERT INTO " + conn_->quoteTable(t) + " SELECT generate_series(1, 100000)");
    for (bool callerTxn : {false, true}) {
        SCOPED_TRACE(callerTxn ? "in a transaction" : "alone");
        if (callerTxn) {
            ASSERT_TRUE(conn_->begin().ok());
        }
        CollectSink exported;
        // failAt makes the collecting sink report failure partway through. The driver must return
        // the sink's own message unchanged.
        exported.failAt = 2;
        Status s = conn_->exportTable(t, exported);
        EXPECT_EQ(s.message(), "the sink is full");
        CollectSink queried;
        queried.failAt = 2;
        s = conn_->query("SELECT * FROM " + conn_->quoteTable(t), queried);
        EXPECT_EQ(s.message(), "the sink is full");
        // The same connection can still run a query afterwards, so the stopped read left nothing
        // pending on it.
        EXPECT_EQ(Count(t), 100000);
        if (callerTxn) {
            // A sink failure inside the caller's transaction leaves that transaction open and
            // still able to commit, unlike the refused load above.
            EXPECT_TRUE(conn_->inTransaction());
            EXPECT_TRUE(conn_->commit().ok());
        }
    }
}

}  // namespace
}  // namespace corvane::db
