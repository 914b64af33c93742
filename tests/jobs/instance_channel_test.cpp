/*
 * Tests the single-instance channel. SecondStartMessages turns a second start's first argument
 * into the messages it sends. InstanceServer::Become claims a name and gives back null when a live
 * server already holds it. The second test chains these: messages from SendToRunningInstance reach
 * the first server's setOnMessage callback only while Qt events are being processed, and resetting
 * that server frees the name for a later Become.
 */
#include "jobs/instance_channel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "test_support.h"

namespace corvane::jobs {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// Each accepted argument maps to a fixed message list. "/X" and "/x" give the same two messages,
// so that letter's case does not matter, while any other text, "00" included, sends nothing.
TEST(InstanceChannel, EachFirstArgumentSendsItsCommands) {
    using M = InstanceMessage;
    struct Case {
        std::optional<std::string> argument;
        std::vector<M> sent;
    };
    const Case cases[] = {
        {std::nullopt, {{1027, 0, {}}}},
        {"0", {{1027, 1, {}}}},
        {"/X", {{1027, 2, {}}, {1028, 2, {}}}},
        {"/x", {{1027, 2, {}}, {1028, 2, {}}}},
        {"/Y", {}},
        {"00", {}},
        {"shop", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SecondStartMessages(c.argument), c.sent) << c.argument.value_or("(none)");
    }
}

// The first start of a name is the instance; a second start of that name
// reaches it with its commands; another name is an instance of its own.
TEST(InstanceChannel, OneInstanceANameAndTheSecondStartReachesIt) {
    TempDir dir;
    // XDG_RUNTIME_DIR points at a fresh temp folder, so the name claimed here cannot meet a copy
    // already running on the machine.
    const ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
    auto first = InstanceServer::Become("Corvane");
    ASSERT_TRUE(first.ok()) << first.status().message();
    ASSERT_NE(*first, nullptr);
    std::vector<InstanceMessage> heard;
    (*first)->setOnMessage([&heard](const InstanceMessage& m) { heard.push_back(m); });

    auto second = InstanceServer::Become("Corvane");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, nullptr) << "two instances of one name";
    auto copy = InstanceServer::Become("Corvane copy");
    ASSERT_TRUE(copy.ok());
    EXPECT_NE(*copy, nullptr) << "a copy under another name is its own instance";

    ASSERT_TRUE(SendToRunningInstance("Corvane", SecondStartMessages("/x")).ok());
    ASSERT_TRUE(SendToRunningInstance("Corvane", {{0, 0, "CLOSE"}}).ok());
    QElapsedTimer waited;
    waited.start();
    // Delivery is asynchronous: the loop pumps Qt events in 50 ms slices until three messages
    // arrive or 5 seconds pass, so a stalled channel fails the comparison below instead of
    // hanging.
    while (heard.size() < 3 && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const std::vector<InstanceMessage> expected = {{1027, 2, {}}, {1028, 2, {}}, {0, 0, "CLOSE"}};
    EXPECT_EQ(heard, expected);

    // Gone, it leaves the name free; a second start then finds nobody.
    first->reset();
    // With no server holding the name, sending still reports ok, so a second start with nobody
    // listening is not an error.
    EXPECT_TRUE(SendToRunningInstance("Corvane", SecondStartMessages(std::nullopt)).ok());
    auto again = InstanceServer::Become("Corvane");
    ASSERT_TRUE(again.ok());
    EXPECT_NE(*again, nullptr);
}

}  // namespace
}  // namespace corvane::jobs
