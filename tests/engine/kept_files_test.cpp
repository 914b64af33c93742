#include "engine/kept_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dataset/cds_reader.h"
#include "dataset/cds_writer.h"
#include "test_support.h"

namespace corvane::engine {
namespace {

using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// The system's calls, counting the opens that reach it.
class CountedOps : public util::FileOps {
public:
    int opens = 0;
    int open(const char* path, int flags, mode_t mode) override {
        ++opens;
        return util::FileOps::open(path, flags, mode);
    }
};

std::string Read(util::FileOps& ops, const std::string& path) {
    auto bytes = util::ReadFileBytes(ops, path);
    EXPECT_TRUE(bytes.ok()) << bytes.status().message();
    return bytes.ok() ? *bytes : std::string();
}

TEST(KeptFilesTest, ServesAWholeReadFromMemoryUntilThePathChanges) {
    TempDir dir;
    CountedOps system;
    KeptFiles files(system);
    const std::string a = dir.file("a.Sql");
    WriteWholeFile(a, "CREATE TABLE a (x)");

    EXPECT_EQ(Read(files, a), "CREATE TABLE a (x)");
    EXPECT_EQ(system.opens, 1);
    // Changed behind its back: a run goes on with the bytes it read first.
    WriteWholeFile(a, "DROP TABLE a");
    EXPECT_EQ(Read(files, a), "CREATE TABLE a (x)");
    struct stat st {};
    ASSERT_EQ(files.stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 18);
    EXPECT_EQ(system.opens, 1);

    // A served descriptor reads at any offset, and only reads.
    const int fd = files.open(a.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char four[4];
    EXPECT_EQ(files.pread(fd, four, 4, 7), 4);
    EXPECT_EQ(std::string(four, 4), "TABL");
    EXPECT_EQ(files.pread(fd, four, 4, 100), 0);
    EXPECT_EQ(files.write(fd, "x", 1), -1);
    EXPECT_EQ(files.close(fd), 0);
    EXPECT_EQ(files.close(fd), -1);

    // Written, renamed over or removed through it: read from disk again.
    const std::string b = dir.file("b.Sql");
    WriteWholeFile(b, "b");
    EXPECT_EQ(Read(files, b), "b");
    ASSERT_EQ(files.rename(b.c_str(), a.c_str()), 0);
    EXPECT_EQ(Read(files, a), "b");
    const int w = files.open(a.c_str(), O_WRONLY | O_TRUNC, 0);
    ASSERT_GE(w, 0);
    ASSERT_EQ(files.write(w, "c", 1), 1);
    ASSERT_EQ(files.close(w), 0);
    EXPECT_EQ(Read(files, a), "c");
    ASSERT_EQ(files.unlink(a.c_str()), 0);
    EXPECT_FALSE(util::ReadFileBytes(files, a).ok());
    // A folder renamed away takes what is kept under it.
    ASSERT_EQ(files.mkdir(dir.file("f").c_str(), 0700), 0);
    WriteWholeFile(dir.file("f/c.Sql"), "c");
    EXPECT_EQ(Read(files, dir.file("f/c.Sql")), "c");
    ASSERT_EQ(files.rename(dir.file("f").c_str(), dir.file("g").c_str()), 0);
    EXPECT_FALSE(util::ReadFileBytes(files, dir.file("f/c.Sql")).ok());
    EXPECT_EQ(files.keptBytes(), 0u);
}

TEST(KeptFilesTest, KeepsOnlySmallFilesReadWholeInOrder) {
    TempDir dir;
    CountedOps system;
    KeptFiles files(system);
    const std::string big = dir.file("big");
    WriteWholeFile(big, std::string(KeptFiles::kMaxFileBytes + 1, 'x'));
    EXPECT_EQ(Read(files, big).size(), KeptFiles::kMaxFileBytes + 1);
    // Read in part, or out of order.
    const std::string part = dir.file("part");
    WriteWholeFile(part, "0123456789");
    int fd = files.open(part.c_str(), O_RDONLY, 0);
    char two[2];
    ASSERT_EQ(files.read(fd, two, 2), 2);
    files.close(fd);
    fd = files.open(part.c_str(), O_RDONLY, 0);
    ASSERT_EQ(files.pread(fd, two, 2, 8), 2);
    ASSERT_EQ(files.read(fd, two, 2), 2);
    files.close(fd);
    EXPECT_EQ(files.keptBytes(), 0u);
    system.opens = 0;
    Read(files, big);
    Read(files, part);
    EXPECT_EQ(system.opens, 2);

    // A data file read whole by its reader is then opened from memory.
    const std::string data = dir.file("t.cds");
    {
        auto w = dataset::CdsWriter::Create(data, "t", {{"N", dataset::FieldType::ftInteger}});
        ASSERT_TRUE(w.ok());
        for (int i = 0; i < 100; ++i) ASSERT_TRUE((*w)->appendRow({dataset::Value(i)}).ok());
        ASSERT_TRUE((*w)->finish().ok());
    }
    for (int round = 0; round < 2; ++round) {
        auto info = dataset::VerifyCdsFile(data, files);
        ASSERT_TRUE(info.ok()) << info.status().message();
        EXPECT_EQ(info->rows, 100u);
    }
    EXPECT_EQ(system.opens, 3);
}

}  // namespace
}  // namespace corvane::engine
