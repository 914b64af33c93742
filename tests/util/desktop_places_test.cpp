/*
 * Tests for two per-user desktop helpers. ScopedEnv points XDG_CONFIG_HOME at a temporary folder,
 * so every file they write lands there. UserRegistry keeps values under backslash-separated keys
 * in one ini file. AutostartEntry writes, finds and removes a .desktop file in the autostart
 * folder, and the test undoes its Exec line to get the program path back.
 */
#include "util/desktop_places.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "util/process.h"

namespace corvane::util {
namespace {

using corvane::testing::ReadWholeFile;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

TEST(UserRegistry, ValuesKeepTheirKeysAndSurviveEachOthersWrites) {
    TempDir dir;
    const ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    // Nothing has been written yet, so the read gives no value.
    EXPECT_FALSE(UserRegistry::Read("\\SoftWare\\Zelt\\Corvane", "ExePath"));
    ASSERT_TRUE(
        UserRegistry::Write("\\SoftWare\\Zelt\\Corvane", "ExePath", "/opt/a b/corvane").ok());
    ASSERT_TRUE(UserRegistry::Write("\\SoftWare\\Zelt\\Corvane\\", "SoftName", "Corvane").ok());
    // A value under another key in the same file must not disturb the Corvane values.
    ASSERT_TRUE(UserRegistry::Write("\\SoftWare\\Zelt\\MUICache", "Brovik", "/opt/brovik").ok());
    // The key with or without its backslashes, in any case, is one key.
    EXPECT_EQ(UserRegistry::Read("SoftWare\\Zelt\\Corvane", "ExePath"), "/opt/a b/corvane");
    EXPECT_EQ(UserRegistry::Read("\\software\\zelt\\corvane\\", "SoftName"), "Corvane");
    EXPECT_EQ(UserRegistry::Read("\\SoftWare\\Zelt\\MUICache", "Brovik"), "/opt/brovik");
    ASSERT_TRUE(UserRegistry::Remove("\\SoftWare\\Zelt\\Corvane", "ExePath").ok());
    // Removing a value that is already gone still succeeds.
    ASSERT_TRUE(UserRegistry::Remove("\\SoftWare\\Zelt\\Corvane", "ExePath").ok());
    EXPECT_FALSE(UserRegistry::Read("\\SoftWare\\Zelt\\Corvane", "ExePath"));
    EXPECT_EQ(UserRegistry::Read("\\SoftWare\\Zelt\\Corvane", "SoftName"), "Corvane");
    EXPECT_EQ(UserRegistry::FilePath(), dir.path().string() + "/Zelt/registry.ini");
}

// The entry a desktop session starts: written and removed at once, valid
// for desktop-file-validate, its Exec one argument whatever the path holds.
TEST(AutostartEntry, IsAValidEntryThatStartsExactlyThatProgram) {
    TempDir dir;
    const ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    // The path holds a space, $, double quotes, %, a backquote and a backslash, all of which an
    // Exec value must escape.
    const std::string exe = dir.file("odd $dir \"q\" 100% `x` \\b/corvane");
    EXPECT_FALSE(AutostartEntry::Exists("Corvane"));
    ASSERT_TRUE(AutostartEntry::Write("Corvane", exe).ok());
    EXPECT_TRUE(AutostartEntry::Exists("Corvane"));
    const std::string path = AutostartEntry::PathFor("Corvane");
    EXPECT_EQ(path, dir.path().string() + "/autostart/Corvane.desktop");
    const std::string entry = ReadWholeFile(path);
    // Validation runs only where the tool is installed.
    if (std::filesystem::exists("/usr/bin/desktop-file-validate")) {
        const ProcessResult check = RunCapturingOutput("/usr/bin/desktop-file-validate", {path});
        EXPECT_TRUE(check.succeeded()) << check.output << entry;
    }
    // The Exec key undone as a desktop would: string escapes, then the quoting.
    std::string value = entry.substr(entry.find("Exec=") + 5);
    value = value.substr(0, value.find('\n'));
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash keeps the following character, and %% stands for a single %.
        if (value[i] == '\\' && i + 1 < value.size()) {
            unescaped += value[++i];
        } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            unescaped += value[++i];
        } else {
            unescaped += value[i];
        }
    }
    ASSERT_GE(unescaped.size(), 2u);
    ASSERT_EQ(unescaped.front(), '"');
    ASSERT_EQ(unescaped.back(), '"');
    std::string argument;
    // Inside the outer quotes a backslash escapes the next character. Stripping it must give back
    // exactly the original path.
    for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
        if (unescaped[i] == '\\') ++i;
        argument += unescaped[i];
    }
    EXPECT_EQ(argument, exe);

    ASSERT_TRUE(AutostartEntry::Remove("Corvane").ok());
    EXPECT_FALSE(AutostartEntry::Exists("Corvane"));
    // Removing an entry that no longer exists still succeeds.
    EXPECT_TRUE(AutostartEntry::Remove("Corvane").ok());
    // A slash in the name becomes an underscore, so the entry stays a single file inside
    // autostart.
    EXPECT_EQ(AutostartEntry::PathFor("a/b"), dir.path().string() + "/autostart/a_b.desktop");
}

}  // namespace
}  // namespace corvane::util
