/*
 * Checks how a retention choice becomes a day count and an expiry date, and how DeleteExpiredSets
 * picks which set folders under a backup folder to remove. The DeleteExpired fixture builds set
 * folders in a temporary backup folder. Each folder holds a data file and usually a description
 * file carrying the alias, job type, date and void date. The fixture then runs the deletion
 * against a fake clock and collects each logged line. The cases pin down which folders count as
 * expired sets of one alias and job type, that the newest complete set of a job stays, and that a
 * locked set, a missing folder or a bad alias deletes nothing.
 */
#include "engine/retention.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../jobs/fake_clock.h"
#include "engine/backup_set.h"
#include "i18n/message_defaults.h"
#include "jobs/job_lists.h"
#include "test_support.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeClock;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

constexpr std::string_view kDaily = "每日備份";
constexpr std::string_view kWeekly = "每週備份";

TEST(Retention, DaysOfEveryChoice) {
    // One day count per retention choice, in jobs::kRetention order; the list's last choice has no
    // count and is checked on its own below.
    const int want[] = {1, 3, 5, 7, 10, 20, 30, 60, 90, 180, 365, 730, 1095};
    // The choice list must have exactly one entry more than want, the no-expiry choice, so a
    // choice added to the list without a count here stops the build.
    static_assert(std::size(want) + 1 == jobs::kRetention.size());
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(RetentionDays(jobs::kRetention[i]), want[i]) << jobs::kRetention[i];
    }
    EXPECT_EQ(RetentionDays("永久"), std::nullopt);
    EXPECT_EQ(jobs::kRetention.back(), "永久");

    struct Case {
        std::string text;
        std::optional<int> want;
    };
    // Text with no positive whole count gives nullopt. A fraction is cut down before the unit
    // applies, so 1.9 days gives 1 and 1.5 years gives 1 × 365 = 365. By default the English "2
    // years" is not read as years, so it stays 2 days.
    const Case cases[] = {
        {"", std::nullopt}, {"0天", std::nullopt}, {"-5天", std::nullopt}, {"1-2天", std::nullopt},
        {"1.9天", 1},       {"1.5年", 365},        {"2 years", 2},         {"10 days", 10},
    };
    for (const Case& c : cases) EXPECT_EQ(RetentionDays(c.text), c.want) << c.text;
    // A translated list brings its own year unit.
    EXPECT_EQ(RetentionDays("2 years", "year"), 730);
}

TEST(Retention, ExpiryDateIsTheDateOfWritingPlusTheDays) {
    // Only the date of writing counts, not the time: 23:59 on 2024-03-07 plus 1 day is 2024-03-08,
    // and plus 180 days is 2024-09-03.
    const QDateTime lateEvening(QDate(2024, 3, 7), QTime(23, 59));
    EXPECT_EQ(ExpiryDate(lateEvening, "180天"), QDate(2024, 9, 3));
    EXPECT_EQ(ExpiryDate(lateEvening, "1天"), QDate(2024, 3, 8));
    // From the leap day, 3 years is 1095 days, which ends on 2027-02-28.
    EXPECT_EQ(ExpiryDate(QDateTime(QDate(2024, 2, 29), QTime(8, 0)), "3年"), QDate(2027, 2, 28));
    // Both the no-expiry choice and a year count too large to add give the NeverExpires() date
    // instead of an error.
    EXPECT_EQ(ExpiryDate(lateEvening, "永久"), NeverExpires());
    EXPECT_EQ(ExpiryDate(lateEvening, "99999999999999年"), NeverExpires());
}

class DeleteExpired : public ::testing::Test {
protected:
    // A set folder under the backup folder with a data file and, unless
    // types is nullopt, the description file of alias.
    std::string makeSet(const std::string& name, const std::string& alias,
                        std::optional<std::string_view> types, QDate date, QDate voidDate) {
        const std::string folder = tmp_.file(name);
        fs::create_directories(folder);
        WriteWholeFile(folder + "/Orders.cds", "rows");
        if (types) {
            SetDescription d;
            d.date = date;
            d.voidDate = voidDate;
            d.types = std::string(*types);
            // One data file was written above, so the description counts one file.
            d.files = 1;
            EXPECT_TRUE(WriteSetDescription(folder, alias, d).ok());
        }
        return folder;
    }

    // Deletes over the whole temporary folder for one alias and job type and appends every logged
    // line to log_.
    ExpiredSetsOutcome run(std::string_view alias = "SALES", std::string_view type = kDaily) {
        return DeleteExpiredSets(tmp_.path().string(), alias, type, clock_, messages_,
                                 [this](const std::string& line) { log_.push_back(line); });
    }

    TempDir tmp_;
    // Today is 2024-03-10 unless a test moves the clock; a set whose void date falls before that
    // day is expired.
    FakeClock clock_{QDateTime(QDate(2024, 3, 10), QTime(12, 0))};
    i18n::TMemos messages_ = i18n::MainFormMessages();
    std::vector<std::string> log_;
};

TEST_F(DeleteExpired, RemovesExactlyTheExpiredSetsOfThisAliasAndJobType) {
    const QDate day(2024, 1, 1);
    const QDate past(2024, 3, 9);
    // Void dates 2024-03-09 and 2024-03-01 both lie before today, so these two SALES daily sets
    // are expired.
    const std::string expired1 = makeSet("SALES_240101_0100", "SALES", kDaily, day, past);
    const std::string expired2 =
        makeSet("SALES_240201_0100", "SALES", kDaily, QDate(2024, 2, 1), QDate(2024, 3, 1));
    // The description names the alias in lower case, yet the set is deleted, so the alias match
    // ignores case.
    const std::string caseVariant = makeSet("SALES_240102_0100", "sales", kDaily, day, past);

    // Each kept folder fails exactly one condition. The cases are: a void date equal to today,
    // which is not yet expired; a later void date; no void date at all; another job type; a type
    // with a trailing space; another alias; no description; a hidden folder name; and an invalid
    // void date.
    const std::vector<std::string> kept = {
        makeSet("SALES_240301_0100", "SALES", kDaily, QDate(2024, 3, 1), QDate(2024, 3, 10)),
        makeSet("SALES_240305_0100", "SALES", kDaily, QDate(2024, 3, 5), QDate(2024, 9, 1)),
        makeSet("SALES_240306_0100", "SALES", kDaily, QDate(2024, 3, 6), NeverExpires()),
        makeSet("SALES_240103_0100", "SALES", kWeekly, day, past),
        makeSet("SALES_240104_0100", "SALES", "每日備份 ", day, past),
        makeSet("OTHER_240101_0100", "OTHER", kDaily, day, past),
        makeSet("SALES_240105_0100", "SALES", std::nullopt, day, past),  // still being written
        makeSet(".SALES_240106_0100", "SALES", kDaily, day, past),
        makeSet("SALES_240107_0100", "SALES", kDaily, day, QDate()),
    };
    // Another alias's description file beside ours: the folder is not ours alone.
    const std::string shared = makeSet("SALES_240108_0100", "SALES", kDaily, day, past);
    WriteWholeFile(shared + "/OTHER_Info.Ini", "[OTHER]\nTYPES=x\n");
    // A description file in another short date format reads as no date.
    const std::string foreign = tmp_.file("SALES_240109_0100");
    fs::create_directory(foreign);
    WriteWholeFile(foreign + "/SALES_Info.Ini", "[SALES]\nVOIDDATE=2024/1/31\nTYPES=每日備份\n");
    // A set written straight into the backup folder, and a link to a set elsewhere.
    SetDescription direct;
    direct.voidDate = past;
    direct.types = std::string(kDaily);
    ASSERT_TRUE(WriteSetDescription(tmp_.path().string(), "SALES", direct).ok());
    TempDir elsewhere;
    ASSERT_TRUE(WriteSetDescription(elsewhere.path().string(), "SALES", direct).ok());
    // The link's target holds an expired SALES description, yet neither the link nor its target is
    // removed.
    fs::create_directory_symlink(elsewhere.path(), tmp_.file("SALES_240110_0100"));

    const ExpiredSetsOutcome outcome = run();

    EXPECT_TRUE(outcome.errors.empty());
    // Deletions and their log lines come in the same ascending order, by folder name and by date,
    // which agree here.
    EXPECT_EQ(outcome.deleted, (std::vector<std::string>{expired1, caseVariant, expired2}));
    EXPECT_EQ(log_, (std::vector<std::string>{"刪除過期的備份 " + expired1,
                                              "刪除過期的備份 " + caseVariant,
                                              "刪除過期的備份 " + expired2}));
    for (const std::string& gone : outcome.deleted) EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const std::string& folder : kept)
        EXPECT_TRUE(fs::exists(folder + "/Orders.cds")) << folder;
    EXPECT_TRUE(fs::exists(shared + "/SALES_Info.Ini"));
    EXPECT_TRUE(fs::exists(foreign + "/SALES_Info.Ini"));
    EXPECT_TRUE(fs::exists(tmp_.file("SALES_Info.Ini")));
    EXPECT_TRUE(fs::exists(elsewhere.file("SALES_Info.Ini")));
}

// A set a restore or verify is reading (its folder's read lock) is not
// deleted from under it; a later run deletes it.
TEST_F(DeleteExpired, ASetBeingReadWaitsForALaterRun) {
    const std::string expired =
        makeSet("SALES_240101_0100", "SALES", kDaily, QDate(2024, 1, 1), QDate(2024, 3, 1));
    // A newer set that has not expired. With it present, the expired set is not the newest of the
    // job, so only the lock can hold it back.
    makeSet("SALES_240309_0100", "SALES", kDaily, QDate(2024, 3, 9), QDate(2024, 3, 16));
    {
        auto reading = LockSetFolder(expired, "SALES", SetAccess::kRead);
        ASSERT_TRUE(reading.ok()) << reading.status().message();
        const ExpiredSetsOutcome busy = run();
        EXPECT_TRUE(busy.deleted.empty());
        // The locked set becomes one error naming its folder; it is neither deleted nor logged.
        ASSERT_EQ(busy.errors.size(), 1u);
        EXPECT_NE(busy.errors[0].message().find(expired), std::string::npos);
        EXPECT_TRUE(log_.empty());
        EXPECT_TRUE(fs::exists(expired + "/SALES_Info.Ini"));
    }
    // The read lock ends with the block above, so the next run deletes the set.
    EXPECT_EQ(run().deleted, std::vector<std::string>{expired});
    EXPECT_FALSE(fs::exists(expired));
}

TEST_F(DeleteExpired, KeepsTheNewestCompleteSetOfTheJob) {
    // On 2024-06-01 every daily set below has a void date in the past.
    clock_.set(QDateTime(QDate(2024, 6, 1), QTime(9, 0)));
    const std::string oldest =
        makeSet("SALES_240101_0100", "SALES", kDaily, QDate(2024, 1, 1), QDate(2024, 1, 10));
    const std::string sameDayEarlier =
        makeSet("SALES_240111_0100", "SALES", kDaily, QDate(2024, 1, 11), QDate(2024, 1, 20));
    const std::string sameDayLater =
        makeSet("SALES_240111_2300", "SALES", kDaily, QDate(2024, 1, 11), QDate(2024, 1, 20));
    // The two same-day sets share a date, so the later one is made newer by its description file's
    // time as well as by its folder name.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(sameDayEarlier + "/SALES_Info.Ini", now - std::chrono::hours(2));
    fs::last_write_time(sameDayLater + "/SALES_Info.Ini", now - std::chrono::hours(1));
    // Newer folders that do not count: runs that failed, and another job's set.
    makeSet("SALES_240501_0100", "SALES", std::nullopt, {}, {});
    makeSet("SALES_240502_0100", "SALES", kWeekly, QDate(2024, 5, 2), QDate(2024, 5, 9));

    const ExpiredSetsOutcome outcome = run();
    // The oldest set and the earlier same-day set go. The later same-day set stays as the newest
    // complete daily set, although it has expired.
    EXPECT_EQ(outcome.deleted, (std::vector<std::string>{oldest, sameDayEarlier}));
    EXPECT_TRUE(fs::exists(sameDayLater + "/SALES_Info.Ini"));

    // The weekly job keeps its only set the same way.
    EXPECT_TRUE(run("SALES", kWeekly).deleted.empty());
    EXPECT_TRUE(fs::exists(tmp_.file("SALES_240502_0100/SALES_Info.Ini")));
}

TEST_F(DeleteExpired, NothingToDoOrUnusableInput) {
    // A backup folder that does not exist gives no deletions and no errors, and a null log
    // callback is accepted.
    const ExpiredSetsOutcome none =
        DeleteExpiredSets(tmp_.file("gone"), "SALES", kDaily, clock_, messages_, nullptr);
    EXPECT_TRUE(none.deleted.empty());
    EXPECT_TRUE(none.errors.empty());

    makeSet("a_240101_0100", "a", kDaily, QDate(2024, 1, 1), QDate(2024, 1, 2));
    makeSet("a_240102_0100", "a", kDaily, QDate(2024, 1, 2), QDate(2024, 1, 3));
    // Both "a" sets are expired, and the older one could go. Only the rejected alias, with its
    // path step, keeps them: one error names the alias and nothing is deleted.
    const ExpiredSetsOutcome bad = run("../a", kDaily);
    EXPECT_TRUE(bad.deleted.empty());
    ASSERT_EQ(bad.errors.size(), 1u);
    EXPECT_NE(bad.errors[0].message().find("../a"), std::string::npos);
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(fs::exists(tmp_.file("a_240101_0100/a_Info.Ini")));
}

}  // namespace
}  // namespace corvane::engine
