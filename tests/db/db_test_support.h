#pragma once

// Connection parameters of the test databases. The PostgreSQL and MariaDB
// servers come from scripts/test-servers.sh (CORVANE_TEST_* variables); a
// test that needs one and does not find it skips:
//
//   auto params = PostgresTestParams();
//   if (!params) GTEST_SKIP() << NoTestServer(TestEngine::kPostgreSql);
//
// A test that holds for every engine is one test per engine, so a missing
// server shows as that engine's instance skipped:
//
//   INSTANTIATE_TEST_SUITE_P(Engines, SomeTest, ::testing::ValuesIn(kAllTestEngines),
//                            TestEngineParamName);

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "db/connection.h"

namespace corvane::testing {

// Keeps a whole result as Values; fails on purpose at row failAt (>= 0).
class CollectRows : public db::RowSink {
public:
    Status begin(const dataset::FieldDefs& f) override;
    Status row(const db::ResultRow& r) override;

    dataset::FieldDefs fields;
    std::vector<std::vector<dataset::Value>> rows;
    int failAt = -1;
};

// Writes a .cds file (table name "T") of the given fields and rows; test
// assertions fail when it cannot.
void WriteCdsFile(const std::string& path, const dataset::FieldDefs& fields,
                  const std::vector<std::vector<dataset::Value>>& rows);

// A loopback TCP port that nothing listens on (bound once, then released).
int ClosedLoopbackPort();

// The engines a test can run on.
enum class TestEngine { kSqlite, kPostgreSql, kMariaDb };
inline constexpr TestEngine kAllTestEngines[] = {TestEngine::kSqlite, TestEngine::kPostgreSql,
                                                 TestEngine::kMariaDb};
inline constexpr TestEngine kServerTestEngines[] = {TestEngine::kPostgreSql, TestEngine::kMariaDb};

// "Sqlite", "PostgreSql", "MariaDb": the name of a test's instance per engine.
std::string TestEngineParamName(const ::testing::TestParamInfo<TestEngine>& info);
// The same name where test output shows the parameter.
void PrintTo(TestEngine engine, std::ostream* out);
// Why a test of the engine skips: its server is not there, and the variables
// that would name it.
std::string NoTestServer(TestEngine engine);
// The test server of the engine (not SQLite); nullopt when it is not there.
std::optional<db::ConnectParams> ServerTestParams(TestEngine engine);

std::optional<db::ConnectParams> PostgresTestParams();
std::optional<db::ConnectParams> MySqlTestParams();
// A SQLite database file at path (created on first connection).
db::ConnectParams SqliteTestParams(const std::string& path);

// A fresh table name for one test, unique within the process run, so tests
// sharing a server do not meet: prefix + "_" + a counter + the process id.
std::string UniqueTableName(const std::string& prefix);

}  // namespace corvane::testing
