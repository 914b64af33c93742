/*
 * Tests value conversion, date printing, record editing and the stored-file round trip of the
 * dataset module. ConvertValue is checked case by case against a target field type, and Date and
 * DateTime are checked across their whole ranges. A Dataset's append or edit, setValue, post and
 * cancel cycle is driven through its beforePost hook. CopyMatchingFields is checked in overwrite
 * and fill-only modes. A fixture writes files in an older layout with CdsWriter, so
 * LoadDatasetFile and SaveDatasetFile can be checked for field mapping, refused rows, a missing
 * file and truncation.
 */
#include "dataset/dataset.h"

#include <gtest/gtest.h>

#include <limits>

#include "dataset/cds_writer.h"
#include "dataset/dataset_file.h"
#include "test_support.h"

namespace corvane::dataset {
namespace {

using corvane::testing::ReadWholeFile;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Each case pairs an input with a target field type; an empty want means the conversion must be
// refused. The double 0.1 is expected as the decimal 0.1, not as a longer binary expansion.
TEST(ConvertValue, FollowsTheTargetField) {
    struct Case {
        Value in;
        FieldType to;
        std::optional<Value> want;
    };
    const Case cases[] = {
        {Value(), FieldType::ftInteger, Value()},
        {Value(42), FieldType::ftString, Value("42")},
        {Value(" 17 "), FieldType::ftSmallint, Value(17)},
        {Value("17x"), FieldType::ftInteger, std::nullopt},
        {Value(2.5), FieldType::ftInteger, Value(2)},  // nearest, ties to even
        {Value(true), FieldType::ftInteger, Value(1)},
        {Value(3), FieldType::ftBoolean, Value(true)},
        {Value("False"), FieldType::ftBoolean, Value(false)},
        {Value(0.1), FieldType::ftBCD, Value(Decimal{"0.1"})},
        {Value("-12.50"), FieldType::ftFMTBcd, Value(Decimal{"-12.50"})},
        {Value("1e3"), FieldType::ftBCD, std::nullopt},
        {Value(Decimal{"12.75"}), FieldType::ftFloat, Value(12.75)},
        // NaN and the infinities pass between doubles and exact decimals,
        // never to integers, and only in the one decimal spelling.
        {Value(std::numeric_limits<double>::quiet_NaN()), FieldType::ftBCD, Value(Decimal{"NaN"})},
        {Value(-std::numeric_limits<double>::infinity()), FieldType::ftFMTBcd,
         Value(Decimal{"-Infinity"})},
        {Value(std::numeric_limits<double>::infinity()), FieldType::ftFMTBcd,
         Value(Decimal{"Infinity"})},
        {Value(Decimal{"Infinity"}), FieldType::ftFloat,
         Value(std::numeric_limits<double>::infinity())},
        {Value(Decimal{"NaN"}), FieldType::ftFloat,
         Value(std::numeric_limits<double>::quiet_NaN())},
        {Value(Decimal{"NaN"}), FieldType::ftInteger, std::nullopt},
        {Value(Decimal{"-Infinity"}), FieldType::ftLargeint, std::nullopt},
        {Value(Decimal{"-Infinity"}), FieldType::ftString, Value("-Infinity")},
        {Value("NaN"), FieldType::ftBCD, Value(Decimal{"NaN"})},
        {Value("nan"), FieldType::ftBCD, std::nullopt},
        {Value("inf"), FieldType::ftFMTBcd, std::nullopt},
        {Value("2024-02-29"), FieldType::ftDate, Value(Date::FromYmd(2024, 2, 29))},
        {Value("2023-02-29"), FieldType::ftDate, std::nullopt},
        {Value("2024-03-01 08:30:00.25"), FieldType::ftDateTime,
         Value(DateTime::FromParts(Date::FromYmd(2024, 3, 1), Time::FromHms(8, 30, 0, 250000)))},
        {Value("08:30"), FieldType::ftTime, Value(Time::FromHms(8, 30, 0))},
        {Value(Date::FromYmd(2024, 1, 2)), FieldType::ftDateTime,
         Value(DateTime::FromParts(Date::FromYmd(2024, 1, 2), Time{}))},
        {Value(DateTime::FromParts(Date::FromYmd(2024, 1, 2), Time::FromHms(3, 4, 5))),
         FieldType::ftString, Value("2024-01-02 03:04:05")},
        // Bytes of a variant field become the plain string of a byte or text
        // field (what loads read from those), and no number.
        {Value(Bytes{std::string("\x00\xff", 2)}), FieldType::ftBlob,
         Value(std::string("\x00\xff", 2))},
        {Value(Bytes{"abc"}), FieldType::ftMemo, Value("abc")},
        {Value(Bytes{"1"}), FieldType::ftInteger, std::nullopt},
        // A variant field keeps integers, reals, text and bytes as they are.
        {Value(-0.0), FieldType::ftVariant, Value(-0.0)},
        {Value(Bytes{"1"}), FieldType::ftVariant, Value(Bytes{"1"})},
        {Value("1"), FieldType::ftVariant, Value("1")},
        {Value(true), FieldType::ftVariant, Value(1)},
        {Value(Decimal{"1.50"}), FieldType::ftVariant, Value("1.50")},
    };
    for (const Case& c : cases) {
        auto got = ConvertValue(c.in, c.to);
        // Presence is asserted before anything else, so a refused conversion stops the test here
        // and the empty want is never dereferenced below.
        ASSERT_EQ(got.has_value(), c.want.has_value())
            << c.in.toText() << " -> " << FieldTypeName(c.to);
        if (got) {
            // Uses the Value equality directly, so the NaN cases pass only if that equality counts
            // a NaN result equal to a NaN want.
            EXPECT_TRUE(*got == *c.want) << c.in.toText() << " -> " << got->toText();
        }
    }
}

// A date field holds any day of 32 bits, far beyond the years of
// std::chrono (PostgreSQL's dates run to 5874897; MariaDB's days off the
// calendar are kept 100 million days back). Every one prints as its own
// proleptic Gregorian date, never as another date.
TEST(Date, EveryDayOfTheFieldPrintsAsItself) {
    struct Case {
        std::int32_t days;
        const char* text;
    };
    // Days count from 1970-01-01 and the year 0 is printed, so 0 gives 1970-01-01, -719528 gives
    // 0000-01-01 and one day earlier is -0001-12-31.
    const Case cases[] = {
        {0, "1970-01-01"},
        {-1, "1969-12-31"},
        {-719528, "0000-01-01"},
        {-719529, "-0001-12-31"},
        {-2440588, "-4713-11-24"},  // PostgreSQL's first date, 4714-11-24 BC
        {2932896, "9999-12-31"},
        {2932897, "10000-01-01"},
        {11248737, "32767-12-31"},
        {11248738, "32768-01-01"},
        {-12687428, "-32767-01-01"},
        {-12687429, "-32768-12-31"},
        {2145042905, "5874897-12-31"},  // PostgreSQL's last date
        {-100000000, "-271821-04-20"},
        {std::numeric_limits<std::int32_t>::max(), "5881580-07-11"},
        {std::numeric_limits<std::int32_t>::min(), "-5877641-06-23"},
    };
    // Every day must print as its date, but the trip back through FromYmd is checked only for
    // years within plus or minus 32767.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(Date{c.days}.toString(), c.text);
        int y;
        unsigned m, d;
        Date{c.days}.toYmd(&y, &m, &d);
        if (y >= -32767 && y <= 32767) {
            EXPECT_EQ(Date::FromYmd(y, m, d).days, c.days);
        }
    }
    // The printed times show DateTime counting microseconds from 1970: the int64 maximum ends in
    // 775807 microseconds, and the minimum, floored, leaves 1000000 - 775808 = 224192.
    EXPECT_EQ(DateTime{std::numeric_limits<std::int64_t>::max()}.toString(),
              "294247-01-10 04:00:54.775807");
    EXPECT_EQ(DateTime{std::numeric_limits<std::int64_t>::min()}.toString(),
              "-290308-12-21 19:59:05.224192");
}

// The hook refuses a record with no NAME and fills a null N with 0, so the test can tell a refused
// post from a completed one.
TEST(Dataset, PostRunsTheHookAndARefusalKeepsTheEditOpen) {
    Dataset ds({{"NAME", FieldType::ftString, 20}, {"N", FieldType::ftInteger}});
    ds.beforePost = [](Dataset&, Record& r) {
        if (r[0].isNull()) return Status::InvalidArgument("NAME is required");
        if (r[1].isNull()) r[1] = Value(0);  // default filled in by the hook
        return Status::Ok();
    };
    // append opens an edit on an empty record, so the first post reaches the hook with NAME still
    // null and is refused.
    ds.append();
    EXPECT_FALSE(ds.post().ok());
    // After a refusal the edit stays open, so the values can still be set and the post retried.
    EXPECT_TRUE(ds.editing());
    // The lower-case name still finds the field NAME, so field lookup ignores letter case.
    ASSERT_TRUE(ds.setValue("name", Value("a")).ok());
    // setValue converts to the field type and refuses text that is not an integer, as well as a
    // field name that does not exist.
    EXPECT_FALSE(ds.setValue("N", Value("not a number")).ok());
    EXPECT_FALSE(ds.setValue("NOPE", Value(1)).ok());
    ASSERT_TRUE(ds.post().ok());
    ASSERT_EQ(ds.recordCount(), 1u);
    // N was never set, so the 0 comes from the hook during the post.
    EXPECT_EQ(ds.record(0)[1], Value(0));

    ASSERT_TRUE(ds.edit(0).ok());
    ASSERT_TRUE(ds.setValue("N", Value(5)).ok());
    // cancel drops the pending 5 and leaves the stored record unchanged.
    ds.cancel();
    EXPECT_EQ(ds.record(0)[1], Value(0));
    ASSERT_TRUE(ds.edit(0).ok());
    ASSERT_TRUE(ds.setValue("N", Value(5)).ok());
    ASSERT_TRUE(ds.post().ok());
    // Posting an edit of record 0 replaces it, so the count stays at 1.
    EXPECT_EQ(ds.recordCount(), 1u);
    EXPECT_EQ(ds.record(0)[1], Value(5));
}

// The last argument chooses the mode: true overwrites matching fields, false only fills target
// fields that are null. In both modes the auto-increment ID is never copied. A value that does not
// convert to the target type, such as "not a date" for the date field WHEN, leaves the target
// value as it was. A target field with no source field of the same name is left alone.
TEST(CopyMatchingFields, CopiesSameNamedFieldsButNotAutoInc) {
    const FieldDefs src = {{"id", FieldType::ftInteger},
                           {"NAME", FieldType::ftString, 10},
                           {"QTY", FieldType::ftInteger},
                           {"WHEN", FieldType::ftString, 30},
                           {"EXTRA", FieldType::ftString, 5}};
    const FieldDefs dst = {{"ID", FieldType::ftAutoInc},
                           {"NAME", FieldType::ftString, 10},
                           {"QTY", FieldType::ftString, 10},
                           {"WHEN", FieldType::ftDate},
                           {"MISSING", FieldType::ftString, 10}};
    const Record from = {Value(9), Value("new"), Value(3), Value("not a date"), Value("x")};

    Record over = {Value(1), Value("old"), Value(), Value(Date{5}), Value("keep")};
    CopyMatchingFields(src, from, dst, over, true);
    // QTY is converted from the integer 3 to the string "3" of the target's string field.
    EXPECT_EQ(over, (Record{Value(1), Value("new"), Value("3"), Value(Date{5}), Value("keep")}));

    Record fill = {Value(), Value("old"), Value(), Value(), Value()};
    CopyMatchingFields(src, from, dst, fill, false);
    // Only nulls are filled: NAME keeps "old", QTY gets "3", and WHEN stays null because its
    // source will not convert.
    EXPECT_EQ(fill, (Record{Value(), Value("old"), Value("3"), Value(), Value()}));
}

// Writes files in an older stored layout and builds a dataset of the current layout, so the tests
// can check how a load maps fields between the two. posts_ counts the hook calls made during
// loads.
class DatasetFile : public ::testing::Test {
protected:
    // The stored layout of an older program: no BMN field, an extra OLD field.
    void writeOldLayout(const std::vector<Record>& rows) {
        auto w = CdsWriter::Create(path_, "JOBS",
                                   {{"PRONAME", FieldType::ftString, 30},
                                    {"OLD", FieldType::ftInteger},
                                    {"TPS", FieldType::ftString, 1}},
                                   {cds::Codec::kNone, 1, 4096});
        // A failed ASSERT here only returns from this helper, so the calling test goes on and
        // fails at its own checks.
        ASSERT_TRUE(w.ok());
        for (const Record& r : rows) ASSERT_TRUE((*w)->appendRow(r).ok());
        ASSERT_TRUE((*w)->finish().ok());
    }

    // PRONAME and TPS are in both layouts, OLD is only in the file and BMN only in the dataset.
    // The hook refuses the job name "refused" and fills a null BMN with 0. The lambda captures
    // this, so the dataset must not outlive the fixture.
    Dataset jobs() {
        Dataset ds({{"PRONAME", FieldType::ftString, 30},
                    {"TPS", FieldType::ftString, 1},
                    {"BMN", FieldType::ftInteger}});
        ds.beforePost = [this](Dataset&, Record& r) {
            ++posts_;
            if (r[0] == Value("refused")) return Status::InvalidArgument("bad job name");
            if (r[2].isNull()) r[2] = Value(0);
            return Status::Ok();
        };
        return ds;
    }

    TempDir dir_;
    // dir_ is declared first, so the temporary directory exists before file() names the path
    // inside it.
    std::string path_ = dir_.file("BackUpWork.Cds");
    int posts_ = 0;
};

TEST_F(DatasetFile, LoadsAnOlderLayoutThroughThePostHook) {
    writeOldLayout(
        {{Value("nightly"), Value(1), Value("1")}, {Value("weekly"), Value(2), Value("2")}});
    Dataset ds = jobs();
    ds.append();  // a pending edit is dropped by the load
    ASSERT_TRUE(LoadDatasetFile(ds, path_).ok());
    // Both loaded rows went through the hook, which is how BMN, missing from the file, gets its 0
    // while OLD is dropped.
    EXPECT_EQ(posts_, 2);
    ASSERT_EQ(ds.recordCount(), 2u);
    EXPECT_EQ(ds.record(0), (Record{Value("nightly"), Value("1"), Value(0)}));
    EXPECT_EQ(ds.record(1), (Record{Value("weekly"), Value("2"), Value(0)}));

    // Saved and loaded again in the current layout, nothing changes.
    ASSERT_TRUE(SaveDatasetFile(ds, path_, "JOBS").ok());
    Dataset again = jobs();
    ASSERT_TRUE(LoadDatasetFile(again, path_).ok());
    // A save followed by a load in the current layout gives back equal records.
    EXPECT_EQ(again.records(), ds.records());
}

TEST_F(DatasetFile, MissingFileGivesAnEmptyTable) {
    Dataset ds = jobs();
    ds.append();
    ASSERT_TRUE(ds.post().ok());
    // A file that does not exist loads as success and empties the dataset, removing the record
    // posted before.
    EXPECT_TRUE(LoadDatasetFile(ds, path_).ok());
    EXPECT_EQ(ds.recordCount(), 0u);
}

TEST_F(DatasetFile, RefusedRecordIsSkippedAndReportedNotTheRest) {
    writeOldLayout({{Value("a"), Value(1), Value("1")},
                    {Value("refused"), Value(1), Value("1")},
                    {Value("c"), Value(1), Value("1")}});
    Dataset ds = jobs();
    Status s = LoadDatasetFile(ds, path_);
    EXPECT_FALSE(s.ok());
    // The one refused row is counted in the message, which also carries the hook's own reason.
    EXPECT_NE(s.message().find("1 record(s)"), std::string::npos) << s.message();
    EXPECT_NE(s.message().find("bad job name"), std::string::npos) << s.message();
    ASSERT_EQ(ds.recordCount(), 2u);
    // The refused row is skipped without stopping the load, so "c" follows "a" as the second
    // record.
    EXPECT_EQ(ds.record(1)[0], Value("c"));
}

TEST_F(DatasetFile, DamagedFileKeepsWholeBlocksAndSaysSo) {
    std::vector<Record> rows;
    for (int i = 0; i < 2000; ++i)
        rows.push_back({Value("job" + std::to_string(i)), Value(i), Value("1")});
    writeOldLayout(rows);
    std::string bytes = ReadWholeFile(path_);
    // Cuts the file to two thirds of its bytes, ending it in the middle of its rows.
    bytes.resize(bytes.size() * 2 / 3);
    WriteWholeFile(path_, bytes);

    Dataset ds = jobs();
    Status s = LoadDatasetFile(ds, path_);
    // The load reports kTruncated but keeps rows, some but not all of the 2000, starting from the
    // first.
    EXPECT_EQ(s.code(), StatusCode::kTruncated) << s.message();
    EXPECT_GT(ds.recordCount(), 0u);
    EXPECT_LT(ds.recordCount(), rows.size());
    EXPECT_EQ(ds.record(0)[0], Value("job0"));
}

}  // namespace
}  // namespace corvane::dataset
