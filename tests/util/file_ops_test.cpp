#include "util/file_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "test_support.h"

namespace corvane::util {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadWholeFile;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// A tree that links out of itself loses the links, never what they lead to.
TEST(RemoveTree, RemovesLinksWithoutFollowingThem) {
    TempDir tmp;
    TempDir outside;
    WriteWholeFile(outside.file("keep.txt"), "kept");
    const std::string tree = tmp.file("set");
    fs::create_directories(tree + "/deep/deeper");
    WriteWholeFile(tree + "/deep/deeper/a.cds", "rows");
    fs::create_directory_symlink(outside.path(), tree + "/deep/to-folder");
    fs::create_symlink(outside.file("keep.txt"), tree + "/to-file");

    ASSERT_EQ(RemoveTree(FileOps::System(), tree), 0) << std::strerror(errno);

    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(ReadWholeFile(outside.file("keep.txt")), "kept");
    // A link given as the tree itself goes, its target stays; a missing path is no error.
    fs::create_directory_symlink(outside.path(), tree);
    EXPECT_EQ(RemoveTree(FileOps::System(), tree), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside.file("keep.txt")));
    EXPECT_EQ(RemoveTree(FileOps::System(), tree), 0);
}

TEST(MakeFolders, MakesParentsAndRefusesAFileInTheWay) {
    TempDir tmp;
    EXPECT_EQ(MakeFolders(FileOps::System(), tmp.file("a/b/c/")), 0);
    EXPECT_TRUE(fs::is_directory(tmp.file("a/b/c")));
    EXPECT_EQ(MakeFolders(FileOps::System(), tmp.file("a/b")), 0);  // there already

    WriteWholeFile(tmp.file("a/file"), "x");
    errno = 0;
    // A file where a folder must go is named as such, not as "File exists".
    EXPECT_EQ(MakeFolders(FileOps::System(), tmp.file("a/file")), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(MakeFolders(FileOps::System(), tmp.file("a/file/sub")), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(fs::exists(tmp.file("a/file/sub")));
}

}  // namespace
}  // namespace corvane::util
