/*
 * Helpers shared by the database tests. They build connection parameters for the PostgreSQL and
 * MariaDB test servers from CORVANE_TEST_* environment variables, and for SQLite from a file path.
 * They also provide a row sink that keeps a whole result, a writer for .cds files, a loopback port
 * nothing listens on, and table names unique per run. For parameterised tests they name and print
 * each engine, and map it to its server parameters and its skip message.
 */
#include "db_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "dataset/cds_writer.h"

namespace corvane::testing {

namespace {

// An unset variable reads as an empty string, so a missing port gives the line "PORT=".
std::string Env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
}

// Only a missing HOST variable yields nullopt; the other variables may be empty.
std::optional<db::ConnectParams> ServerParams(const std::string& prefix, const std::string& alias,
                                              const std::string& driver) {
    const std::string host = Env(prefix + "HOST");
    if (host.empty()) return std::nullopt;
    db::ConnectParams p;
    p.alias = alias;
    p.driver = driver;
    p.params = {"SERVER NAME=" + host, "PORT=" + Env(prefix + "PORT"),
                "DATABASE NAME=" + Env(prefix + "DATABASE")};
    p.user = Env(prefix + "USER");
    p.password = Env(prefix + "PASSWORD");
    return p;
}

}  // namespace

// Clearing the rows lets one sink be reused for a second result.
Status CollectRows::begin(const dataset::FieldDefs& f) {
    fields = f;
    rows.clear();
    return Status::Ok();
}

Status CollectRows::row(const db::ResultRow& r) {
    // Checked before the row is stored. With failAt 2, two rows are kept and the third call fails;
    // the default -1 never equals a size.
    if (static_cast<int>(rows.size()) == failAt) return Status::Failed("the sink is full");
    std::vector<dataset::Value> values;
    values.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Each column is read by position as the storage class of its field's type.
        values.push_back(db::ResultValue(r, i, dataset::StorageClassOf(fields[i].type)));
    }
    rows.push_back(std::move(values));
    return Status::Ok();
}

void WriteCdsFile(const std::string& path, const dataset::FieldDefs& fields,
                  const std::vector<std::vector<dataset::Value>>& rows) {
    auto w = dataset::CdsWriter::Create(path, "T", fields);
    // An ASSERT in a void helper returns only from this helper; the calling test goes on, marked
    // failed.
    ASSERT_TRUE(w.ok()) << w.status().message();
    for (const auto& r : rows) ASSERT_TRUE((*w)->appendRow(r).ok()) << (*w)->status().message();
    ASSERT_TRUE((*w)->finish().ok());
}

int ClosedLoopbackPort() {
    // Binding port 0 lets the kernel choose a free port. getsockname reads it back, and closing
    // the socket leaves nothing listening there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    // The port stays 0 when bind or getsockname fails; the test is marked failed but still gets
    // the 0.
    EXPECT_NE(port, 0) << "no free loopback port";
    return port;
}

std::optional<db::ConnectParams> PostgresTestParams() {
    return ServerParams("CORVANE_TEST_PG_", "pgtest", "POSTGRESQL");
}

std::optional<db::ConnectParams> MySqlTestParams() {
    return ServerParams("CORVANE_TEST_MYSQL_", "mytest", "MYSQL");
}

std::string TestEngineParamName(const ::testing::TestParamInfo<TestEngine>& info) {
    switch (info.param) {
        case TestEngine::kSqlite:
            return "Sqlite";
        case TestEngine::kPostgreSql:
            return "PostgreSql";
        case TestEngine::kMariaDb:
            return "MariaDb";
    }
    // Reached only for a value outside the enum's three members.
    return "Unknown";
}

// Google Test finds PrintTo through argument lookup. The index 0 is not used in the name.
void PrintTo(TestEngine engine, std::ostream* out) {
    *out << TestEngineParamName({engine, 0});
}

std::string NoTestServer(TestEngine engine) {
    switch (engine) {
        case TestEngine::kSqlite:
            // SQLite needs no server, so it falls through to the general message.
            break;
        case TestEngine::kPostgreSql:
            return "no PostgreSQL test server (CORVANE_TEST_PG_HOST not set)";
        case TestEngine::kMariaDb:
            return "no MariaDB test server (CORVANE_TEST_MYSQL_HOST not set)";
    }
    return "no test server";
}

std::optional<db::ConnectParams> ServerTestParams(TestEngine engine) {
    switch (engine) {
        // SQLite has no server and gives nullopt; its tests use SqliteTestParams.
        case TestEngine::kSqlite:
            break;
        case TestEngine::kPostgreSql:
            return PostgresTestParams();
        case TestEngine::kMariaDb:
            return MySqlTestParams();
    }
    return std::nullopt;
}

db::ConnectParams SqliteTestParams(const std::string& path) {
    db::ConnectParams p;
    p.alias = "litetest";
    p.driver = "SQLITE";
    p.params = {"PATH=" + path};
    return p;
}

std::string UniqueTableName(const std::string& prefix) {
    // Atomic, so calls from several threads still get distinct numbers. The first call with prefix
    // "t" gives "t_0_" plus the process id, and the next gives "t_1_" plus the process id.
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(counter++) + "_" + std::to_string(::getpid());
}

}  // namespace corvane::testing
