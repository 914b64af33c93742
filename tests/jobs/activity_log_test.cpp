/*
 * Checks ActivityLog, which keeps timestamped text entries in BackUpLog.Cds inside a data folder
 * as a .cds file. Each entry is added in place as a new block and footer. Times come from
 * FakeClock, and load takes the number of days entries are kept. The tests cover reloading in
 * another instance, writers that start together, clear, expiry, reading from a date and files with
 * other field layouts. They also cover failed writes, including a full disk simulated by
 * FullDiskOps, and torn or damaged files with their set-aside copies.
 */
#include "jobs/activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "dataset/cds_format.h"
#include "dataset/cds_reader.h"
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

// The kept entries' texts, oldest first.
std::vector<std::string> Texts(ActivityLog& log) {
    auto entries = log.entries();
    // On error the failure is recorded and an empty list is returned, so callers compare against
    // nothing rather than crash.
    EXPECT_TRUE(entries.ok()) << entries.status().message();
    std::vector<std::string> out;
    if (entries.ok()) {
        for (const LogEntry& e : *entries) out.push_back(e.text);
    }
    return out;
}

// A disk with room for `room` more bytes: a pwrite that would grow a file
// past that fails with ENOSPC after writing what fits, as a full disk does;
// bytes the file already has are rewritten in place.
class FullDiskOps : public util::FileOps {
public:
    explicit FullDiskOps(std::size_t room) : room_(room) {}
    // Clearing this lets every write through unchanged, so a later write finds room again.
    bool armed = true;
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
        struct stat st {};
        // If fstat fails, the size is unknown and the write is passed through.
        if (!armed || ::fstat(fd, &st) != 0) return util::FileOps::pwrite(fd, data, size, offset);
        const auto end = static_cast<std::size_t>(offset) + size;
        const auto have = static_cast<std::size_t>(st.st_size);
        // Only bytes past the current end use room. For a 100-byte file, 20 bytes at offset 90 end
        // at 110, so grow is 10.
        const std::size_t grow = end > have ? end - have : 0;
        if (grow <= room_) {
            room_ -= grow;
            return util::FileOps::pwrite(fd, data, size, offset);
        }
        // Continuing that example with room 4: fits is 20 - (10 - 4) = 14, so the write stops at
        // offset 104, exactly the room left.
        const std::size_t fits = size - (grow - room_);
        // With room at zero, any later growing write that starts at the end gets fits 0 and so
        // ENOSPC, as a real disk gives after a short write.
        room_ = 0;
        if (fits == 0) {
            errno = ENOSPC;
            return -1;
        }
        return util::FileOps::pwrite(fd, data, fits, offset);
    }

private:
    std::size_t room_;
};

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
    // The x-plus-é case shows the limit is 60 characters: 61 characters lose the last two-byte é
    // whole.
    const Case cases[] = {
        {Repeat("a", 60), Repeat("a", 60)},
        {Repeat("a", 61), Repeat("a", 60)},
        {Repeat("備", 61), Repeat("備", 60)},            // 3 bytes each
        {Repeat("😀", 61), Repeat("😀", 60)},              // 4 bytes each
        {"x" + Repeat("é", 60), "x" + Repeat("é", 59)},  // never inside a character
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::CutToCharacters(c.in, 60), c.want) << c.in;
    }
}

TEST(ActivityLog, EveryEntryIsKeptWholeAndLoadsInAnotherLog) {
    TempDir dir;
    FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(8, 30, 5, 250)));
    ActivityLog log(dir.path().string(), clock);
    const i18n::TMemos messages = i18n::MainFormMessages();
    const std::string reason =
        "shop: cannot connect: FATAL:  password authentication failed for user \"backup\" "
        "(server 10.0.0.7, port 5432)";

    // The count text is S_RecordCount with the number of kept entries in brackets.
    EXPECT_EQ(log.countText(messages), "資料數(0)");
    ASSERT_TRUE(log.write("sales 開始備份").ok());
    EXPECT_EQ(log.countText(messages), "資料數(1)");
    clock.advanceSeconds(90);
    // At 70 characters this is longer than 60, and it is read back whole below, so the log does
    // not cut what it stores.
    ASSERT_TRUE(log.write(Repeat("錯", 70)).ok());
    ASSERT_TRUE(log.write(reason).ok());
    EXPECT_EQ(log.countText(messages), "資料數(3)");

    ActivityLog again(dir.path().string(), clock);
    // The argument is the number of days entries are kept, as the expiry test shows.
    ASSERT_TRUE(again.load(30).ok());
    auto entries = again.entries();
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].text, "sales 開始備份");
    EXPECT_EQ((*entries)[1].text, Repeat("錯", 70));
    EXPECT_EQ((*entries)[2].text, reason);
    // Milliseconds are kept: 08:30:05.250 plus the 90 s advance gives 08:31:35.250 for the second
    // entry.
    EXPECT_EQ((*entries)[0].when.toString(), "2024-05-06 08:30:05.250000");
    EXPECT_EQ((*entries)[1].when.toString(), "2024-05-06 08:31:35.250000");
    // The file is a whole .cds file after every addition.
    auto verified = dataset::VerifyCdsFile(log.filePath());
    ASSERT_TRUE(verified.ok()) << verified.status().message();
    EXPECT_EQ(verified->rows, 3u);
}

TEST(ActivityLog, AnEntryIsAddedInPlaceWithoutRewritingTheFile) {
    TempDir dir;
    FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(9, 0)));
    ActivityLog log(dir.path().string(), clock);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(log.write("entry " + std::to_string(i)).ok());
    const std::string before = ReadWholeFile(log.filePath());
    struct stat st {};
    ASSERT_EQ(::stat(log.filePath().c_str(), &st), 0);

    ActivityLog next(dir.path().string(), clock);
    ASSERT_TRUE(next.load(30).ok());
    ASSERT_TRUE(next.write("one more").ok());
    struct stat after {};
    ASSERT_EQ(::stat(log.filePath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, st.st_ino);  // not a new file renamed over the old
    const std::string now = ReadWholeFile(log.filePath());
    // Everything before the old footer is unchanged, so the new block was written where the old
    // footer was, followed by a new footer.
    const std::size_t kept = before.size() - dataset::cds::kFooterSize;
    EXPECT_EQ(now.substr(0, kept), before.substr(0, kept));
    EXPECT_EQ(Texts(next).back(), "one more");
}

// Runs that start together on a data folder without a log each make it or
// add to it; none replaces what another made.
TEST(ActivityLog, RunsThatFindNoLogTogetherKeepEveryEntry) {
    constexpr int kRuns = 8;
    for (int round = 0; round < 10; ++round) {
        TempDir dir;
        std::atomic<int> ready{0};
        std::vector<std::thread> runs;
        for (int i = 0; i < kRuns; ++i) {
            // Each thread builds its log before any of them writes, and none calls load, so all of
            // them find no file.
            runs.emplace_back([&, i] {
                FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(9, 0)));
                ActivityLog log(dir.path().string(), clock);
                ++ready;
                while (ready < kRuns) std::this_thread::yield();
                EXPECT_TRUE(log.write("run " + std::to_string(i)).ok());
            });
        }
        for (std::thread& t : runs) t.join();
        FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(9, 0)));
        ActivityLog all(dir.path().string(), clock);
        ASSERT_TRUE(all.load(30).ok());
        std::vector<std::string> texts = Texts(all);
        // Write order across threads is not fixed, so the texts are sorted before comparing.
        std::sort(texts.begin(), texts.end());
        ASSERT_EQ(texts.size(), static_cast<std::size_t>(kRuns)) << "round " << round;
        for (int i = 0; i < kRuns; ++i) EXPECT_EQ(texts[i], "run " + std::to_string(i));
    }
}

TEST(ActivityLog, ClearLeavesTheFileUntilTheNextEntry) {
    TempDir dir;
    FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(9, 0)));
    ActivityLog log(dir.path().string(), clock);
    for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(log.write(m).ok());
    const std::string before = ReadWholeFile(log.filePath());

    // clear empties only what this instance holds, and the file keeps its three rows.
    log.clear();
    EXPECT_EQ(log.countText(i18n::MainFormMessages()), "資料數(0)");
    EXPECT_EQ(ReadWholeFile(log.filePath()), before);
    {
        ActivityLog nextStart(dir.path().string(), clock);
        ASSERT_TRUE(nextStart.load(30).ok());
        EXPECT_EQ(nextStart.count(), 3u);
    }

    // The first write after clear replaces the file, so a fresh load sees only "four".
    ASSERT_TRUE(log.write("four").ok());
    ActivityLog nextStart(dir.path().string(), clock);
    ASSERT_TRUE(nextStart.load(30).ok());
    EXPECT_EQ(Texts(nextStart), std::vector<std::string>{"four"});
}

TEST(ActivityLog, ExpiredEntriesAreHiddenAndLeaveTheFileOnceADayPast) {
    TempDir dir;
    const QDateTime now(QDate(2024, 3, 31), QTime(12, 0));
    FakeClock clock;
    ActivityLog log(dir.path().string(), clock);
    // Measured from `now`, these are 30 days 23 h 59 min, 30 days 1 s, exactly 30 days and 1 day
    // old. With 30 keep-days, the one exactly 30 days old is still shown and the one a second
    // older is hidden.
    for (const QDateTime& t : {now.addDays(-31).addSecs(60), now.addDays(-30).addSecs(-1),
                               now.addDays(-30), now.addDays(-1)}) {
        clock.set(t);
        ASSERT_TRUE(log.write(t.toString(Qt::ISODate).toStdString()).ok());
    }

    clock.set(now);
    ActivityLog loaded(dir.path().string(), clock);
    ASSERT_TRUE(loaded.load(30).ok());
    // The oldest entry is 23 h 59 min short of 31 days, so the file still holds all four rows.
    const std::vector<std::string> kept{"2024-03-01T12:00:00", "2024-03-30T12:00:00"};
    EXPECT_EQ(Texts(loaded), kept);
    // Not yet a day past the keep-days: the file is not rewritten for it.
    EXPECT_EQ(dataset::VerifyCdsFile(loaded.filePath())->rows, 4u);

    // Two minutes on, the oldest is a day past: the file keeps only what is
    // kept now (the entry of exactly 30 days ago has expired too).
    clock.set(now.addSecs(120));
    // Now the oldest entry is 31 days 1 min old and the 30-day one is 30 days 2 min old, so the
    // rewrite keeps only the entry from a day ago.
    ActivityLog dayLater(dir.path().string(), clock);
    ASSERT_TRUE(dayLater.load(30).ok());
    EXPECT_EQ(dataset::VerifyCdsFile(loaded.filePath())->rows, 1u);
    EXPECT_EQ(Texts(dayLater), std::vector<std::string>{"2024-03-30T12:00:00"});
    ASSERT_TRUE(dayLater.write("after").ok());
    EXPECT_EQ(Texts(dayLater).back(), "after");

    // A log loaded once (the daemon's) drops them as it writes, a day on.
    clock.set(now.addDays(40));
    // Forty days on, every earlier row is expired, including "after" written by the other
    // instance, so the file ends with the new row alone.
    ASSERT_TRUE(loaded.write("forty days on").ok());
    EXPECT_EQ(dataset::VerifyCdsFile(loaded.filePath())->rows, 1u);
    EXPECT_EQ(Texts(loaded), std::vector<std::string>{"forty days on"});
}

TEST(ActivityLog, ReadsFromADate) {
    TempDir dir;
    FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(9, 0)));
    ActivityLog log(dir.path().string(), clock);
    for (const char* m : {"a", "b", "c"}) {
        ASSERT_TRUE(log.write(m).ok());
        clock.advanceSeconds(3600);
    }
    std::vector<std::string> seen;
    // "b" was written at exactly 10:00 and is delivered, so the start time is inclusive.
    const auto since = ToDatasetDateTime(QDateTime(QDate(2024, 5, 6), QTime(10, 0)));
    ASSERT_TRUE(log.read(
                       [&seen](const LogEntry& e) {
                           seen.push_back(e.text);
                           return true;
                       },
                       since)
                    .ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
}

TEST(ActivityLog, LoadsOlderAndNewerFilesByFieldName) {
    struct Case {
        const char* name;
        dataset::FieldDefs fields;
    };
    // Fields are found by name: both files load whatever the field order or extra fields are. A
    // 60-character Msg in an old file does not cut a new 61-plus-character entry.
    const Case cases[] = {
        // What earlier versions wrote: Msg cut to 60 characters.
        {"text 60",
         {{"DateCr", dataset::FieldType::ftDateTime}, {"Msg", dataset::FieldType::ftString, 60}}},
        {"newer, other order",
         {{"Msg", dataset::FieldType::ftString, 200},
          {"Extra", dataset::FieldType::ftInteger},
          {"DateCr", dataset::FieldType::ftDateTime}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dataset::Dataset other(c.fields);
        other.append();
        ASSERT_TRUE(other.setValue("Msg", "from another build").ok());
        // DateCr is given as text and comes back as the same date and time.
        ASSERT_TRUE(other.setValue("DateCr", "2024-05-06 08:00:00").ok());
        ASSERT_TRUE(other.post().ok());
        ASSERT_TRUE(dataset::SaveDatasetFile(other, dir.file("BackUpLog.Cds"), "BackUpLog").ok());

        FakeClock clock(QDateTime(QDate(2024, 5, 7), QTime(0, 0)));
        ActivityLog log(dir.path().string(), clock);
        ASSERT_TRUE(log.load(30).ok());
        ASSERT_TRUE(log.write(Repeat("x", 61) + " whole").ok());
        auto entries = log.entries();
        ASSERT_TRUE(entries.ok());
        ASSERT_EQ(entries->size(), 2u);
        EXPECT_EQ((*entries)[0].text, "from another build");
        EXPECT_EQ((*entries)[0].when.toString(), "2024-05-06 08:00:00");
        EXPECT_EQ((*entries)[1].text, Repeat("x", 61) + " whole");
    }
}

TEST(ActivityLog, FailedWriteIsReturnedAndTheEntryAddedWithTheNext) {
    TempDir dir;
    const std::string folder = dir.file("not-yet");
    FakeClock clock;
    ActivityLog log(folder, clock);
    std::vector<std::string> reported;
    log.onWriteFailed = [&reported](const Status& s) { reported.push_back(s.message()); };
    // The folder does not exist yet, so the write fails. The returned status names the log file,
    // and onWriteFailed runs once.
    Status s = log.write("first");
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("BackUpLog.Cds"), std::string::npos) << s.message();
    EXPECT_EQ(reported.size(), 1u);

    std::filesystem::create_directory(folder);
    // The failed entry was held and goes to disk with this one, oldest first.
    ASSERT_TRUE(log.write("second").ok());
    ActivityLog loaded(folder, clock);
    ASSERT_TRUE(loaded.load(30).ok());
    EXPECT_EQ(Texts(loaded), (std::vector<std::string>{"first", "second"}));
}

TEST(ActivityLog, AFullDiskDuringAnAdditionLeavesTheLogWhole) {
    // No room at all, and room for part of the new block.
    for (std::size_t after : {std::size_t{0}, std::size_t{30}}) {
        SCOPED_TRACE(after);
        TempDir dir;
        FakeClock clock;
        ActivityLog setup(dir.path().string(), clock);
        ASSERT_TRUE(setup.write("before").ok());
        const std::string before = ReadWholeFile(setup.filePath());

        FullDiskOps ops(after);
        ActivityLog log(dir.path().string(), clock, ops);
        ASSERT_TRUE(log.load(30).ok());
        Status s = log.write("lost for now");
        EXPECT_FALSE(s.ok());
        EXPECT_NE(s.message().find("No space left on device"), std::string::npos) << s.message();
        EXPECT_EQ(ReadWholeFile(setup.filePath()), before);

        ops.armed = false;
        // With room again, the entry that failed is written together with this one.
        ASSERT_TRUE(log.write("room again").ok());
        EXPECT_EQ(Texts(log), (std::vector<std::string>{"before", "lost for now", "room again"}));
    }
}

// A log of three additions and the offset where the last one begins.
struct ThreeEntries {
    std::string whole;
    std::size_t lastBlock = 0;
};
ThreeEntries WriteThree(ActivityLog& log) {
    ThreeEntries t;
    for (int i = 0; i < 3; ++i) {
        // Because additions overwrite the old footer, the file size minus the footer before the
        // third write is where the third block starts.
        if (i == 2) t.lastBlock = ReadWholeFile(log.filePath()).size() - dataset::cds::kFooterSize;
        EXPECT_TRUE(log.write("entry " + std::to_string(i)).ok());
    }
    t.whole = ReadWholeFile(log.filePath());
    return t;
}

TEST(ActivityLog, ATornLastAdditionIsDroppedAndTheRestKept) {
    TempDir dir;
    FakeClock clock;
    ActivityLog log(dir.path().string(), clock);
    const ThreeEntries t = WriteThree(log);
    // The cut 5 bytes into the third block drops that entry. The cuts 10 and 44 bytes from the end
    // still load all three entries.
    for (std::size_t cut : {t.lastBlock + 5, t.whole.size() - 10, t.whole.size() - 44}) {
        SCOPED_TRACE(cut);
        WriteWholeFile(log.filePath(), t.whole.substr(0, cut));
        ActivityLog loaded(dir.path().string(), clock);
        ASSERT_TRUE(loaded.load(30).ok());
        const std::vector<std::string> want =
            cut < t.whole.size() - 44 ? std::vector<std::string>{"entry 0", "entry 1"}
                                      : std::vector<std::string>{"entry 0", "entry 1", "entry 2"};
        EXPECT_EQ(Texts(loaded), want);
        // A torn end is dropped without setting aside a damaged copy.
        EXPECT_FALSE(std::filesystem::exists(dir.file("BackUpLog.Cds.damaged")));
        ASSERT_TRUE(loaded.write("next").ok());
        EXPECT_EQ(Texts(loaded).back(), "next");
        // The next write leaves a file that verifies whole again.
        EXPECT_TRUE(dataset::VerifyCdsFile(log.filePath()).ok());
    }
}

TEST(ActivityLog, ADamagedLogKeepsItsEntriesBeforeTheDamageAndEveryDamagedCopy) {
    TempDir dir;
    FakeClock clock;
    ActivityLog log(dir.path().string(), clock);
    const ThreeEntries t = WriteThree(log);
    // A byte of the last entry's text changed: its block's checksum fails.
    std::string damaged = t.whole;
    // XOR with 0x20 changes one bit of that byte and keeps the file length, so only the block
    // checksum can show the damage.
    damaged[t.lastBlock + dataset::cds::kBlockHeaderSize + 16] ^= 0x20;

    const std::string aside = dir.file("BackUpLog.Cds.damaged");
    // Each load of the same damaged bytes sets aside a new copy, first ".damaged" and then
    // ".damaged.1", and the status names the copy just made.
    for (const std::string& copy : {aside, aside + ".1"}) {
        WriteWholeFile(log.filePath(), damaged);
        ActivityLog loaded(dir.path().string(), clock);
        ASSERT_TRUE(loaded.load(30).ok());  // the ends read whole: found when read
        std::vector<std::string> shown;
        Status s = loaded.read([&shown](const LogEntry& e) {
            shown.push_back(e.text);
            return true;
        });
        // read delivers the entries before the bad block and then reports kCorruption.
        EXPECT_EQ(s.code(), StatusCode::kCorruption) << s.message();
        EXPECT_NE(s.message().find(copy), std::string::npos) << s.message();
        EXPECT_EQ(shown, (std::vector<std::string>{"entry 0", "entry 1"}));
        EXPECT_EQ(ReadWholeFile(copy), damaged);
        // After the failed read the instance holds only the two entries before the damage.
        EXPECT_EQ(Texts(loaded), (std::vector<std::string>{"entry 0", "entry 1"}));
    }
    EXPECT_EQ(ReadWholeFile(aside), damaged);  // the first copy was not overwritten

    // A damaged footer is found on load.
    std::string footer = t.whole;
    // This flips one bit in the footer, so the damage is found on load rather than on read.
    footer[footer.size() - 20] ^= 0x01;
    WriteWholeFile(log.filePath(), footer);
    ActivityLog loaded(dir.path().string(), clock);
    Status s = loaded.load(30);
    EXPECT_EQ(s.code(), StatusCode::kCorruption);
    // ".damaged" and ".damaged.1" already exist, so this copy is numbered ".2".
    EXPECT_NE(s.message().find(aside + ".2"), std::string::npos) << s.message();
    // Every block is intact, so all three entries are still available even though load failed.
    EXPECT_EQ(Texts(loaded), (std::vector<std::string>{"entry 0", "entry 1", "entry 2"}));
}

}  // namespace
}  // namespace corvane::jobs
