/*
 * Tests SecretBox, which seals and opens secret text with a key kept in its own file. A box comes
 * from SecretBox::Open (key under XDG_CONFIG_HOME) or SecretBox::OpenKeyFile (a given path); a
 * missing key file is created on first open and reused by later opens, and seal/open need an
 * opened box. The tests cover the created file's size and permissions, round trips, concurrent
 * first opens, key files that are refused, and damaged values, which must fail with kCorruption
 * and never echo the secret.
 */
#include "jobs/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "test_support.h"

namespace corvane::jobs {
namespace {

using corvane::testing::ReadWholeFile;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Masks with 07777 so setuid, setgid and sticky bits count too and modes compare exactly; a failed
// stat is reported and leaves st zeroed, so the result is 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(SecretBox, FirstUseMakesAPrivateKeyThatLaterOpensReuse) {
    TempDir dir;
    // Points the config home at the temporary folder so the default key path, and the folders Open
    // creates, land inside it.
    const ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    ASSERT_EQ(SecretKeyPath(), dir.file("Corvane/secret.key"));

    Result<SecretBox> first = SecretBox::Open();
    ASSERT_TRUE(first.ok()) << first.status().message();
    // The first Open creates both the folder (0700) and the key file (0600).
    EXPECT_EQ(ModeOf(dir.file("Corvane")), 0700u);
    EXPECT_EQ(ModeOf(SecretKeyPath()), 0600u);
    EXPECT_EQ(std::filesystem::file_size(SecretKeyPath()), 32u);

    const std::string sealed = first->seal("pa:ss wörd");
    EXPECT_TRUE(IsSealed(sealed));
    EXPECT_EQ(sealed.find("pa:ss"), std::string::npos);
    // size() counts bytes, so the bound is checked against the byte length of the UTF-8 text, not
    // its character count.
    EXPECT_LE(sealed.size(), SealedLength(std::string("pa:ss wörd").size()));
    EXPECT_NE(first->seal("pa:ss wörd"), sealed) << "every seal takes a fresh nonce";
    // Empty text seals to empty, and opening empty gives empty, so an unset value passes through
    // unchanged.
    EXPECT_EQ(first->seal(""), "");

    // A second Open must read the key the first one wrote: only then can it open the first box's
    // sealed text.
    Result<SecretBox> second = SecretBox::Open();
    ASSERT_TRUE(second.ok()) << second.status().message();
    Result<std::string> clear = second->open(sealed);
    ASSERT_TRUE(clear.ok()) << clear.status().message();
    EXPECT_EQ(*clear, "pa:ss wörd");
    Result<std::string> empty = second->open("");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
}

// Eight threads race to create one key at a path whose folders do not exist yet; a later opener
// must open every thread's value, which holds only if all of them ended with the same key.
TEST(SecretBox, ProcessesStartingTogetherShareOneKey) {
    TempDir dir;
    const std::string path = dir.file("cfg/Corvane/secret.key");
    constexpr int kOpeners = 8;
    std::vector<std::string> sealed(kOpeners);
    std::vector<std::string> errors(kOpeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
        // Each thread writes only its own slot of sealed and errors, so the vectors need no lock.
        threads.emplace_back([&, i] {
            Result<SecretBox> box = SecretBox::OpenKeyFile(path);
            if (!box.ok()) {
                errors[i] = box.status().message();
                return;
            }
            sealed[i] = box->seal("same");
        });
    }
    for (std::thread& t : threads) t.join();
    Result<SecretBox> box = SecretBox::OpenKeyFile(path);
    ASSERT_TRUE(box.ok()) << box.status().message();
    for (int i = 0; i < kOpeners; ++i) {
        ASSERT_EQ(errors[i], "");
        Result<std::string> clear = box->open(sealed[i]);
        ASSERT_TRUE(clear.ok()) << "opener " << i << ": " << clear.status().message();
        EXPECT_EQ(*clear, "same");
    }
    // No temporary files are left behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("cfg/Corvane"))) {
        (void)e;
        ++files;
    }
    // Exactly one entry, the key file itself.
    EXPECT_EQ(files, 1);
}

TEST(SecretBox, RefusesAnUnsafeOrDamagedKeyFile) {
    TempDir dir;
    const std::string path = dir.file("secret.key");
    // Creates a valid key whose bytes the cases below reuse, so each case differs from a good file
    // in one way only.
    ASSERT_TRUE(SecretBox::OpenKeyFile(path).ok());
    const std::string key = ReadWholeFile(path);

    struct Case {
        const char* what;
        mode_t mode;
        std::string bytes;
        const char* expected;  // part of the message
    };
    // The mode cases keep a correct 32-byte key, so only the permissions can cause the refusal;
    // the size cases keep 0600. E.g. 31 bytes must be reported as "31 bytes", 33 as "instead of
    // 32".
    const Case cases[] = {
        {"group may read", 0640, key, "chmod 600"},
        {"others may read", 0604, key, "chmod 600"},
        {"group may write", 0620, key, "chmod 600"},
        {"too short", 0600, key.substr(0, 31), "31 bytes"},
        {"too long", 0600, key + "x", "instead of 32"},
        {"empty", 0600, "", "0 bytes"},
    };
    for (const Case& c : cases) {
        WriteWholeFile(path, c.bytes);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        Result<SecretBox> box = SecretBox::OpenKeyFile(path);
        ASSERT_FALSE(box.ok()) << c.what;
        EXPECT_NE(box.status().message().find(path), std::string::npos) << c.what;
        EXPECT_NE(box.status().message().find(c.expected), std::string::npos)
            << c.what << ": " << box.status().message();
    }

    // A link could point at a file someone else controls.
    const std::string real = dir.file("real.key");
    WriteWholeFile(real, key);
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    std::filesystem::remove(path);
    // The link's target is a valid 0600 key, yet opening through the link must still fail.
    std::filesystem::create_symlink(real, path);
    Result<SecretBox> linked = SecretBox::OpenKeyFile(path);
    ASSERT_FALSE(linked.ok());
    EXPECT_NE(linked.status().message().find("symbolic link"), std::string::npos);
}

TEST(SecretBox, ADamagedValueIsAnErrorNeverGarbage) {
    TempDir dir;
    Result<SecretBox> box = SecretBox::OpenKeyFile(dir.file("a.key"));
    Result<SecretBox> other = SecretBox::OpenKeyFile(dir.file("b.key"));
    ASSERT_TRUE(box.ok() && other.ok());
    const std::string secret = "hunter2-secret";
    const std::string sealed = box->seal(secret);

    std::string flipped = sealed;
    // Writes 'B' over an 'A' and 'A' over anything else, so the middle character always changes.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    const std::string damaged[] = {
        flipped,
        sealed.substr(0, sealed.size() - 4),
        std::string(kSealedPrefix) + "not base64!",
        std::string(kSealedPrefix) + "AAAA",  // shorter than nonce + MAC
        "hunter2-secret",                     // not sealed at all
    };
    for (const std::string& value : damaged) {
        Result<std::string> clear = box->open(value);
        ASSERT_FALSE(clear.ok()) << value;
        EXPECT_EQ(clear.status().code(), StatusCode::kCorruption);
        EXPECT_EQ(clear.status().message().find(secret), std::string::npos);
    }
    // A value sealed under one key and opened with another must be told apart from damage by its
    // message.
    Result<std::string> wrongKey = other->open(sealed);
    ASSERT_FALSE(wrongKey.ok());
    EXPECT_NE(wrongKey.status().message().find("another key"), std::string::npos);
}

}  // namespace
}  // namespace corvane::jobs
