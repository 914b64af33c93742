#pragma once

// Connection parameters of the test databases. The PostgreSQL and MariaDB
// servers come from scripts/test-servers.sh (CORVANE_TEST_* variables); a
// test that needs one and does not find it skips:
//
//   auto params = PostgresTestParams();
//   if (!params) GTEST_SKIP() << "no PostgreSQL test server";

#include <optional>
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

std::optional<db::ConnectParams> PostgresTestParams();
std::optional<db::ConnectParams> MySqlTestParams();
// A SQLite database file at path (created on first connection).
db::ConnectParams SqliteTestParams(const std::string& path);

// A fresh table name for one test, unique within the process run, so tests
// sharing a server do not meet: prefix + "_" + a counter + the process id.
std::string UniqueTableName(const std::string& prefix);

}  // namespace corvane::testing
