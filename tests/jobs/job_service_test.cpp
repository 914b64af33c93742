/*
 * Tests JobService, which loads the job table from a folder, owns a Scheduler and an activity log,
 * and reports through prompts and an alert program. The first test drives the scheduler with a
 * FakeClock across a gap no scan covered and checks that the missed jobs are logged by name. The
 * second loads a damaged table several times and checks that the alert program and the log each
 * record that damage once.
 */
#include "jobs/job_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_clock.h"
#include "i18n/message_defaults.h"
#include "test_support.h"

namespace corvane::jobs {
namespace {

using corvane::testing::FakeClock;
using corvane::testing::TempDir;

// Jobs that fell due while no scan ran reach the activity log by name.
TEST(JobService, JobsNoScanSawAreNamedInTheLog) {
    TempDir dir;
    // XDG_CONFIG_HOME goes into the temp dir, so the service's settings stay private to this test.
    const corvane::testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
    FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(8, 29, 0), Qt::UTC));
    HeadlessPrompts prompts;
    JobService service(dir.path().string(), clock, prompts, i18n::MainFormMessages());
    ASSERT_TRUE(service.load().ok());
    for (const char* alias : {"shop", "books"}) {
        service.table().newBackupJob();
        ASSERT_TRUE(service.table().setField("DBNAME", dataset::Value(std::string(alias))).ok());
        ASSERT_TRUE(service.table().setField("PATH", dataset::Value(dir.file("sets"))).ok());
        // A daily job (the default) at 08:30.
        ASSERT_TRUE(service.table().setField("HR", dataset::Value(std::string("08"))).ok());
        ASSERT_TRUE(service.table().setField("MN", dataset::Value(std::string("30"))).ok());
        ASSERT_TRUE(service.table().post().ok());
    }
    // The scan at 08:29 finds nothing due. The clock then jumps to 08:45:01, so the 08:30 jobs
    // fall in a stretch no scan looked at, 08:30 to 08:44 in the expected log line.
    service.scheduler().scanTick();  // 08:29
    for (int i = 0; i < Scheduler::kHoldOffSeconds; ++i) service.scheduler().holdOffTick();
    clock.set(QDateTime(QDate(2024, 5, 6), QTime(8, 45, 1), Qt::UTC));
    service.scheduler().scanTick();

    auto entries = service.log().entries();
    ASSERT_TRUE(entries.ok());
    ASSERT_FALSE(entries->empty());
    EXPECT_EQ(entries->back().text,
              "no scan looked at the jobs from 2024-05-06 08:30 to 08:44 (the machine was "
              "suspended, the clock moved on or the job editor was open); not run: shop (job 1, "
              "08:30), books (job 2, 08:30)");
    // Missed jobs are only named in the log, not queued to run late, so pending stays empty.
    EXPECT_TRUE(service.scheduler().pending().empty());
}

// A damaged job table never stops the backups silently: the first load that
// finds it writes it to the activity log and tells the alert program, once a
// damage however often it is loaded; the status says it too.
TEST(JobService, ADamagedJobTableReachesTheLogAndTheAlertProgramOnce) {
    TempDir dir;
    const corvane::testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
    FakeClock clock(QDateTime(QDate(2024, 5, 6), QTime(8, 29, 0), Qt::UTC));
    HeadlessPrompts prompts;
    const std::string alerts = dir.file("alerts");
    // The alert script appends "$CORVANE_KIND $CORVANE_RESULT" to a file, so each call leaves one
    // line the test can count. chmod 0700 makes the script executable.
    corvane::testing::WriteWholeFile(
        dir.file("alert.sh"),
        "#!/bin/sh\necho \"$CORVANE_KIND $CORVANE_RESULT\" >> '" + alerts + "'\n");
    ASSERT_EQ(::chmod(dir.file("alert.sh").c_str(), 0700), 0);
    corvane::testing::WriteWholeFile(dir.file("Corvane.ini"),
                                     "[SYSTEM]\nAlertProgram=" + dir.file("alert.sh") + "\n");
    corvane::testing::WriteWholeFile(dir.file("BackUpWork.Cds"), "not a job table at all");
    // Three separate services load the same damaged file. Each load fails and marks the table
    // damaged, yet the alert file must hold one line, so the once-per-damage memory outlives each
    // JobService.
    for (int load = 0; load < 3; ++load) {
        JobService service(dir.path().string(), clock, prompts, i18n::MainFormMessages());
        EXPECT_FALSE(service.load().ok());
        EXPECT_TRUE(service.table().damaged());
    }
    EXPECT_EQ(corvane::testing::ReadWholeFile(alerts), "job-table damaged\n");
    JobService service(dir.path().string(), clock, prompts, i18n::MainFormMessages());
    (void)service.load();
    auto entries = service.log().entries();
    ASSERT_TRUE(entries.ok());
    // Counts the log entries naming the damage; the fourth load must not add a second one.
    int logged = 0;
    for (const auto& e : *entries)
        logged += e.text.find("BackUpWork.Cds is damaged") != std::string::npos;
    EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace corvane::jobs
