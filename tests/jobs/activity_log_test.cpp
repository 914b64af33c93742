#include "jobs/activity_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dataset/dataset_file.h"
#include "fake_clock.h"
#include "i18n/message_defaults.h"
#include "test_support.h"
#include "util/text.h"

namespace corvane::jobs {
namespace {

using corvane::testing::FakeClock;
using corvane::testing::ReadWholeFile;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

std::string Repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(CutToCharacters, CountsCharactersNotBytes) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {Repeat("a", 60), Repeat("a", 60)},
        {Repeat("a", 61), Repeat("a", 60)},
        {Repeat("備", 61), Repeat("備", 60)},            // 3 bytes each
        {Repeat("😀", 61), Repeat("😀", 60)},              // 4 bytes each
        {"x" + Repeat("é", 60), "x" + Repeat("é", 59)},  // never inside a character
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::CutToCharacters(c.in, ActivityLog::kMsgLength), c.want) << c.in;
    }
}

TEST(ActivityLog, EveryEntryIsSavedAndLoadsInAnotherLog) {
    TempDir dir;
    FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(8, 30, 5, 250)));
    ActivityLog log(dir.path().string(), clock);
    const i18n::TMemos messages = i18n::MainFormMessages();

    EXPECT_EQ(log.countText(messages), "資料數(0)");
    ASSERT_TRUE(log.write("sales 開始備份").ok());
    EXPECT_EQ(log.countText(messages), "資料數(1)");
    clock.advanceSeconds(90);
    ASSERT_TRUE(log.write(Repeat("錯", 70)).ok());
    EXPECT_EQ(log.countText(messages), "資料數(2)");

    ActivityLog again(dir.path().string(), clock);
    ASSERT_TRUE(again.load(30).ok());
    ASSERT_EQ(again.count(), 2u);
    EXPECT_EQ(again.messageAt(0), "sales 開始備份");
    EXPECT_EQ(again.messageAt(1), Repeat("錯", 60));
    EXPECT_EQ(again.dateAt(0).toString(), "2024-05-06 08:30:05.250000");
    EXPECT_EQ(again.dateAt(1).toString(), "2024-05-06 08:31:35.250000");
}

TEST(ActivityLog, ClearLeavesTheFileUntilTheNextEntry) {
    TempDir dir;
    FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(9, 0)));
    ActivityLog log(dir.path().string(), clock);
    for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(log.write(m).ok());
    const std::string before = ReadWholeFile(log.filePath());

    log.clear();
    EXPECT_EQ(log.countText(i18n::MainFormMessages()), "資料數(0)");
    EXPECT_EQ(ReadWholeFile(log.filePath()), before);
    {
        ActivityLog nextStart(dir.path().string(), clock);
        ASSERT_TRUE(nextStart.load(30).ok());
        EXPECT_EQ(nextStart.count(), 3u);
    }

    ASSERT_TRUE(log.write("four").ok());
    ActivityLog nextStart(dir.path().string(), clock);
    ASSERT_TRUE(nextStart.load(30).ok());
    ASSERT_EQ(nextStart.count(), 1u);
    EXPECT_EQ(nextStart.messageAt(0), "four");
}

TEST(ActivityLog, LoadDropsEntriesOlderThanTheKeepDays) {
    TempDir dir;
    const QDateTime now(QDate(2024, 3, 31), QTime(12, 0));
    FakeClock clock;
    ActivityLog log(dir.path().string(), clock);
    for (const QDateTime& t :
         {now.addDays(-40), now.addDays(-30).addSecs(-1), now.addDays(-30), now.addDays(-1)}) {
        clock.set(t);
        ASSERT_TRUE(log.write(t.toString(Qt::ISODate).toStdString()).ok());
    }

    clock.set(now);
    ActivityLog loaded(dir.path().string(), clock);
    ASSERT_TRUE(loaded.load(30).ok());
    ASSERT_EQ(loaded.count(), 2u);
    EXPECT_EQ(loaded.messageAt(0), "2024-03-01T12:00:00");
    EXPECT_EQ(loaded.messageAt(1), "2024-03-30T12:00:00");
}

TEST(ActivityLog, LoadsByFieldName) {
    TempDir dir;
    dataset::Dataset other({{"Msg", dataset::FieldType::ftString, 200},
                            {"Extra", dataset::FieldType::ftInteger},
                            {"DateCr", dataset::FieldType::ftDateTime}});
    other.append();
    ASSERT_TRUE(other.setValue("Msg", "from a newer build").ok());
    ASSERT_TRUE(other.setValue("Extra", 7).ok());
    ASSERT_TRUE(other.setValue("DateCr", "2024-05-06 08:00:00").ok());
    ASSERT_TRUE(other.post().ok());
    ASSERT_TRUE(dataset::SaveDatasetFile(other, dir.file("BackUpLog.Cds"), "BackUpLog").ok());

    FakeClock clock(QDateTime(QDate(2024, 5, 7), QTime(0, 0)));
    ActivityLog log(dir.path().string(), clock);
    ASSERT_TRUE(log.load(30).ok());
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.messageAt(0), "from a newer build");
    EXPECT_EQ(log.dateAt(0).toString(), "2024-05-06 08:00:00");
}

TEST(ActivityLog, FailedWriteIsReturnedAndTheEntryKept) {
    TempDir dir;
    const std::string folder = dir.file("not-yet");
    FakeClock clock;
    ActivityLog log(folder, clock);
    Status s = log.write("first");
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("BackUpLog.Cds"), std::string::npos) << s.message();
    EXPECT_EQ(log.count(), 1u);

    std::filesystem::create_directory(folder);
    ASSERT_TRUE(log.write("second").ok());
    ActivityLog loaded(folder, clock);
    ASSERT_TRUE(loaded.load(30).ok());
    EXPECT_EQ(loaded.count(), 2u);
}

TEST(ActivityLog, DamagedFileIsKeptAsideNotOverwritten) {
    TempDir dir;
    FakeClock clock;
    ActivityLog log(dir.path().string(), clock);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.write("entry " + std::to_string(i)).ok());
    const std::string whole = ReadWholeFile(log.filePath());
    WriteWholeFile(log.filePath(), whole.substr(0, whole.size() - 10));

    ActivityLog loaded(dir.path().string(), clock);
    Status s = loaded.load(30);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("BackUpLog.Cds.damaged"), std::string::npos) << s.message();
    ASSERT_TRUE(loaded.write("after the damage").ok());
    EXPECT_EQ(ReadWholeFile(dir.file("BackUpLog.Cds.damaged")), whole.substr(0, whole.size() - 10));
}

}  // namespace
}  // namespace corvane::jobs
