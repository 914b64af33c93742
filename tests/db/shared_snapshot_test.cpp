// Connections that join a backup's snapshot (Dialect::shareSnapshot) read
// the rows the first reader reads, whatever is committed meanwhile.

#include <gtest/gtest.h>

#include "db/dialect.h"
#include "db/text_rows.h"
#include "db_test_support.h"

namespace corvane::db {
namespace {

using corvane::testing::TestEngine;

class SharedSnapshotTest : public ::testing::TestWithParam<TestEngine> {
protected:
    void SetUp() override {
        params_ = corvane::testing::ServerTestParams(GetParam());
        if (!params_) GTEST_SKIP() << corvane::testing::NoTestServer(GetParam());
        admin_ = open();
        ASSERT_TRUE(admin_);
        table_ = corvane::testing::UniqueTableName("snap");
        exec("CREATE TABLE " + table_ + " (id INT PRIMARY KEY)");
        exec("INSERT INTO " + table_ + " VALUES (1), (2)");
    }
    void TearDown() override {
        if (admin_) (void)admin_->execute("DROP TABLE IF EXISTS " + table_);
    }

    const Dialect& dialect() const {
        return Dialect::For(GetParam() == TestEngine::kPostgreSql ? EngineKind::kPostgreSql
                                                                  : EngineKind::kMySql);
    }
    std::unique_ptr<Connection> open() {
        auto c = OpenConnection(*params_);
        EXPECT_TRUE(c.ok()) << c.status().message();
        return c.ok() ? std::move(*c) : nullptr;
    }
    ConnectionOpener opener() {
        return [this]() -> Result<std::unique_ptr<Connection>> { return OpenConnection(*params_); };
    }
    void exec(const std::string& sql) { ASSERT_TRUE(admin_->execute(sql).ok()) << sql; }
    std::string count(Connection& c) {
        auto rows = QueryText(c, "SELECT COUNT(*) FROM " + table_);
        EXPECT_TRUE(rows.ok()) << rows.status().message();
        return rows.ok() && !rows->rows.empty() ? rows->rows[0][0] : "?";
    }

    std::optional<ConnectParams> params_;
    std::unique_ptr<Connection> admin_;
    std::string table_;
};
INSTANTIATE_TEST_SUITE_P(Servers, SharedSnapshotTest,
                         ::testing::ValuesIn(corvane::testing::kServerTestEngines),
                         corvane::testing::TestEngineParamName);

// Rows committed after the first reader's snapshot began, and (PostgreSQL,
// where nothing holds writers back) after it was shared, are seen by
// neither reader or by both: the readers agree.
TEST_P(SharedSnapshotTest, AJoinedReaderSeesTheFirstReadersRows) {
    auto first = open();
    auto reader = open();
    ASSERT_TRUE(first && reader);
    ASSERT_TRUE(dialect().beginSnapshot(*first).ok());
    EXPECT_EQ(count(*first), "2");
    exec("INSERT INTO " + table_ + " VALUES (3)");
    auto shared = dialect().shareSnapshot(*first, {TableRef{"", table_}}, opener());
    ASSERT_TRUE(shared.ok()) << shared.status().message();
    const bool pg = GetParam() == TestEngine::kPostgreSql;
    if (pg) exec("INSERT INTO " + table_ + " VALUES (4)");
    ASSERT_TRUE((*shared)->join(*reader).ok());
    ASSERT_TRUE((*shared)->release().ok());
    // MariaDB's first reader started again with the others, inside the hold.
    const std::string expected = pg ? "2" : "3";
    EXPECT_EQ(count(*first), expected);
    EXPECT_EQ(count(*reader), expected);
    exec("INSERT INTO " + table_ + " VALUES (5)");
    EXPECT_EQ(count(*first), expected);
    EXPECT_EQ(count(*reader), expected);
    EXPECT_EQ(count(*admin_), pg ? "5" : "4");
    EXPECT_TRUE(reader->inTransaction());
}

// MariaDB holds writers back while the readers join. A hold the server
// refuses (here LOCK TABLES of a table that is not there, for a user
// without RELOAD) is an error that says why, and the first
// reader is left in a snapshot of its own, for a backup with one reader.
class SharedSnapshotHoldTest : public SharedSnapshotTest {};
INSTANTIATE_TEST_SUITE_P(MariaDb, SharedSnapshotHoldTest, ::testing::Values(TestEngine::kMariaDb),
                         corvane::testing::TestEngineParamName);

TEST_P(SharedSnapshotHoldTest, ARefusedHoldLeavesTheFirstReaderInASnapshotOfItsOwn) {
    if (admin_->execute("BACKUP STAGE START").ok()) {
        (void)admin_->execute("BACKUP STAGE END");
        GTEST_SKIP() << "the test user has RELOAD: no hold is refused";
    }
    auto first = open();
    ASSERT_TRUE(first);
    ASSERT_TRUE(dialect().beginSnapshot(*first).ok());
    auto shared = dialect().shareSnapshot(*first, {TableRef{"", table_ + "_missing"}}, opener());
    ASSERT_FALSE(shared.ok());
    EXPECT_NE(shared.status().message().find(table_ + "_missing"), std::string::npos)
        << shared.status().message();
    EXPECT_TRUE(first->inTransaction());
    EXPECT_EQ(count(*first), "2");
    exec("INSERT INTO " + table_ + " VALUES (3)");
    EXPECT_EQ(count(*first), "2");
}

}  // namespace
}  // namespace corvane::db
