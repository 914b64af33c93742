/*
 * Checks FolderLock::Acquire, which takes scheduler.lock in a data folder for a single holder and
 * frees it when the lock object is destroyed or its process dies. A call with no label acts as a
 * scheduler and is refused at once. A call with a label acts as a command and waits up to its
 * timeout while another command holds the folder, but not while a scheduler does. Refusal messages
 * give the holder's pid and, for a command, its label.
 */
#include "jobs/folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "test_support.h"

namespace corvane::jobs {
namespace {

using corvane::testing::TempDir;

std::string Folder(const TempDir& dir) {
    // Taking the lock with one spelling of the path and testing with the trailing-slash spelling
    // shows both reach the same lock; messages quote the path as passed.
    return dir.path().string() + "/";
}

TEST(FolderLock, SecondHolderIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    std::optional<FolderLock> first;
    {
        Result<FolderLock> taken = FolderLock::Acquire(dir.path().string());
        ASSERT_TRUE(taken.ok()) << taken.status().message();
        first.emplace(std::move(taken.value()));  // a moved lock still holds
    }

    Result<FolderLock> second = FolderLock::Acquire(Folder(dir));
    ASSERT_FALSE(second.ok());
    // The first holder is in this process, so its pid is ours.
    EXPECT_EQ(second.status().message(), "another Corvane scheduler (pid " +
                                             std::to_string(::getpid()) +
                                             ") is already working on " + Folder(dir));

    // Destroying the holder frees the folder at once.
    first.reset();
    EXPECT_TRUE(FolderLock::Acquire(Folder(dir)).ok());
}

// A command changing the jobs is waited for, a scheduler is not; either is
// named with what it does.
TEST(FolderLock, ACommandWaitsForAnotherCommandButNotForAScheduler) {
    TempDir dir;
    using namespace std::chrono_literals;
    const std::string pid = std::to_string(::getpid());
    {
        auto command = FolderLock::Acquire(Folder(dir), "corvane-cli job add");
        ASSERT_TRUE(command.ok());
        const auto start = std::chrono::steady_clock::now();
        auto refused = FolderLock::Acquire(Folder(dir), "corvane-cli job edit", 300ms);
        ASSERT_FALSE(refused.ok());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
        // A wait of 300 ms is reported as 1 s.
        EXPECT_EQ(refused.status().message(), "another Corvane program (pid " + pid +
                                                  ": corvane-cli job add) is working on " +
                                                  Folder(dir) + "; waited 1 s for it");
    }
    {
        auto scheduler = FolderLock::Acquire(Folder(dir));
        ASSERT_TRUE(scheduler.ok());
        const auto start = std::chrono::steady_clock::now();
        auto refused = FolderLock::Acquire(Folder(dir), "corvane-cli job add", 10s);
        ASSERT_FALSE(refused.ok());
        // With a scheduler holding the folder, the command returns well before its 10 s timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_NE(refused.status().message().find("another Corvane scheduler (pid " + pid + ")"),
                  std::string::npos)
            << refused.status().message();
    }
    // Freed while one waits: taken.
    std::optional<FolderLock> held;
    {
        Result<FolderLock> taken = FolderLock::Acquire(Folder(dir), "corvane-cli job add");
        ASSERT_TRUE(taken.ok());
        held.emplace(std::move(taken.value()));
    }
    // The holder is released 100 ms into the 5 s wait, so the waiting call must notice and take
    // the lock.
    std::thread release([&held] {
        std::this_thread::sleep_for(100ms);
        held.reset();
    });
    EXPECT_TRUE(FolderLock::Acquire(Folder(dir), "corvane-cli job remove", 5s).ok());
    release.join();
}

TEST(FolderLock, KilledHolderFreesTheFolderAtOnce) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes the lock, reports the result through the pipe, and then sleeps forever, so
    // only its death can free the lock.
    if (child == 0) {
        ::close(ready[0]);
        Result<FolderLock> lock = FolderLock::Acquire(Folder(dir));
        const char c = lock.ok() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        while (true) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');

    Result<FolderLock> refused = FolderLock::Acquire(Folder(dir));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("(pid " + std::to_string(child) + ")"),
              std::string::npos)
        << refused.status().message();

    // SIGKILL runs no destructors, yet the lock is free as soon as the child has been reaped.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    Result<FolderLock> taken = FolderLock::Acquire(Folder(dir));
    EXPECT_TRUE(taken.ok()) << taken.status().message();
}

TEST(FolderLock, MissingFolderNamesTheLockFile) {
    TempDir dir;
    // The folder does not exist, so Acquire fails with kIoError and names the lock file it tried,
    // "<folder>/scheduler.lock".
    Result<FolderLock> lock = FolderLock::Acquire(dir.file("gone"));
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.status().code(), StatusCode::kIoError);
    EXPECT_NE(lock.status().message().find(dir.file("gone") + "/scheduler.lock"), std::string::npos)
        << lock.status().message();
}

}  // namespace
}  // namespace corvane::jobs
