// Times one table transfer between a database and a .cds file, for
// bench/run-db-bench.sh:
//
//   corvane_db_transfer_bench save DRIVER TABLE FILE
//   corvane_db_transfer_bench load DRIVER TABLE FILE
//
// DRIVER is SQLITE (database file in $BENCH_SQLITE_PATH), POSTGRESQL or
// MYSQL (server from the CORVANE_TEST_PG_* / CORVANE_TEST_MYSQL_* variables
// that scripts/test-servers.sh prints). A load runs in one transaction.
// Prints "rows=N seconds=S" on success.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/connection.h"
#include "db/transfer.h"

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

corvane::db::ConnectParams ParamsFor(const std::string& driver) {
    corvane::db::ConnectParams p;
    p.alias = "bench";
    p.driver = driver;
    if (driver == "SQLITE") {
        p.params = {"PATH=" + Env("BENCH_SQLITE_PATH")};
        return p;
    }
    const std::string prefix = driver == "POSTGRESQL" ? "CORVANE_TEST_PG_" : "CORVANE_TEST_MYSQL_";
    auto env = [&](const char* key) { return Env((prefix + key).c_str()); };
    p.params = {"SERVER NAME=" + env("HOST"), "PORT=" + env("PORT"),
                "DATABASE NAME=" + env("DATABASE")};
    p.user = env("USER");
    p.password = env("PASSWORD");
    return p;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "corvane_db_transfer_bench: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s save|load DRIVER TABLE FILE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto table = corvane::db::TableRef::Parse(argv[3]);
    const std::string file = argv[4];
    auto connection = corvane::db::OpenConnection(ParamsFor(argv[2]));
    if (!connection.ok()) return Fail(connection.status().message());
    corvane::db::Connection& c = **connection;

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t rows = 0;
    if (mode == "save") {
        auto saved = corvane::db::SaveTableToCds(c, table, file);
        if (!saved.ok()) return Fail(saved.status().message());
        rows = *saved;
    } else if (mode == "load") {
        if (auto s = c.begin(); !s.ok()) return Fail(s.message());
        auto loaded = corvane::db::LoadCdsIntoTable(c, table, file);
        if (!loaded.ok()) return Fail(loaded.status().message());
        if (loaded->rowsRejected) return Fail("rows refused: " + loaded->firstError);
        if (auto s = c.commit(); !s.ok()) return Fail(s.message());
        rows = loaded->rowsLoaded;
    } else {
        return Fail("unknown mode " + mode);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("rows=%llu seconds=%.2f\n", static_cast<unsigned long long>(rows), seconds);
    return 0;
}
