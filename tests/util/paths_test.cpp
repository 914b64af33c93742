/*
 * Checks the path helpers against real files and folders: the two text helpers on fixed strings,
 * file sizes on files, folders and links, a recursive search for the largest copy of a named file,
 * and creation of a private data folder. Each test builds its own tree in a TempDir. Where the
 * environment matters, ScopedEnv sets XDG_DATA_HOME or HOME for the rest of the enclosing scope
 * only. The search and data folder tests look at exact result strings, so a change in trailing
 * separators or in how the start text is joined shows up at once.
 */
#include "util/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace corvane::util {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Masks with 07777 so only permission bits (plus setuid, setgid and sticky) are compared, not the
// file type bits; a failed stat records a failure naming the path and yields 0 from the zeroed
// struct.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(PathTextTest, TrailingSeparatorAndForwardSlashes) {
    struct Case {
        std::string in;
        std::string withTrailing;
        std::string forward;
    };
    // WithTrailingSlash adds "/" unless the text is empty or already ends in one, while
    // ToForwardSlashes only turns each backslash into "/": "\\\\server\\share" becomes
    // "//server/share", and "C:" gets no separator.
    const Case cases[] = {
        {"", "", ""},
        {"/", "/", "/"},
        {"C:", "C:/", "C:"},
        {"/var/backups", "/var/backups/", "/var/backups"},
        {"/var/backups/", "/var/backups/", "/var/backups/"},
        // A backslash is an ordinary character in a Linux path.
        {"D:\\備份資料\\", "D:\\備份資料\\/", "D:/備份資料/"},
        {"\\\\server\\share", "\\\\server\\share/", "//server/share"},
    };
    for (const Case& c : cases) {
        // One test runs every case, so the trace labels a failure with the input that caused it.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(WithTrailingSlash(c.in), c.withTrailing);
        EXPECT_EQ(ToForwardSlashes(c.in), c.forward);
    }
}

TEST(ExeDirectoryTest, IsTheFolderOfThisTestProgram) {
    // applicationDirPath has no separator at the end, so "/" is added: ExeDirectory is expected to
    // end in one.
    const std::string expected = QCoreApplication::applicationDirPath().toStdString() + "/";
    EXPECT_EQ(ExeDirectory(), expected);
}

TEST(FileSizeOfTest, RegularFilesOnly) {
    TempDir dir;
    WriteWholeFile(dir.file("five"), "12345");
    WriteWholeFile(dir.file("empty"), "");
    fs::create_directory(dir.file("folder"));
    fs::create_symlink(dir.file("five"), dir.file("link-to-five"));
    // "gone" is never created, so this link points nowhere.
    fs::create_symlink(dir.file("gone"), dir.file("dangling"));

    struct Case {
        const char* name;
        std::int64_t size;
    };
    // Only "five" and "link-to-five" are non-zero, so a link counts with its target's size; a
    // missing path, a folder and a dangling link all give 0, the same as an empty file.
    const Case cases[] = {
        {"five", 5},   {"empty", 0},        {"missing", 0},
        {"folder", 0}, {"link-to-five", 5}, {"dangling", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileSizeOf(dir.file(c.name)), c.size);
    }
}

// A tree with copies of the wanted file in places the search must and must
// not look.
class FindFileOnDiskTest : public ::testing::Test {
protected:
    // Creates any missing parent folders, then a file of size bytes, so each copy's size decides
    // which one the search prefers.
    void Put(const std::string& relative, std::size_t size) {
        const fs::path path = root_.path() / relative;
        fs::create_directories(path.parent_path());
        WriteWholeFile(path, std::string(size, 'x'));
    }
    std::string Root() const { return root_.path().string(); }

    TempDir root_;
    // Reached only through a link from root_, so a copy placed here is outside the tree unless
    // links are followed.
    TempDir outside_;
};

TEST_F(FindFileOnDiskTest, LargestCopyWinsWhereverItLies) {
    Put("Brovik.exe", 10);
    Put("tools/brovik.EXE", 50);
    Put("deep/er/still/BROVIK.EXE", 100);
    Put("deep/other.exe", 5000);
    // Not searched: folders with a dot in their name, hidden ones among them.
    Put("old.versions/Brovik.exe", 1000);
    Put(".cache/Brovik.exe", 1000);
    // Not a file, so not a candidate.
    fs::create_directories(root_.path() / "tools/Brovik.exe");
    // Linked folders are never followed: one loops, one leads to a bigger copy.
    fs::create_symlink(root_.path(), root_.path() / "loop");
    WriteWholeFile(outside_.path() / "Brovik.exe", std::string(9000, 'x'));
    fs::create_symlink(outside_.path(), root_.path() / "linked");

    // The 100-byte copy wins: the 1000-byte copies sit under dotted folders, the 9000-byte one is
    // behind a link, and the 5000-byte file has another name. Name matching ignores case, and a
    // start text ending in "/" does not give a doubled separator.
    const std::string expected = Root() + "/deep/er/still/BROVIK.EXE";
    EXPECT_EQ(FindFileOnDisk(Root(), "Brovik.exe"), expected);
    EXPECT_EQ(FindFileOnDisk(Root() + "/", "brovik.exe"), expected);
}

TEST_F(FindFileOnDiskTest, FirstFoundStaysOnEqualSizes) {
    // Created in the order b, a, c, yet a is expected, so the result does not follow creation
    // order, and a later copy of equal size does not replace the one already kept.
    Put("b/Brovik.exe", 20);
    Put("a/Brovik.exe", 20);
    Put("c/Brovik.exe", 20);
    EXPECT_EQ(FindFileOnDisk(Root(), "Brovik.exe"), Root() + "/a/Brovik.exe");
}

TEST_F(FindFileOnDiskTest, EmptyWhenNothingQualifies) {
    Put("hidden.dir/Brovik.exe", 10);
    fs::create_directories(root_.path() / "sub/Brovik.exe");  // a folder of that name
    EXPECT_EQ(FindFileOnDisk(Root(), "Brovik.exe"), "");
    // An empty name and a start folder that does not exist both give an empty result rather than
    // an error.
    EXPECT_EQ(FindFileOnDisk(Root(), ""), "");
    EXPECT_EQ(FindFileOnDisk(Root() + "/missing", "Brovik.exe"), "");

    Put("Brovik.exe", 10);
    // A start folder whose text ends in "." is not searched.
    EXPECT_EQ(FindFileOnDisk(Root() + "/.", "Brovik.exe"), "");
    // With "/./" the text ends in "/", so it is searched, and the result keeps the start text as
    // it was given.
    EXPECT_EQ(FindFileOnDisk(Root() + "/./", "Brovik.exe"), Root() + "/./Brovik.exe");
}

TEST_F(FindFileOnDiskTest, UnreadableFoldersAreSkipped) {
    // Permission checks do not stop root, so the locked folder would be read and the 99-byte copy
    // would win.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    Put("a/Brovik.exe", 10);
    Put("locked/Brovik.exe", 99);
    ::chmod((root_.path() / "locked").c_str(), 0);
    // The locked folder's larger copy is passed over without ending the search. Giving back 0700
    // afterwards lets the folder's contents be listed and removed with the tree.
    EXPECT_EQ(FindFileOnDisk(Root(), "Brovik.exe"), Root() + "/a/Brovik.exe");
    ::chmod((root_.path() / "locked").c_str(), 0700);
}

TEST(DataFolderTest, CreatedPrivateUnderXdgDataHome) {
    TempDir dir;
    const std::string base = dir.file("xdg/share");
    ScopedEnv xdg("XDG_DATA_HOME", base);
    // With umask 0, any mode bits the call does not set itself would show in the check below. The
    // old mask is put back before the first ASSERT, which could otherwise return with the mask
    // still changed.
    const mode_t oldMask = ::umask(0);  // the mode must not depend on the umask

    const Result<std::string> folder = DataFolder();

    ::umask(oldMask);
    ASSERT_TRUE(folder.ok()) << folder.status().message();
    // The program's folder name is added under the given base, with a trailing "/".
    EXPECT_EQ(*folder, base + "/Corvane/");
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_EQ(ModeOf(*folder), 0700u);
    // Folders made on the way, here "xdg", are private too.
    EXPECT_EQ(ModeOf(dir.file("xdg")), 0700u);

    // Asking again finds it; a folder made looser meanwhile is made private again.
    ::chmod(folder->c_str(), 0755);
    // The second call must tighten the 0755 folder back to 0700 rather than only check that it
    // exists.
    const Result<std::string> again = DataFolder();
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ(*again, *folder);
    EXPECT_EQ(ModeOf(*again), 0700u);
}

TEST(DataFolderTest, FallsBackToHomeWhenXdgDataHomeIsUnsetOrRelative) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path().string());
    for (const std::optional<std::string>& xdgValue :
         {std::optional<std::string>(), std::optional<std::string>("relative/share"),
          std::optional<std::string>("")}) {
        SCOPED_TRACE(xdgValue.value_or("(unset)"));
        // An empty optional stands for the variable being unset, as the trace label shows; the
        // relative and empty values are ignored just like it.
        ScopedEnv xdg("XDG_DATA_HOME", xdgValue);
        const Result<std::string> folder = DataFolder();
        ASSERT_TRUE(folder.ok()) << folder.status().message();
        EXPECT_EQ(*folder, home.path().string() + "/.local/share/Corvane/");
        EXPECT_TRUE(fs::is_directory(*folder));
    }
}

TEST(DataFolderTest, ErrorNamesThePathAndReason) {
    TempDir dir;
    WriteWholeFile(dir.file("file"), "x");
    fs::create_directories(dir.file("taken"));
    WriteWholeFile(dir.file("taken/Corvane"), "a file where the folder belongs");

    struct Case {
        std::string xdg;
        std::string path;  // expected in the message
    };
    // The message must name the path that blocks creation, not the one asked for: for "file/below"
    // that is "file". Each case must also carry the system's "Not a directory" text.
    const Case cases[] = {
        {dir.file("file"), dir.file("file")},            // a parent is a file
        {dir.file("file/below"), dir.file("file")},      // deeper below a file
        {dir.file("taken"), dir.file("taken/Corvane")},  // the folder itself is a file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        const Result<std::string> folder = DataFolder();
        ASSERT_FALSE(folder.ok());
        EXPECT_NE(folder.status().message().find(c.path), std::string::npos)
            << folder.status().message();
        EXPECT_NE(folder.status().message().find("Not a directory"), std::string::npos)
            << folder.status().message();
    }
}

}  // namespace
}  // namespace corvane::util
