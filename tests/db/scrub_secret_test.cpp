#include <gtest/gtest.h>

#include "db/connection.h"

namespace corvane::db {
namespace {

constexpr const char* kLong = "Tr0ub4dor&3-x!y{z}=w;q:v'\"p@ss w0rd/40..";

// The password goes wherever it stands as one; words that only hold its
// letters keep them, so the text stays readable and the gaps give nothing away.
TEST(ScrubSecret, RemovesThePasswordWhereItStandsAsOneAndNowhereElse) {
    struct Case {
        const char* password;
        std::string message;
        std::string want;
    };
    const std::string longPw = kLong;
    const Case cases[] = {
        // Inside words: kept.
        {"p", "server closed the connection unexpectedly",
         "server closed the connection unexpectedly"},
        {"p", "relation \"app\".\"t\" does not exist", "relation \"app\".\"t\" does not exist"},
        {"app", "schema app_x has no table apps", "schema app_x has no table apps"},
        {"ectedly", "server closed the connection unexpectedly",
         "server closed the connection unexpectedly"},
        // Standing alone between blanks, quotes, "=", ":": removed.
        {"p", "login p failed", "login ******** failed"},
        {"app", "relation \"app\".\"t\" does not exist",
         "relation \"********\".\"t\" does not exist"},
        {"app", "password: app", "password: ********"},
        {"ectedly", "'ectedly' rejected", "'********' rejected"},
        // In connection strings and command lines.
        {"p", "DSN=x;UID=u;PWD=p;", "DSN=x;UID=u;PWD=********;"},
        {"p", "host=h password=p user=u", "host=h password=******** user=u"},
        {"app", "bcp t out f -Sdb -Uu -Papp -c", "bcp t out f -Sdb -Uu -P******** -c"},
        {"app", "PWD={app};", "PWD={********};"},
        // A long password with punctuation goes wherever it is.
        {kLong, "PWD={" + longPw + "};", "PWD={********};"},
        {kLong, "x" + longPw + "x", "x********x"},
        {kLong, "unexpectedly", "unexpectedly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.password) + " in " + c.message);
        EXPECT_EQ(ScrubSecret(c.message, c.password), c.want);
    }
}

TEST(ScrubSecret, NothingToScrubLeavesTheMessage) {
    EXPECT_EQ(ScrubSecret("p and p", ""), "p and p");
    EXPECT_EQ(ScrubSecret("", "p"), "");
}

}  // namespace
}  // namespace corvane::db
