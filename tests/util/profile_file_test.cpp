/*
 * Checks ProfileFile, which reads and edits INI-style text: case-insensitive lookup of sections
 * and keys, quote and comment rules, edits that leave other lines as written, and loading and
 * saving files. A ProfileFile comes from Parse, Load, LoadOrEmpty or default construction; the
 * lookups read it, setValue and the remove calls change it, and serialize or save turn it back
 * into text with LF line ends. kSample gathers a byte order mark, CRLF, tabs, non-ASCII bytes,
 * comments, malformed lines and duplicate keys and sections so one text covers most read rules.
 */
#include "util/profile_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvane::util {
namespace {

using corvane::testing::ReadWholeFile;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;
using Lines = std::vector<std::string>;

// A language-file-like text with the awkward bits the readers must survive.
constexpr std::string_view kSample =
    "\xEF\xBB\xBF[FileInfo]\r\n"
    "; exported texts\r\n"
    "Language = \"\xBC\xF2\xCC\xE5\xD6\xD0\xCE\xC4(CHINA)\" \r\n"
    "\r\n"
    "[TCorvaneMainForm]\n"
    "\tMemos1.Lines\t=\tS_A=x|S_B=y \n"
    "CorvaneMainForm.Caption='Corvane'\n"
    ";Hidden=commented out\n"
    "no equals sign here\n"
    "= empty key\n"
    "memos1.lines=second copy loses\n"
    "Empty=\n"
    "Quoted=\"\"\n"
    "Lone=\"\n"
    "Mixed=\"abc'\n"
    "[ Spaced Name ]\n"
    "k = v\n"
    "[tcorvanemainform]\n"
    "Only=in the second copy of the section\n";

TEST(ProfileFileTest, ReadsWithProfileRules) {
    const ProfileFile file = ProfileFile::Parse(kSample);
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> expected;
    };
    // Lookups ignore case in both section and key; the first copy of a key or section is the one
    // read, and quotes that do not pair are kept as part of the value.
    const Case cases[] = {
        // quotes removed, blanks dropped, GB2312 bytes untouched, CRLF read
        {"FileInfo", "Language", "\xBC\xF2\xCC\xE5\xD6\xD0\xCE\xC4(CHINA)"},
        {"FILEINFO", "language", "\xBC\xF2\xCC\xE5\xD6\xD0\xCE\xC4(CHINA)"},
        // tabs dropped; "=" inside the value kept; first key wins
        {"TCorvaneMainForm", "Memos1.Lines", "S_A=x|S_B=y"},
        {"TCorvaneMainForm", "CorvaneMainForm.Caption", "Corvane"},  // single quotes
        {"TCorvaneMainForm", "Hidden", std::nullopt},                // comment
        {"TCorvaneMainForm", "no equals sign here", std::nullopt},
        {"TCorvaneMainForm", "", std::nullopt},
        {"TCorvaneMainForm", "Empty", ""},
        {"TCorvaneMainForm", "Quoted", ""},
        {"TCorvaneMainForm", "Lone", "\""},
        {"TCorvaneMainForm", "Mixed", "\"abc'"},     // quotes that do not pair stay
        {"TCorvaneMainForm", "Only", std::nullopt},  // later duplicate section is not read
        {"Spaced Name", "K", "v"},
        {"Missing", "k", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(file.value(c.section, c.key), c.expected);
    }
    EXPECT_EQ(file.valueOr("FileInfo", "Nope", "None"), "None");
    // The stored value has 15 bytes, the 8 escaped bytes plus "(CHINA)", so the bytes are returned
    // without any conversion.
    EXPECT_EQ(file.valueOr("FileInfo", "Language", "None").size(), 15u);
    EXPECT_TRUE(file.hasSection("spaced name"));
    // A section must match its whole trimmed name; "Spaced" is not matched as a prefix.
    EXPECT_FALSE(file.hasSection("Spaced"));

    // sections lists each name once, in its first spelling, so the later "[tcorvanemainform]" adds
    // nothing.
    EXPECT_EQ(file.sections(), (Lines{"FileInfo", "TCorvaneMainForm", "Spaced Name"}));
    EXPECT_EQ(file.keys("tcorvanemainform"), (Lines{"Memos1.Lines", "CorvaneMainForm.Caption",
                                                    "Empty", "Quoted", "Lone", "Mixed"}));
    // Unlike keys, sectionLines keeps the duplicate key line, rebuilt as key=value with blanks and
    // quotes removed; comments, lines without "=" and the empty-key line are left out.
    EXPECT_EQ(
        file.sectionLines("TCorvaneMainForm"),
        (Lines{"Memos1.Lines=S_A=x|S_B=y", "CorvaneMainForm.Caption=Corvane",
               "memos1.lines=second copy loses", "Empty=", "Quoted=", "Lone=\"", "Mixed=\"abc'"}));
    EXPECT_TRUE(file.keys("Missing").empty());
    EXPECT_TRUE(file.sectionLines("Missing").empty());
}

// In a hand-written file a ";" or "#" after a blank ends the value, except
// in passwords; files read by the Windows rules keep it as part of the value.
TEST(ProfileFileTest, TrailingCommentsEndValuesWhereAsked) {
    struct Case {
        const char* line;
        const char* dropped;  // the value with TrailingComments::kDropped
        const char* kept;     // the value by the Windows rules
    };
    // With kDropped, ";" or "#" ends a value only after a space or tab, so "a;b#c" stays whole; a
    // quoted value protects the marks inside it, and the password keys here, PASSWORD and pwd,
    // keep all their text.
    const Case cases[] = {
        {"K=POSTGRESQL          ; or MYSQL, SQLITE", "POSTGRESQL",
         "POSTGRESQL          ; or MYSQL, SQLITE"},
        {"K=MYSQL\t# the other mark", "MYSQL", "MYSQL\t# the other mark"},
        {"K=a;b#c", "a;b#c", "a;b#c"},
        {"K=\"a ; b\"  ; note", "a ; b", "\"a ; b\"  ; note"},
        {"K=\"a ; b\"", "a ; b", "a ; b"},
        {"K= ; only a comment", "", "; only a comment"},
        {"PASSWORD=pa ;ss # all of it", "pa ;ss # all of it", "pa ;ss # all of it"},
        {"pwd=x #y", "x #y", "x #y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string text = std::string("[S]\n") + c.line + "\n";
        // The key is the text before the first "=" of the line.
        const std::string key = std::string(c.line).substr(0, std::string(c.line).find('='));
        EXPECT_EQ(ProfileFile::Parse(text, TrailingComments::kDropped).value("S", key), c.dropped);
        EXPECT_EQ(ProfileFile::Parse(text).value("S", key), c.kept);
    }

    // A value that holds " ;" is written so that it reads back whole.
    ProfileFile file = ProfileFile::Parse("[S]\n", TrailingComments::kDropped);
    file.setValue("S", "PATH", "/srv/a ;b.db");
    file.setValue("S", "PASSWORD", "x ;y");
    // The serialized form is not checked here, only that reading it back with kDropped gives each
    // value whole, both for a plain key and for a password key.
    const ProfileFile back = ProfileFile::Parse(file.serialize(), TrailingComments::kDropped);
    EXPECT_EQ(back.value("S", "PATH"), "/srv/a ;b.db");
    EXPECT_EQ(back.value("S", "PASSWORD"), "x ;y");
}

TEST(ProfileFileTest, LongValuesAreNotCut) {
    const std::string big(100'000, 'v');
    // The last line has no line end and must still be read, and 100000 characters come back uncut.
    const ProfileFile file = ProfileFile::Parse("[S]\nK=" + big + "\nNext=1");  // no final LF
    EXPECT_EQ(file.value("S", "K"), big);
    EXPECT_EQ(file.value("S", "Next"), "1");
}

TEST(ProfileFileTest, EditsKeepOtherLinesInPlace) {
    ProfileFile file = ProfileFile::Parse(
        "; settings\r\n"
        "[SYSTEM]\r\n"
        "Lang = Taiwan.Prop   ; kept as typed\r\n"
        "Width=100\r\n"
        "\r\n"
        "[Other]\r\n"
        "A=1\r\n");
    file.setValue("system", "WIDTH", "640");   // in place, key keeps its spelling
    file.setValue("SYSTEM", "Height", "480");  // new key after the section's last entry
    file.setValue("New", "Key", "value");      // new section at the end
    // Blanks at either end would be trimmed on reading, so the expected text wraps the value in
    // double quotes.
    file.setValue("Other", "A", "  padded  ");
    // A value already in quotes gets one more pair, so reading strips only the outer pair and
    // gives "\"quoted\"" back.
    file.setValue("Other", "B", "\"quoted\"");
    // Each CR and LF becomes a space, so "\r\n" turns into two spaces and "[Injected]" cannot
    // start a line or a section.
    file.setValue("Other", "C", "line1\r\n[Injected]\nX=1");
    // Every line now ends in LF only; the untouched Lang line keeps its spacing and trailing
    // comment, and a blank line comes before the new section, though an empty file gets none.
    EXPECT_EQ(file.serialize(),
              "; settings\n"
              "[SYSTEM]\n"
              "Lang = Taiwan.Prop   ; kept as typed\n"
              "Width=640\n"
              "Height=480\n"
              "\n"
              "[Other]\n"
              "A=\"  padded  \"\n"
              "B=\"\"quoted\"\"\n"
              "C=line1  [Injected] X=1\n"
              "\n"
              "[New]\n"
              "Key=value\n");

    // What was written reads back as given.
    const ProfileFile again = ProfileFile::Parse(file.serialize());
    EXPECT_EQ(again.value("Other", "A"), "  padded  ");
    EXPECT_EQ(again.value("Other", "B"), "\"quoted\"");
    EXPECT_FALSE(again.hasSection("Injected"));
    EXPECT_EQ(again.value("SYSTEM", "Lang"), "Taiwan.Prop   ; kept as typed");

    // Removing a key drops its line; removing a missing section or key leaves the text unchanged.
    file.removeKey("SYSTEM", "lang");
    file.removeSection("other");
    file.removeSection("missing");
    file.removeKey("missing", "x");
    EXPECT_EQ(file.serialize(),
              "; settings\n"
              "[SYSTEM]\n"
              "Width=640\n"
              "Height=480\n"
              "\n"
              "[New]\n"
              "Key=value\n");
}

TEST(ProfileFileTest, RemovalHidesEveryCopy) {
    ProfileFile file = ProfileFile::Parse("[A]\nK=1\nK=2\n[B]\nX=1\n[a]\nK=3\n");
    // Both K lines in [A] are removed, not only the first.
    file.removeKey("A", "k");
    EXPECT_EQ(file.value("A", "K"), std::nullopt);
    // Removing the section also removes the later "[a]" copy and its lines, leaving only [B].
    file.removeSection("A");
    EXPECT_FALSE(file.hasSection("a"));
    EXPECT_EQ(file.serialize(), "[B]\nX=1\n");

    // Editing the first copy of a duplicated key is what reading then sees.
    ProfileFile dup = ProfileFile::Parse("[S]\nK=1\nK=2\n");
    // Only the first K, the one lookups read, is changed; the second line stays as it was.
    dup.setValue("S", "k", "9");
    EXPECT_EQ(dup.serialize(), "[S]\nK=9\nK=2\n");

    ProfileFile empty;
    empty.setValue("S", "K", "v");
    EXPECT_EQ(empty.serialize(), "[S]\nK=v\n");
    // An empty key is ignored, and the text stays as before.
    empty.setValue("S", "", "ignored");
    EXPECT_EQ(empty.serialize(), "[S]\nK=v\n");
}

TEST(ProfileFileTest, SerializeGivesTheTextBack) {
    const ProfileFile file = ProfileFile::Parse(kSample);
    std::string lf(kSample);
    // Erasing the CR of each CRLF gives the expected text, since serialize writes LF line ends but
    // keeps every other byte.
    for (auto pos = lf.find("\r\n"); pos != std::string::npos; pos = lf.find("\r\n")) {
        lf.erase(pos, 1);
    }
    EXPECT_EQ(file.serialize(), lf);  // byte order mark, comments and odd lines kept
}

TEST(ProfileFileTest, LoadAndSave) {
    TempDir dir;
    const std::string path = dir.file("Corvane.ini");

    // A missing file gives kNotFound with the path in the message, while a folder gives kIoError
    // with the system's "Is a directory" text.
    const Result<ProfileFile> missing = ProfileFile::Load(path);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);
    EXPECT_NE(missing.status().message().find(path), std::string::npos);

    const Result<ProfileFile> folder = ProfileFile::Load(dir.path().string());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.status().code(), StatusCode::kIoError);
    EXPECT_NE(folder.status().message().find("Is a directory"), std::string::npos)
        << folder.status().message();
    // LoadOrEmpty turns both failures into an empty file.
    EXPECT_TRUE(ProfileFile::LoadOrEmpty(dir.path().string()).sections().empty());
    EXPECT_TRUE(ProfileFile::LoadOrEmpty(path).sections().empty());

    WriteWholeFile(path, "[SYSTEM]\r\nLanguage=English\r\n");
    Result<ProfileFile> loaded = ProfileFile::Load(path);
    ASSERT_TRUE(loaded.ok());
    loaded->setValue("SYSTEM", "Language", "Default");
    ASSERT_TRUE(loaded->save(path).ok());
    EXPECT_EQ(ReadWholeFile(path), "[SYSTEM]\nLanguage=Default\n");
    // The saved file carries only owner read and write permission.
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A save into a folder that does not exist returns kIoError instead of creating the folder.
    const Status failed = loaded->save(dir.file("missing/Corvane.ini"));
    EXPECT_EQ(failed.code(), StatusCode::kIoError);
}

}  // namespace
}  // namespace corvane::util
