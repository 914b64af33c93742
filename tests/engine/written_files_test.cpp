/*
 * Checks that WrittenFiles, a util::FileOps handed to writers, records a manifest entry (name,
 * size, hash) for a path only while every write to it came through these ops from start to end.
 * The test writes files three ways: an atomic replace, AtomicFile writing in place, and CdsWriter.
 * For each file it compares entryOf with DescribeFile run on the bytes on disk. It then shows that
 * an out-of-order write, a write outside the ops, or an unlink through them leaves entryOf empty.
 */
#include "engine/written_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "dataset/cds_writer.h"
#include "test_support.h"
#include "util/atomic_file.h"

namespace corvane::engine {
namespace {

using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// What the manifest would get from the bytes on disk.
ManifestEntry OnDisk(const std::string& path) {
    auto e = DescribeFile(path);
    EXPECT_TRUE(e.ok()) << e.status().message();
    // On failure the expectation is recorded and a default entry is returned, so the comparisons
    // below fail instead of dereferencing an error.
    return e.ok() ? *e : ManifestEntry{};
}

TEST(WrittenFilesTest, KnowsWhatWasWrittenFrontToBackAndNothingElse) {
    TempDir dir;
    WrittenFiles files(util::FileOps::System());

    // Replaced through a temporary file and a rename.
    const std::string replaced = dir.file("a.Sql");
    // The old text is longer than the new one, so a matching size shows the entry describes the
    // renamed replacement and not leftover bytes.
    WriteWholeFile(replaced, "old text that is longer");
    ASSERT_TRUE(util::WriteFileAtomically(replaced, "CREATE TABLE a (x)", 0600, files).ok());
    // Written in place, in several writes.
    const std::string inPlace = dir.file("b.Idx");
    {
        util::AtomicFile f(inPlace, 0600, files);
        // This is set before open, so the target itself is written rather than a temporary file.
        f.writeInPlace();
        ASSERT_TRUE(f.open().ok());
        ASSERT_TRUE(f.write("CREATE INDEX ").ok());
        ASSERT_TRUE(f.write("i ON b (x)").ok());
        ASSERT_TRUE(f.commit(false).ok());
    }
    // A data file of many compressed blocks, written by the writer's thread.
    const std::string data = dir.file("c.cds");
    {
        dataset::CdsWriteOptions options{dataset::cds::Codec::kZstdColumns, 3, 4096};
        options.ops = &files;
        options.inPlace = true;
        auto w = dataset::CdsWriter::Create(
            data, "c", {{"N", dataset::FieldType::ftLargeint}, {"T", dataset::FieldType::ftMemo}},
            options);
        ASSERT_TRUE(w.ok()) << w.status().message();
        // 20000 rows push the writer past one block, so the recorded hash has to follow every
        // block write.
        for (int i = 0; i < 20000; ++i) {
            ASSERT_TRUE(
                (*w)->appendRow({dataset::Value(i), dataset::Value("row " + std::to_string(i))})
                    .ok());
        }
        ASSERT_TRUE((*w)->finish().ok());
    }
    for (const std::string& path : {replaced, inPlace, data}) {
        SCOPED_TRACE(path);
        const auto seen = files.entryOf(path);
        ASSERT_TRUE(seen.has_value());
        const ManifestEntry disk = OnDisk(path);
        EXPECT_EQ(seen->name, disk.name);
        EXPECT_EQ(seen->size, disk.size);
        EXPECT_EQ(seen->hash, disk.hash);
    }

    // Changed out of order, written by someone else, or removed: not known.
    const int fd = files.open(inPlace.c_str(), O_WRONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(files.pwrite(fd, "D", 1, 0), 1);
    files.close(fd);
    EXPECT_FALSE(files.entryOf(inPlace).has_value());
    const std::string other = dir.file("d.cds");
    // WriteWholeFile does not go through `files`, so nothing is recorded for this path.
    WriteWholeFile(other, "written elsewhere");
    EXPECT_FALSE(files.entryOf(other).has_value());
    ASSERT_EQ(files.unlink(replaced.c_str()), 0);
    EXPECT_FALSE(files.entryOf(replaced).has_value());
}

}  // namespace
}  // namespace corvane::engine
