/*
 * Tests the .cds table file by writing tables through CdsWriter and reading them back through
 * CdsReader and VerifyCdsFile. The round trips cover every field type, codec and block size and
 * must give every value back unchanged. The damage tests check the status code and message the
 * reader gives for truncation, flipped bytes, layout edits re-sealed behind valid checksums, and
 * missing, repeated or extra blocks. The helpers WriteFile and ReadAll do the sequence each test
 * needs: Create, appendRow per row and finish on one side, then Open, next until false, and a
 * final status on the other. CdsDamage walks the block headers once to record the offsets its
 * tests edit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "dataset/cds_columns.h"
#include "dataset/cds_format.h"
#include "dataset/cds_reader.h"
#include "dataset/cds_reseal.h"
#include "dataset/cds_writer.h"
#include "dataset/dataset.h"
#include "test_support.h"

namespace corvane::dataset {
namespace {

using corvane::testing::ReadWholeFile;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Copies the raw bits into a double, so a NaN with a chosen payload can be built exactly for the
// bit-exact comparisons.
double BitsToDouble(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// One field of each kind the round trips cover; every Record in these tests must give its values
// in this order, twelve of them.
FieldDefs MixedFields() {
    return {
        {"ID", FieldType::ftLargeint, 0, 0, 0, true},
        {"QTY", FieldType::ftInteger},
        {"NAME", FieldType::ftString, 40},
        {"NOTE", FieldType::ftMemo},
        {"PRICE", FieldType::ftBCD, 0, 38, 9},
        {"RATIO", FieldType::ftFloat},
        {"FLAG", FieldType::ftBoolean},
        {"DAY", FieldType::ftDate},
        {"AT", FieldType::ftTime},
        {"STAMP", FieldType::ftTimeStamp},
        {"PHOTO", FieldType::ftBlob},
        {"CODE", FieldType::ftFixedChar, 3},
    };
}

// Rows that probe every boundary the format promises to keep.
std::vector<Record> TrickyRows() {
    // The int64 extremes go into the ID key of the second and third rows, which are otherwise the
    // NULL row and the far-boundary row.
    const auto i64min = std::numeric_limits<std::int64_t>::min();
    const auto i64max = std::numeric_limits<std::int64_t>::max();
    // Row one holds a leap day, microsecond times, a timestamp before 1970 and bytes with NUL and
    // 0xff. Row three holds the smallest int32 (spelt -2147483647 - 1), multi-line UTF-8, a
    // 39-digit decimal, negative zero and the first and last dates. Row four holds a 100000-byte
    // memo, a NaN with a payload and 70000 NUL bytes. Row five holds a denormal, DateTime{-1} and
    // text made from negative infinity.
    return {
        {Value(std::int64_t{1}), Value(7), Value("plain"), Value(""), Value(Decimal{"0.5"}),
         Value(1.5), Value(true), Value(Date::FromYmd(2024, 2, 29)),
         Value(Time::FromHms(23, 59, 59, 999999)),
         Value(DateTime::FromParts(Date::FromYmd(1969, 12, 31), Time::FromHms(23, 59, 59, 1))),
         Value(std::string("\0\x01\xff", 3)), Value("ABC")},
        // NULL everywhere but the key; empty text and empty bytes are not NULL.
        {Value(i64min), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(),
         Value(), Value(), Value()},
        {Value(i64max), Value(-2147483647 - 1), Value(""), Value("多行\n文字 ✓"),
         Value(Decimal{"-123456789012345678901234567890.123456789"}), Value(-0.0), Value(false),
         Value(Date::FromYmd(1, 1, 1)), Value(Time{}),
         Value(DateTime::FromParts(Date::FromYmd(9999, 12, 31), Time::FromHms(0, 0, 0, 1))),
         Value(std::string()), Value("   ")},
        {Value(std::int64_t{4}), Value(0), Value("x"), Value(std::string(100000, 'm')),
         Value(Decimal{"0"}), Value(BitsToDouble(0x7ff8dead0000beefULL)), Value(true),
         Value(Date::FromYmd(1970, 1, 1)), Value(Time::FromHms(12, 0, 0)), Value(DateTime{0}),
         Value(std::string(70000, '\0')), Value("xyz")},
        {Value(std::int64_t{5}), Value(1), Value("tiny"), Value("d"), Value(Decimal{"1.10"}),
         Value(std::numeric_limits<double>::denorm_min()), Value(false),
         Value(Date::FromYmd(2000, 2, 29)), Value(Time::FromHms(0, 0, 0, 1)), Value(DateTime{-1}),
         Value(std::string("\x00", 1)), Value(-std::numeric_limits<double>::infinity()).toText()},
    };
}

// Failures become test failures but the path is still returned, so a caller can go on and let the
// read side report what went wrong.
std::string WriteFile(const std::string& path, const FieldDefs& fields,
                      const std::vector<Record>& rows, CdsWriteOptions options = {}) {
    auto w = CdsWriter::Create(path, "ORDERS", fields, options);
    EXPECT_TRUE(w.ok()) << w.status().message();
    for (const Record& r : rows) EXPECT_TRUE((*w)->appendRow(r).ok()) << (*w)->status().message();
    Status s = (*w)->finish();
    EXPECT_TRUE(s.ok()) << s.message();
    return path;
}

// On a failed open the returned rows are empty and the open error is the status. Otherwise the
// rows are whatever came out before next() stopped, and the status says whether that was the clean
// end.
std::vector<Record> ReadAll(const std::string& path, Status* status = nullptr) {
    std::vector<Record> out;
    auto r = CdsReader::Open(path);
    if (!r.ok()) {
        if (status) *status = r.status();
        return out;
    }
    while ((*r)->next()) out.push_back((*r)->row().values());
    if (status) *status = (*r)->status();
    return out;
}

// One writer setup for the parameterised round trip; packThreads stays 0 unless a layout names a
// thread count.
struct Layout {
    const char* name;
    cds::Codec codec;
    std::size_t blockBytes;
    unsigned packThreads = 0;
};

class CdsRoundTrip : public ::testing::TestWithParam<Layout> {};

TEST_P(CdsRoundTrip, KeepsEveryValueExactly) {
    TempDir dir;
    const std::string path = dir.file("orders.cds");
    // Repeat the tricky rows so small blocks split them across many blocks.
    std::vector<Record> rows;
    // 40 copies of the five tricky rows make 200 rows. With 4096-byte blocks the large memo and
    // blob rows each end a block, and the small rows are spread over many blocks.
    for (int i = 0; i < 40; ++i) {
        for (const Record& r : TrickyRows()) rows.push_back(r);
    }
    CdsWriteOptions options{GetParam().codec, 1, GetParam().blockBytes};
    options.packThreads = GetParam().packThreads;
    WriteFile(path, MixedFields(), rows, options);

    auto r = CdsReader::Open(path);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ((*r)->tableName(), "ORDERS");
    EXPECT_EQ((*r)->declaredRows(), rows.size());
    // Field definitions, sizes and precision included, must come back equal, not merely the same
    // names.
    EXPECT_EQ((*r)->fields(), MixedFields());
    std::size_t n = 0;
    while ((*r)->next()) {
        ASSERT_LT(n, rows.size());
        const Record got = (*r)->row().values();
        for (std::size_t f = 0; f < got.size(); ++f) {
            // Compares field by field so a failure names the row and the field and shows both
            // values as text.
            EXPECT_TRUE(got[f] == rows[n][f])
                << "row " << n << " field " << MixedFields()[f].name << ": got \""
                << got[f].toText() << "\" want \"" << rows[n][f].toText() << "\"";
        }
        ++n;
    }
    EXPECT_TRUE((*r)->status().ok()) << (*r)->status().message();
    // After next() returns false, a clean end shows as atEnd() together with an ok status; an
    // error would leave a non-ok status instead.
    EXPECT_TRUE((*r)->atEnd());
    EXPECT_EQ(n, rows.size());

    auto info = VerifyCdsFile(path);
    ASSERT_TRUE(info.ok()) << info.status().message();
    EXPECT_EQ(info->rows, rows.size());
    // Only the 4096-byte layouts must split into more than ten blocks; with 1 << 20-byte blocks
    // the count is not checked.
    if (GetParam().blockBytes < 100000) {
        EXPECT_GT(info->blocks, 10u);
    }
}

// Each instance is named after its layout, so a failure reads as
// Layouts/CdsRoundTrip.KeepsEveryValueExactly/zstd_small and so on.
INSTANTIATE_TEST_SUITE_P(Layouts, CdsRoundTrip,
                         ::testing::Values(Layout{"plain", cds::Codec::kNone, 1 << 20},
                                           Layout{"small_blocks", cds::Codec::kNone, 4096},
                                           Layout{"zstd", cds::Codec::kZstd, 1 << 20},
                                           Layout{"zstd_small", cds::Codec::kZstd, 4096},
                                           Layout{"columns", cds::Codec::kZstdColumns, 1 << 20},
                                           Layout{"columns_small", cds::Codec::kZstdColumns, 4096},
                                           // Blocks compressed side by side go out in order.
                                           Layout{"columns_small_5_threads",
                                                  cds::Codec::kZstdColumns, 4096, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows of large values among small ones: the blocks they end are written
// by the writer itself, between blocks its threads compress, and every row
// still comes back in its place.
TEST(CdsWriter, LargeRowsAmongSmallOnesKeepTheirPlace) {
    TempDir dir;
    const std::string path = dir.file("docs.cds");
    const FieldDefs fields{{"ID", FieldType::ftInteger}, {"BODY", FieldType::ftMemo}};
    std::vector<Record> rows;
    // Every 97th row (0, 97, 194, …) gets a body of 30000 + i bytes, far over the 4096-byte block
    // target, while the others get 200 to 249 bytes. Letters come from (i + k*k) % 26, so bodies
    // differ from row to row.
    for (int i = 0; i < 3000; ++i) {
        const std::size_t size = i % 97 == 0 ? 30000 + i : 200 + i % 50;
        std::string body(size, ' ');
        for (std::size_t k = 0; k < size; ++k) body[k] = static_cast<char>('a' + (i + k * k) % 26);
        rows.push_back({Value(i), Value(body)});
    }
    // The same path is written again for each codec, so each pass reads only what that codec
    // wrote.
    for (cds::Codec codec : {cds::Codec::kZstd, cds::Codec::kZstdColumns}) {
        CdsWriteOptions options{codec, 1, 4096};
        options.packThreads = 3;
        WriteFile(path, fields, rows, options);
        Status status;
        const std::vector<Record> back = ReadAll(path, &status);
        EXPECT_TRUE(status.ok()) << status.message();
        ASSERT_EQ(back.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_TRUE(back[i][0] == rows[i][0] && back[i][1] == rows[i][1]) << "row " << i;
        }
        auto info = VerifyCdsFile(path);
        ASSERT_TRUE(info.ok()) << info.status().message();
        EXPECT_EQ(info->rows, rows.size());
    }
}

// A table with no rows must read back as zero rows with an ok status, not as a truncated file.
TEST(CdsFile, EmptyTableReadsNoRowsAndEndsCleanly) {
    TempDir dir;
    const std::string path = WriteFile(dir.file("e.cds"), MixedFields(), {});
    Status s;
    EXPECT_TRUE(ReadAll(path, &s).empty());
    EXPECT_TRUE(s.ok()) << s.message();
}

// Fields 0, 3, …, 15 are NULL. Field 16, the only one in the third bitmap byte, holds 16, so that
// byte is not NULL.
TEST(CdsFile, NullBitmapCoversManyFields) {
    // 17 fields: the bitmap spans three bytes.
    FieldDefs fields;
    for (int i = 0; i < 17; ++i) fields.push_back({"F" + std::to_string(i), FieldType::ftInteger});
    Record row;
    for (int i = 0; i < 17; ++i) row.push_back(i % 3 == 0 ? Value() : Value(i));
    TempDir dir;
    const std::string path = WriteFile(dir.file("wide.cds"), fields, {row, row});
    Status s;
    auto rows = ReadAll(path, &s);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], row);
}

class CdsDamage : public ::testing::Test {
protected:
    // 3000 rows of one shape, uncompressed, in 8192-byte blocks, which gives more than five
    // blocks. The byte offsets the tests use point into the file exactly as written, with no
    // compression shifting them.
    void SetUp() override {
        path_ = dir_.file("t.cds");
        std::vector<Record> rows;
        for (int i = 0; i < 3000; ++i) {
            rows.push_back({Value(std::int64_t{i}), Value(i), Value("name " + std::to_string(i)),
                            Value(), Value(Decimal{"1.25"}), Value(0.5), Value(true), Value(),
                            Value(), Value(), Value(), Value("abc")});
        }
        WriteFile(path_, MixedFields(), rows, {cds::Codec::kNone, 1, 8192});
        bytes_ = ReadWholeFile(path_);
        auto info = VerifyCdsFile(path_);
        ASSERT_TRUE(info.ok());
        ASSERT_GT(info->blocks, 5u);
        totalRows_ = info->rows;
        // Block offsets, found by walking the block headers.
        std::uint32_t body;
        // The u32 at offset 12 is the header body length. The first block starts after the fixed
        // prefix, the body and the header checksum.
        std::memcpy(&body, bytes_.data() + 12, 4);
        std::size_t at = cds::kHeaderPrefixSize + body + cds::kHeaderChecksumSize;
        headerEnd_ = at;
        // Each block starts with 'B', and the stored payload length is the u32 at +12, so the next
        // block follows that header and payload. The first byte that is not 'B' starts the footer.
        while (bytes_[at] == 'B') {
            blockStarts_.push_back(at);
            std::uint32_t stored;
            std::memcpy(&stored, bytes_.data() + at + 12, 4);
            at += cds::kBlockHeaderSize + stored;
        }
        footer_ = at;
    }

    // Reads the current file at path_ through ReadAll and returns its final status, optionally
    // with the number of rows that came out before it.
    Status readBack(std::size_t* rowsRead = nullptr) {
        Status s;
        auto rows = ReadAll(path_, &s);
        if (rowsRead) *rowsRead = rows.size();
        return s;
    }

    TempDir dir_;
    std::string path_;
    // The intact file. Each test writes altered copies of it to path_ and leaves this copy
    // unchanged.
    std::string bytes_;
    std::uint64_t totalRows_ = 0;
    // Offset of the first block, just after the header checksum.
    std::size_t headerEnd_ = 0;
    // Offset of each block's 'B'. Messages number blocks from 1, so blockStarts_[2] is "block 3".
    std::vector<std::size_t> blockStarts_;
    // Offset of the footer's 'E', just after the last block.
    std::size_t footer_ = 0;
};

TEST_F(CdsDamage, TruncationIsReportedNeverReadAsFewerRows) {
    struct Cut {
        const char* what;
        std::size_t length;
        const char* message;
    };
    // Cutting at blockStarts_[3] leaves blocks 1 to 3 whole and the fourth absent, so the message
    // names block 3 as the last one present. headerEnd_ - 3 cuts inside the header checksum.
    const Cut cuts[] = {
        {"empty", 0, "is empty"},
        {"inside magic", 5, "ends inside its header"},
        {"inside header", headerEnd_ - 3, "ends inside its header"},
        {"after header", headerEnd_, "ends after block 0 without its footer"},
        {"inside block 3 header", blockStarts_[2] + 10, "block 3 is cut short"},
        {"inside block 3 rows", blockStarts_[2] + 500, "block 3 is cut short"},
        {"after block 3", blockStarts_[3], "ends after block 3 without its footer"},
        {"inside footer", footer_ + 30, "ends inside its footer"},
        {"footer without end mark", bytes_.size() - 1, "ends inside its footer"},
    };
    for (const Cut& c : cuts) {
        // Writes only the first length bytes of the intact file over path_.
        WriteWholeFile(path_, std::string_view(bytes_).substr(0, c.length));
        std::size_t rows = 0;
        Status s = readBack(&rows);
        EXPECT_EQ(s.code(), StatusCode::kTruncated) << c.what << ": " << s.message();
        EXPECT_NE(s.message().find(c.message), std::string::npos) << c.what << ": " << s.message();
        // Rows of whole blocks may have come out; the status is what says the table is short.
        EXPECT_LE(rows, totalRows_) << c.what;
        // A cut file either fails to open or declares 0 rows, so it never promises a row total it
        // cannot deliver.
        if (auto r = CdsReader::Open(path_); r.ok()) {
            EXPECT_EQ((*r)->declaredRows(), 0u) << c.what;
        }
        auto verified = VerifyCdsFile(path_);
        // VerifyCdsFile must agree with the reader that the file is truncated.
        EXPECT_EQ(verified.status().code(), StatusCode::kTruncated) << c.what;
    }
}

// Each case XORs 0x40 into one byte of a fresh copy. Offset +4 of a block is its row count and +20
// lies in its checksum; footer_ + 13 lies in the footer's row total. The last block's case checks
// only "is damaged", since its number depends on how the rows split.
TEST_F(CdsDamage, FlippedByteIsFoundAndNamesTheBlock) {
    struct Flip {
        const char* what;
        std::size_t offset;
        const char* message;
    };
    const Flip flips[] = {
        {"magic", 1, "not a Corvane dataset file"},
        {"field list", headerEnd_ - 12, "header is damaged"},
        {"block 1 rows", blockStarts_[0] + cds::kBlockHeaderSize + 100, "block 1 is damaged"},
        {"block 4 row count", blockStarts_[3] + 4, "block 4 is damaged"},
        {"block 4 checksum", blockStarts_[3] + 20, "block 4 is damaged"},
        {"last byte of last block", footer_ - 1, "is damaged"},
        {"footer row count", footer_ + 13, "footer is damaged"},
        {"end mark", bytes_.size() - 2, "footer is damaged"},
    };
    for (const Flip& f : flips) {
        std::string damaged = bytes_;
        damaged[f.offset] = static_cast<char>(damaged[f.offset] ^ 0x40);
        WriteWholeFile(path_, damaged);
        Status s = readBack();
        EXPECT_FALSE(s.ok()) << f.what;
        EXPECT_NE(s.message().find(f.message), std::string::npos) << f.what << ": " << s.message();
        EXPECT_FALSE(VerifyCdsFile(path_).ok()) << f.what;
    }
}

TEST_F(CdsDamage, LayoutDamageBehindValidChecksumsIsCaught) {
    // Damage that a checksum cannot see (the file was re-sealed after it):
    // the reader must still stop with an error, never read out of bounds.
    const std::size_t b1 = blockStarts_[0];
    // After the block header come the first row's 2-byte NULL bitmap (12 fields), ID and QTY;
    // firstText is the u32 length of NAME. Setting it to 0x7fffffff points the text far past the
    // block.
    const std::size_t firstText = b1 + cds::kBlockHeaderSize + 2 + 8 + 8;  // bitmap, ID, QTY
    struct Edit {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
        const char* message;
    };
    // b1 + 4 is the first block's row count, which the re-seal adds into the footer total, and b1
    // + 8 is its raw payload length.
    const Edit edits[] = {
        {"one row too many", b1 + 4, 0, "runs past the block's end"},
        {"one row too few", b1 + 4, 0, "bytes after its last row"},
        {"text longer than its block", firstText, 0x7fffffff, "runs past the block's end"},
        {"row count beyond the payload", b1 + 4, 0x7fffffff, "impossible block header"},
        {"raw length beyond the limit", b1 + 8, 0x7fffffff, "impossible block header"},
    };
    // Each edit is taken by value so the row-count cases can fill in their value here.
    for (Edit e : edits) {
        std::vector<char> damaged(bytes_.begin(), bytes_.end());
        std::uint32_t rows;
        std::memcpy(&rows, damaged.data() + b1 + 4, 4);
        // Those two values depend on the count actually written, so they are one more or one fewer
        // than the first block's stored count.
        if (std::string_view(e.what) == "one row too many") e.value = rows + 1;
        if (std::string_view(e.what) == "one row too few") e.value = rows - 1;
        std::memcpy(damaged.data() + e.offset, &e.value, 4);
        // Re-sealing makes the header, block, chain and footer checksums and totals agree with the
        // edit. Only the reader's layout checks are left to report it, as kCorruption.
        corvane::testing::ResealCdsChecksums(damaged);
        WriteWholeFile(path_, std::string_view(damaged.data(), damaged.size()));
        Status s = readBack();
        EXPECT_EQ(s.code(), StatusCode::kCorruption) << e.what << ": " << s.message();
        EXPECT_NE(s.message().find(e.message), std::string::npos) << e.what << ": " << s.message();
    }
}

TEST_F(CdsDamage, MissingDuplicatedOrExtraBlocksAreFound) {
    const std::string_view b(bytes_);
    const std::size_t b2 = blockStarts_[1], b3 = blockStarts_[2];
    // Three splices: block 2 removed so block 3 follows block 1, block 2 repeated before block 3,
    // and four bytes after the footer. Every block keeps its own valid checksum, so the damage
    // shows only across blocks or after the footer.
    const std::string withoutBlock2 = std::string(b.substr(0, b2)) + std::string(b.substr(b3));
    const std::string block2Twice = std::string(b.substr(0, b3)) +
                                    std::string(b.substr(b2, b3 - b2)) + std::string(b.substr(b3));
    const std::string trailingJunk = bytes_ + "junk";
    for (const std::string* variant : {&withoutBlock2, &block2Twice, &trailingJunk}) {
        WriteWholeFile(path_, *variant);
        Status s = readBack();
        EXPECT_EQ(s.code(), StatusCode::kCorruption) << s.message();
    }
}

// A table's volumes and its own file read as one stream: every row once,
// in order, each file's footer still checked, and errors naming the file.
TEST(CdsSequence, ReadsTheFilesOfATableAsOneStream) {
    TempDir dir;
    // Rows whose ID and QTY both run from first to first + count - 1, with CODE "abc" and NULL
    // elsewhere.
    auto rowsFrom = [](int first, int count) {
        std::vector<Record> rows;
        for (int i = first; i < first + count; ++i) {
            rows.push_back({Value(std::int64_t{i}), Value(i), Value("n" + std::to_string(i)),
                            Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(),
                            Value("abc")});
        }
        return rows;
    };
    // Small blocks, so each file has several; the middle file holds no row.
    const CdsWriteOptions small{cds::Codec::kZstd, 1, 4096};
    // The list order is the read order: the two volumes, then the table's own file. 700 + 0 + 300
    // gives 1000 rows, and the empty middle file must not break the stream.
    const std::vector<std::string> paths = {
        WriteFile(dir.file("t_VX001.cds"), MixedFields(), rowsFrom(0, 700), small),
        WriteFile(dir.file("t_VX002.cds"), MixedFields(), {}, small),
        WriteFile(dir.file("t.cds"), MixedFields(), rowsFrom(700, 300), small)};

    auto r = CdsReader::OpenSequence(paths);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ((*r)->declaredRows(), 1000u);
    std::int64_t expected = 0;
    while ((*r)->next()) {
        // Each row's ID must equal a running counter, which shows every row arrives once and in
        // order across the files.
        ASSERT_EQ((*r)->row().getInt(0), expected);
        ++expected;
    }
    EXPECT_TRUE((*r)->status().ok()) << (*r)->status().message();
    EXPECT_EQ(expected, 1000);
    EXPECT_EQ((*r)->totalRows(), 1000u);

    // skipToEnd counts every file, also from part-way through the first.
    r = CdsReader::OpenSequence(paths);
    ASSERT_TRUE(r.ok());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*r)->next());
    EXPECT_TRUE((*r)->skipToEnd().ok());
    EXPECT_EQ((*r)->totalRows(), 1000u);

    // A damaged block in the last file: the rows before it, then its name.
    std::string bytes = ReadWholeFile(paths[2]);
    // Flips a byte 200 from the end of the last file. All 700 rows of the first file must come out
    // before the error, but not all 1000.
    bytes[bytes.size() - 200] ^= 0x40;
    WriteWholeFile(paths[2], bytes);
    r = CdsReader::OpenSequence(paths);
    ASSERT_TRUE(r.ok());
    std::int64_t read = 0;
    while ((*r)->next()) ++read;
    EXPECT_EQ((*r)->status().code(), StatusCode::kCorruption);
    EXPECT_NE((*r)->status().message().find("t.cds"), std::string::npos)
        << (*r)->status().message();
    EXPECT_GE(read, 700);
    EXPECT_LT(read, 1000);

    // A file of another table, or with other fields, is refused at opening.
    auto other = CdsWriter::Create(dir.file("u.cds"), "OTHER", MixedFields());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE((*other)->finish().ok());
    FieldDefs fewer = MixedFields();
    fewer.pop_back();
    WriteFile(dir.file("t_VX003.cds"), fewer, {});
    for (const char* stranger : {"u.cds", "t_VX003.cds"}) {
        auto refused = CdsReader::OpenSequence({paths[0], dir.file(stranger)});
        ASSERT_FALSE(refused.ok()) << stranger;
        EXPECT_EQ(refused.status().code(), StatusCode::kCorruption);
        EXPECT_NE(refused.status().message().find(stranger), std::string::npos)
            << refused.status().message();
    }
}

TEST(CdsFile, ReaderRefusesWhatItCannotRead) {
    TempDir dir;
    Status s;
    // A missing file gives kNotFound and names the path, and a CSV text file gives kCorruption.
    ReadAll(dir.file("absent.cds"), &s);
    EXPECT_EQ(s.code(), StatusCode::kNotFound);
    EXPECT_NE(s.message().find("absent.cds"), std::string::npos);

    WriteWholeFile(dir.file("text.cds"), "PRONAME,DBNAME\nnightly,shop\n");
    ReadAll(dir.file("text.cds"), &s);
    EXPECT_EQ(s.code(), StatusCode::kCorruption);

    // A newer format version is named as such, not called damage.
    const std::string path = WriteFile(dir.file("v.cds"), MixedFields(), {});
    std::string bytes = ReadWholeFile(path);
    // Byte 8 is set to 2 to give the file a newer format version. The header is not re-sealed, yet
    // the expected code is kUnsupported, not damage.
    bytes[8] = 2;
    WriteWholeFile(path, bytes);
    ReadAll(path, &s);
    EXPECT_EQ(s.code(), StatusCode::kUnsupported) << s.message();
}

// Besides numbers, an exact decimal holds NaN and the two infinities, each
// in exactly one spelling; other spellings are refused, not normalised.
TEST(CdsWriter, DecimalFieldsTakeTheThreeSpecialValuesInOneSpellingOnly) {
    TempDir dir;
    const FieldDefs fields = {
        {"N", FieldType::ftInteger}, {"P", FieldType::ftBCD, 0, 10, 2}, {"Q", FieldType::ftFMTBcd}};
    struct Case {
        const char* text;
        bool kept;
    };
    const Case cases[] = {
        {"NaN", true},    {"Infinity", true},  {"-Infinity", true},  {"nan", false},
        {"NAN", false},   {"-NaN", false},     {"+NaN", false},      {"inf", false},
        {"Inf", false},   {"infinity", false}, {"+Infinity", false}, {"-inf", false},
        {" NaN", false},  {"NaN ", false},     {"Infinity0", false}, {"1e999", false},
        {"NaN.0", false}, {"-", false},
    };
    // Each spelling is checked by IsCanonicalDecimal and by writing it into both an ftBCD and an
    // ftFMTBcd field. A refused one fails appendRow with kInvalidArgument, and that writer is
    // dropped unfinished.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsCanonicalDecimal(c.text), c.kept);
        const std::string path = dir.file("special.cds");
        auto w = CdsWriter::Create(path, "T", fields);
        ASSERT_TRUE(w.ok());
        Status s = (*w)->appendRow({Value(1), Value(Decimal{c.text}), Value(Decimal{c.text})});
        if (!c.kept) {
            EXPECT_EQ(s.code(), StatusCode::kInvalidArgument);
            EXPECT_NE(s.message().find("not a decimal number"), std::string::npos) << s.message();
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.message();
        ASSERT_TRUE((*w)->finish().ok());
        Status read;
        const std::vector<Record> rows = ReadAll(path, &read);
        ASSERT_TRUE(read.ok()) << read.message();
        ASSERT_EQ(rows.size(), 1u);
        // An accepted special value must read back in the same spelling in both decimal fields.
        EXPECT_EQ(rows[0][1], Value(Decimal{c.text}));
        EXPECT_EQ(rows[0][2], Value(Decimal{c.text}));
    }
}

TEST(CdsWriter, RefusesBadRowsAndLeavesTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("keep.cds");
    WriteWholeFile(path, "old contents");
    const FieldDefs fields = {{"N", FieldType::ftInteger}, {"P", FieldType::ftBCD, 0, 10, 2}};
    struct Bad {
        const char* what;
        Record row;
        const char* message;
    };
    const Bad bad[] = {
        {"text for an integer",
         {Value("12"), Value(Decimal{"1"})},
         "field N (ftInteger) was given a text"},
        {"not a decimal", {Value(1), Value("1e5")}, "not a decimal number"},
        {"too few values", {Value(1)}, "1 values for 2 fields"},
    };
    for (const Bad& b : bad) {
        auto w = CdsWriter::Create(path, "T", fields);
        ASSERT_TRUE(w.ok());
        // Each bad row follows a good one. The error must stick, so finish() fails, and the
        // existing file at path must still hold its old contents.
        ASSERT_TRUE((*w)->appendRow({Value(1), Value(Decimal{"2.50"})}).ok());
        Status s = (*w)->appendRow(b.row);
        EXPECT_EQ(s.code(), StatusCode::kInvalidArgument) << b.what;
        EXPECT_NE(s.message().find(b.message), std::string::npos) << b.what << ": " << s.message();
        EXPECT_FALSE((*w)->finish().ok()) << b.what;
        EXPECT_EQ(ReadWholeFile(path), "old contents") << b.what;
    }
    // A writer dropped before finish() leaves no trace either.
    {
        // A writer that has taken rows and is then destroyed without finish() must leave the old
        // contents too.
        auto w = CdsWriter::Create(path, "T", fields);
        ASSERT_TRUE((*w)->appendRow({Value(1), Value()}).ok());
    }
    EXPECT_EQ(ReadWholeFile(path), "old contents");
    // One directory entry means only keep.cds remains, with no temporary file left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // An empty field list is refused as an invalid argument. A path in a folder that does not
    // exist gives kIoError naming the file.
    EXPECT_EQ(CdsWriter::Create(path, "T", {}).status().code(), StatusCode::kInvalidArgument);
    auto noFolder = CdsWriter::Create(dir.file("missing/x.cds"), "T", fields);
    EXPECT_EQ(noFolder.status().code(), StatusCode::kIoError);
    EXPECT_NE(noFolder.status().message().find("x.cds"), std::string::npos);
}

// Blocks are compressed and written on the writer's own thread: a write
// that fails there (a full disk at the nth block) fails the rows after it or
// finish(), and leaves the old file and no temporary one.
TEST(CdsWriter, AFailedBlockWriteOnTheWritersThreadFailsTheFile) {
    // A FileOps whose write succeeds the given number of times and then fails with ENOSPC. The
    // counter is atomic because the writes come from the writer's own thread.
    class FullAfter final : public util::FileOps {
    public:
        explicit FullAfter(int writes) : left_(writes) {}
        ssize_t write(int fd, const void* data, size_t size) override {
            // Post-decrement: with writes = 3, calls one to three succeed and the fourth fails.
            if (left_-- <= 0) {
                errno = ENOSPC;
                return -1;
            }
            return FileOps::write(fd, data, size);
        }

    private:
        std::atomic<int> left_;
    };
    const FieldDefs fields = {{"N", FieldType::ftLargeint}, {"T", FieldType::ftMemo}};
    // With 0 the first write fails, which can already happen inside Create; then its message must
    // name the full disk. Larger counts fail on later blocks.
    for (int writes : {0, 1, 3, 20}) {
        SCOPED_TRACE(writes);
        TempDir dir;
        const std::string path = dir.file("t.cds");
        WriteWholeFile(path, "old contents");
        FullAfter ops(writes);
        CdsWriteOptions options{cds::Codec::kZstd, 1, 4096};
        options.ops = &ops;
        auto w = CdsWriter::Create(path, "T", fields, options);
        if (!w.ok()) {
            EXPECT_NE(w.status().message().find("No space left"), std::string::npos);
            continue;
        }
        Status s;
        // Appends stop at the first failure. If none came, finish() must carry it instead, which
        // the assert below requires.
        for (int i = 0; i < 20000 && s.ok(); ++i) {
            s = (*w)->appendRow({Value(i), Value("row " + std::to_string(i * 7919))});
        }
        if (s.ok()) s = (*w)->finish();
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.message().find("No space left"), std::string::npos) << s.message();
        // Dropping the failed writer must remove its temporary file, leaving only the old file.
        w->reset();
        EXPECT_EQ(ReadWholeFile(path), "old contents");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

// A block in column order turns back into exactly its rows; streams that
// do not fit the rows (damage behind a valid checksum) are refused, never
// read past.
TEST(CdsColumns, RowsComeBackExactlyAndBadStreamsAreRefused) {
    const cds::RowShape shape = cds::RowShape::Of(
        {StorageClass::kInt64, StorageClass::kText, StorageClass::kVariant, StorageClass::kBool});
    // Raw bytes of the value in the machine's byte order, used to build the row stream by hand.
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto i64 = [](std::int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    // Row 1: 7, "ab", variant text "x", true. Row 2: NULL, "", variant 9, NULL.
    const std::string rows = std::string(1, '\0') + i64(7) + u32(2) + "ab" + '\3' + u32(1) + "x" +
                             '\1' + std::string(1, '\x09') + u32(0) + '\1' + i64(9);
    std::vector<char> columns;
    // RowsToColumns must use exactly the given bytes for exactly the given row count, so one byte
    // short or one row fewer is refused.
    ASSERT_TRUE(cds::RowsToColumns(rows.data(), rows.size(), 2, shape, columns));
    std::vector<char> back;
    // ColumnsToRows returns null on success; otherwise it returns a message describing the
    // problem.
    ASSERT_EQ(cds::ColumnsToRows(columns.data(), columns.size(), 2, shape, back), nullptr);
    EXPECT_EQ(std::string(back.begin(), back.end()), rows);
    // Rows that do not fill their block exactly are no block of this shape.
    EXPECT_FALSE(cds::RowsToColumns(rows.data(), rows.size() - 1, 2, shape, columns));
    EXPECT_FALSE(cds::RowsToColumns(rows.data(), rows.size(), 1, shape, columns));

    struct Damage {
        const char* what;
        std::size_t offset;  // of a u32 to overwrite
        std::uint32_t value;
        const char* message;
    };
    // 0x0D sets bits 0, 2 and 3 of row 2's bitmap: int64, variant and bool are NULL, one more than
    // 0x09. The variant value stored for row 2 is then taken by no row.
    const Damage damages[] = {
        {"a column longer than the block", 0, 1000, "exceed the block"},
        {"columns shorter than the block", 12, 0, "do not add up"},
        {"a text longer than its column", 16 + 2 + 8, 1000, "runs past its column"},
        // Row 2's bitmap says its variant is NULL: that value is left over.
        {"a value no row takes", 16 + 1, 0x0D, "left over"},
    };
    for (const Damage& d : damages) {
        std::vector<char> bad = columns;
        std::memcpy(bad.data() + d.offset, &d.value, 4);
        const char* problem = cds::ColumnsToRows(bad.data(), bad.size(), 2, shape, back);
        ASSERT_NE(problem, nullptr) << d.what;
        EXPECT_NE(std::string(problem).find(d.message), std::string::npos)
            << d.what << ": " << problem;
    }
    // A column stream cut to 10 bytes, or a count of three rows for two rows' columns, is refused.
    EXPECT_NE(cds::ColumnsToRows(columns.data(), 10, 2, shape, back), nullptr);
    EXPECT_NE(cds::ColumnsToRows(columns.data(), columns.size(), 3, shape, back), nullptr);
}

// Values of an ftVariant field come back each in the class it was written
// as, every bit of it, over block boundaries and through compression.
TEST(CdsVariant, EveryValueKeepsItsClassAndEveryBit) {
    // Each byte value 0 to 255 appears once, in order.
    std::string every(256, '\0');
    for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<char>(i);
    const FieldDefs fields = {{"ID", FieldType::ftLargeint}, {"V", FieldType::ftVariant}};
    const std::vector<Record> rows = {
        {Value(0), Value()},
        {Value(1), Value(std::numeric_limits<std::int64_t>::min())},
        {Value(2), Value(std::numeric_limits<std::int64_t>::max())},
        {Value(3), Value(std::int64_t{0})},
        {Value(4), Value(BitsToDouble(0x7ff8dead0000beefULL))},  // a NaN with a payload
        {Value(5), Value(-0.0)},
        {Value(6), Value(0.0)},
        {Value(7), Value(std::numeric_limits<double>::denorm_min())},
        {Value(8), Value(-std::numeric_limits<double>::infinity())},
        {Value(9), Value("")},
        {Value(10), Value(Bytes{})},
        {Value(11), Value("1")},
        {Value(12), Value(Bytes{"1"})},
        {Value(13), Value(Bytes{every})},
        {Value(14), Value("多行\n文字 ✓")},
        {Value(15), Value(Bytes{std::string(300000, '\xA5')})},  // larger than a small block
        {Value(16), Value(std::int64_t{1})},
    };
    // Uncompressed 1 MiB blocks, zstd 4096-byte blocks and zstd column blocks. In the last two the
    // 300000-byte value is far larger than the block target.
    for (const CdsWriteOptions& options : {CdsWriteOptions{cds::Codec::kNone, 1, 1 << 20},
                                           CdsWriteOptions{cds::Codec::kZstd, 1, 4096},
                                           CdsWriteOptions{cds::Codec::kZstdColumns, 1, 4096}}) {
        TempDir dir;
        const std::string path = WriteFile(dir.file("v.cds"), fields, rows, options);
        auto r = CdsReader::Open(path);
        ASSERT_TRUE(r.ok()) << r.status().message();
        std::size_t n = 0;
        while ((*r)->next()) {
            ASSERT_LT(n, rows.size());
            const Record got = (*r)->row().values();
            // == tells text from Bytes and compares doubles by their bits.
            EXPECT_TRUE(got == rows[n]) << "row " << n << ": " << got[1].toText().substr(0, 40);
            ++n;
        }
        EXPECT_TRUE((*r)->status().ok()) << (*r)->status().message();
        EXPECT_EQ(n, rows.size());
    }
}

// The bytes of variant values are the ones the format documents: after the
// row's bitmap, a class tag and the value as a field of that class stores it.
TEST(CdsVariant, RowsAreStoredAsDocumentedAndBadTagsAreDamage) {
    TempDir dir;
    // Five single-field rows: integer, text, bytes, real and NULL. They are compared byte for byte
    // with the payload of the first block.
    const std::string path = WriteFile(dir.file("v.cds"), {{"V", FieldType::ftVariant}},
                                       {{Value(std::int64_t{7})},
                                        {Value("ab")},
                                        {Value(Bytes{std::string(1, '\0')})},
                                        {Value(1.5)},
                                        {Value()}});
    const std::string bytes = ReadWholeFile(path);
    std::uint32_t body;
    std::memcpy(&body, bytes.data() + 12, 4);
    const std::size_t block = cds::kHeaderPrefixSize + body + cds::kHeaderChecksumSize;
    ASSERT_EQ(bytes[block], 'B');
    std::uint32_t raw;
    std::memcpy(&raw, bytes.data() + block + 8, 4);
    const std::string payload = bytes.substr(block + cds::kBlockHeaderSize, raw);
    // The low n bytes of v, least significant first.
    auto le = [](std::uint64_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    // Each row is a 1-byte NULL bitmap, then tag 1 integer, 2 real, 3 text or 4 bytes, then the
    // value little-endian. Text and bytes carry a u32 length first, and 1.5 appears as its IEEE
    // bits. The NULL row is bitmap 1 alone, with no tag.
    const std::string expected = std::string("\0\1", 2) + le(7, 8) +                      // integer
                                 std::string("\0\3", 2) + le(2, 4) + "ab" +               // text
                                 std::string("\0\4", 2) + le(1, 4) + '\0' +               // bytes
                                 std::string("\0\2", 2) + le(0x3FF8000000000000ULL, 8) +  // 1.5
                                 std::string("\1", 1);                                    // NULL
    EXPECT_EQ(payload, expected);

    // A tag that is no class is damage, never read as some value.
    for (const unsigned char tag : {0x00, 0x05, 0xFF}) {
        std::vector<char> damaged(bytes.begin(), bytes.end());
        // kBlockHeaderSize + 1 is the first row's tag, and 0, 5 and 255 lie outside tags 1 to 4.
        // After the re-seal only the tag check can catch it, and the whole block fails, so no rows
        // come out.
        damaged[block + cds::kBlockHeaderSize + 1] = static_cast<char>(tag);
        corvane::testing::ResealCdsChecksums(damaged);
        WriteWholeFile(path, std::string_view(damaged.data(), damaged.size()));
        Status st;
        EXPECT_TRUE(ReadAll(path, &st).empty()) << int{tag};
        EXPECT_EQ(st.code(), StatusCode::kCorruption) << int{tag};
        EXPECT_NE(st.message().find("block 1 is damaged (a value of an unknown class)"),
                  std::string::npos)
            << st.message();
    }
}

// A variant field takes integers, reals, text and bytes only; bytes go only
// into byte and variant fields.
TEST(CdsVariant, WriterRefusesOtherKinds) {
    TempDir dir;
    const FieldDefs fields = {{"V", FieldType::ftVariant},
                              {"N", FieldType::ftInteger},
                              {"M", FieldType::ftMemo},
                              {"B", FieldType::ftBlob}};
    struct Bad {
        Record row;
        const char* message;
    };
    // A boolean, a decimal or a date in the variant field is refused, and so are bytes in the
    // integer or memo field. Each message names the field, its type and the kind given.
    const Bad bad[] = {
        {{Value(true), Value(), Value(), Value()}, "field V (ftVariant) was given a boolean"},
        {{Value(Decimal{"1.5"}), Value(), Value(), Value()},
         "field V (ftVariant) was given a decimal"},
        {{Value(Date{}), Value(), Value(), Value()}, "field V (ftVariant) was given a date"},
        {{Value(), Value(Bytes{"1"}), Value(), Value()}, "field N (ftInteger) was given bytes"},
        {{Value(), Value(), Value(Bytes{"x"}), Value()}, "field M (ftMemo) was given bytes"},
    };
    for (const Bad& b : bad) {
        auto w = CdsWriter::Create(dir.file("w.cds"), "T", fields);
        ASSERT_TRUE(w.ok());
        const Status st = (*w)->appendRow(b.row);
        EXPECT_EQ(st.code(), StatusCode::kInvalidArgument) << b.message;
        EXPECT_NE(st.message().find(b.message), std::string::npos) << st.message();
    }
    // Bytes are accepted in the variant and blob fields. Text goes into the memo field and an
    // integer into the ftInteger field.
    const Record good = {Value(Bytes{"b"}), Value(1), Value("m"), Value(Bytes{"\xff"})};
    const std::string path = WriteFile(dir.file("ok.cds"), fields, {good});
    Status st;
    const auto back = ReadAll(path, &st);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0][0], Value(Bytes{"b"}));
    EXPECT_EQ(back[0][3], Value(std::string("\xff")));  // a byte field's value is a string
}

}  // namespace
}  // namespace corvane::dataset
