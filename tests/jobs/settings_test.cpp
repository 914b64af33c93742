/*
 * Tests Settings, which loads and saves an INI file named Corvane.ini in a data folder, with a
 * ToolSearch used to find default tool paths. load fills fields from the file, putting
 * out-of-range values into range and falling back to defaults; save writes them back while keeping
 * lines it does not own; markFirstRunDone writes a single key. Tests call load before save, and
 * one test checks that a file that cannot be read leaves defaults and is never overwritten.
 */
#include "jobs/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.h"

namespace corvane::jobs {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadWholeFile;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Tool folders of a test: nothing is found unless a test puts it there.
ToolSearch NoTools(const TempDir& dir) {
    // An exe folder inside the temporary folder, an empty folder list and no fixed candidates: the
    // archiver default becomes the exe folder plus "/corvane-rar", and no bulk copy tool is found.
    return ToolSearch{dir.file("exe"), "", {}};
}

// With executable false the file is owner-read only, so a search that wants a program must pass it
// by.
void MakeTool(const std::string& path, bool executable = true) {
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, "#!/bin/sh\n");
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
}

TEST(Settings, DefaultsWithoutAFile) {
    TempDir dir;
    Settings s(dir.path().string(), NoTools(dir));
    ASSERT_TRUE(s.load().ok());
    EXPECT_EQ(s.language, "");
    EXPECT_TRUE(s.autoHide);
    EXPECT_TRUE(s.autoUpdate);
    EXPECT_EQ(s.archiverPath, dir.file("exe") + "/corvane-rar");
    EXPECT_EQ(s.bulkCopyPath, "");
    EXPECT_FALSE(s.firstRunDone);
    EXPECT_EQ(s.keepDays, 30);
    EXPECT_EQ(s.currentRow, 1);
    EXPECT_EQ(s.compressLevel, 3);
    EXPECT_EQ(s.jobs, Settings::kAutoJobs);
    // Loading without a file fills defaults but does not create the file.
    EXPECT_FALSE(fs::exists(s.filePath()));
}

TEST(Settings, SaveKeepsOtherLinesAndLoadsBack) {
    TempDir dir;
    const std::string file = dir.file("Corvane.ini");
    // A comment line, an unknown key and another section: save must keep all of them.
    WriteWholeFile(file, "; kept\n[SYSTEM]\nFirstRun=1\nOther=x\n[LANG]\nA=b\n");
    Settings s(dir.path().string(), NoTools(dir));
    ASSERT_TRUE(s.load().ok());
    EXPECT_TRUE(s.firstRunDone);
    s.language = "English";
    s.autoHide = false;
    s.autoUpdate = false;
    s.archiverPath = "/usr/bin/rar";
    s.bulkCopyPath = "/usr/bin/freebcp";
    s.keepDays = 7;
    s.currentRow = 4;
    ASSERT_TRUE(s.save().ok());

    const std::string text = ReadWholeFile(file);
    // Each line must be followed by a newline, so a key must not merely be a prefix of a longer
    // value; booleans are written as 0 and 1.
    for (const char* line : {"; kept", "Other=x", "[LANG]", "A=b", "FirstRun=1", "Language=English",
                             "AutoHide=0", "AutoUpdate=0", "Rar 執行檔路徑=/usr/bin/rar",
                             "MSSQL 執行檔路徑=/usr/bin/freebcp", "RecVoid=7", "RECNO=4"}) {
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Settings again(dir.path().string(), NoTools(dir));
    ASSERT_TRUE(again.load().ok());
    EXPECT_EQ(again.language, "English");
    EXPECT_FALSE(again.autoHide);
    EXPECT_FALSE(again.autoUpdate);
    EXPECT_EQ(again.archiverPath, "/usr/bin/rar");
    EXPECT_EQ(again.bulkCopyPath, "/usr/bin/freebcp");
    EXPECT_EQ(again.keepDays, 7);
    EXPECT_EQ(again.currentRow, 4);
}

TEST(Settings, ValuesOutsideTheirRange) {
    struct Case {
        const char* lines;
        int keepDays;
        int row;
        bool autoHide;
        int compressLevel = 3;
        int jobs = Settings::kAutoJobs;
    };
    // RecVoid goes into 1..365: any unreadable, empty, zero or negative value gives 1 (the default
    // 30 applies only when the key is absent), and 400 or an overflowing number gives 365;
    // surrounding spaces are trimmed. AutoHide is true only for 1 or when absent. CompressLevel
    // goes into 0..19, an unreadable value keeping 3. Jobs of 0, below 0 or unreadable gives
    // kAutoJobs, and 500 is capped at kMaxJobs.
    const Case cases[] = {
        {"RecVoid=45\nRECNO=3\nAutoHide=1", 45, 3, true},
        {"RecVoid=abc\nRECNO=x\nAutoHide=yes", 1, 1, false},
        {"RecVoid=30天", 1, 1, true},
        {"RecVoid=", 1, 1, true},
        {"RecVoid=0\nRECNO=0", 1, 1, true},
        {"RecVoid=-3\nRECNO=-2", 1, 1, true},
        {"RecVoid=400", 365, 1, true},
        {"RecVoid=99999999999999999999", 365, 1, true},
        {"RecVoid= 7 \nAutoHide=0", 7, 1, false},
        {"CompressLevel=0", 30, 1, true, 0},
        {"CompressLevel=9", 30, 1, true, 9},
        {"CompressLevel=40", 30, 1, true, 19},
        {"CompressLevel=-1", 30, 1, true, 0},
        {"CompressLevel=fast", 30, 1, true, 3},
        {"Jobs=2", 30, 1, true, 3, 2},
        {"Jobs=1", 30, 1, true, 3, 1},
        {"Jobs=0", 30, 1, true, 3, Settings::kAutoJobs},
        {"Jobs=-4", 30, 1, true, 3, Settings::kAutoJobs},
        {"Jobs=500", 30, 1, true, 3, Settings::kMaxJobs},
        {"Jobs=many", 30, 1, true, 3, Settings::kAutoJobs},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // A lower-case section name, so the section is matched regardless of case.
        WriteWholeFile(dir.file("Corvane.ini"), std::string("[system]\n") + c.lines + "\n");
        Settings s(dir.path().string(), NoTools(dir));
        ASSERT_TRUE(s.load().ok());
        EXPECT_EQ(s.keepDays, c.keepDays) << c.lines;
        EXPECT_EQ(s.currentRow, c.row) << c.lines;
        EXPECT_EQ(s.autoHide, c.autoHide) << c.lines;
        EXPECT_EQ(s.compressLevel, c.compressLevel) << c.lines;
        EXPECT_EQ(s.jobs, c.jobs) << c.lines;
    }
}

// Folders of the colon-separated list come first, then the fixed candidates in order, and the last
// program found wins: freebcp in b, then mssql-tools, then mssql-tools18. The empty entries from
// the leading "::" and the non-executable freebcp in a do not affect the result.
TEST(Settings, BulkCopySearchTakesTheLastFound) {
    TempDir dir;
    const std::string pathA = dir.file("a"), pathB = dir.file("b");
    const std::string freebcp = pathB + "/freebcp";
    const std::string tools = dir.file("opt/mssql-tools/bin/bcp");
    const std::string tools18 = dir.file("opt/mssql-tools18/bin/bcp");
    MakeTool(pathA + "/freebcp", /*executable=*/false);  // not a program: skipped
    struct Case {
        const char* what;
        std::vector<std::string> present;
        std::string stored;
        std::string want;
    };
    const Case cases[] = {
        {"nothing installed", {}, "", ""},
        {"FreeTDS only", {freebcp}, "", freebcp},
        {"FreeTDS and mssql-tools", {freebcp, tools}, "", tools},
        {"all three", {freebcp, tools, tools18}, "", tools18},
        {"mssql-tools18 only", {tools18}, "", tools18},
        {"a stored path is kept", {freebcp, tools}, "/srv/bcp", "/srv/bcp"},
    };
    for (const Case& c : cases) {
        // Only the tools of the current case exist, and a's non-executable freebcp stays
        // throughout.
        for (const std::string& p : {freebcp, tools, tools18}) fs::remove(p);
        for (const std::string& p : c.present) MakeTool(p);
        // A fresh data folder per case, so one case's stored path cannot reach the next.
        const std::string data = dir.file("data-" + std::string(c.what));
        fs::create_directory(data);
        if (!c.stored.empty()) {
            WriteWholeFile(data + "/Corvane.ini", "[SYSTEM]\nMSSQL 執行檔路徑=" + c.stored + "\n");
        }
        Settings s(data, ToolSearch{dir.file("exe"), "::" + pathA + ":" + pathB, {tools, tools18}});
        ASSERT_TRUE(s.load().ok());
        EXPECT_EQ(s.bulkCopyPath, c.want) << c.what;
    }
}

TEST(Settings, PathsFollowTheirCaptions) {
    TempDir dir;
    WriteWholeFile(dir.file("Corvane.ini"), "[SYSTEM]\nRar 執行檔路徑=/usr/bin/rar\n");
    Settings s(dir.path().string(), NoTools(dir));
    ASSERT_TRUE(s.load().ok());
    EXPECT_EQ(s.archiverPath, "/usr/bin/rar");

    // A language that translates the caption reads the path under the new key.
    s.setPathCaptions("Rar path", "MSSQL path");
    ASSERT_TRUE(s.load().ok());
    EXPECT_EQ(s.archiverPath, dir.file("exe") + "/corvane-rar");
    s.archiverPath = "/opt/rar";
    ASSERT_TRUE(s.save().ok());
    const std::string text = ReadWholeFile(dir.file("Corvane.ini"));
    EXPECT_NE(text.find("Rar 執行檔路徑=/usr/bin/rar\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Rar path=/opt/rar\n"), std::string::npos) << text;
}

TEST(Settings, FirstRunIsWrittenAlone) {
    TempDir dir;
    WriteWholeFile(dir.file("Corvane.ini"), "[SYSTEM]\nAutoHide=0\nFirstRun=0\n");
    Settings s(dir.path().string(), NoTools(dir));
    ASSERT_TRUE(s.load().ok());
    EXPECT_FALSE(s.firstRunDone);
    s.autoHide = true;  // not saved by markFirstRunDone
    ASSERT_TRUE(s.markFirstRunDone().ok());
    // Only FirstRun changes in the file; the autoHide set in memory is not written.
    EXPECT_EQ(ReadWholeFile(dir.file("Corvane.ini")), "[SYSTEM]\nAutoHide=0\nFirstRun=1\n");
}

TEST(Settings, UnreadableFileGivesDefaultsAndIsNotOverwritten) {
    TempDir dir;
    // A folder where the file should be makes reading fail even for a user who may read anything;
    // load still resets keepDays from 99 to 30, and save fails rather than replacing the folder.
    fs::create_directory(dir.file("Corvane.ini"));  // unreadable as a file, whoever runs this
    Settings s(dir.path().string(), NoTools(dir));
    s.keepDays = 99;
    EXPECT_FALSE(s.load().ok());
    EXPECT_EQ(s.keepDays, 30);
    EXPECT_FALSE(s.save().ok());
    EXPECT_TRUE(fs::is_directory(dir.file("Corvane.ini")));
}

}  // namespace
}  // namespace corvane::jobs
