#pragma once

// Tables of one run worked on by several connections side by side: the
// order they are taken in, the run's observer (called by one at a time),
// and the first error, which ends them all.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/backup_run.h"
#include "util/status.h"

namespace corvane::db {
class Connection;
class Dialect;
}  // namespace corvane::db

namespace corvane::engine {

class TablePool {
public:
    // tables: the run's table names; order: their indices in the order the
    // workers take them; weights: each table's share of the total bar
    // (empty: every table the same); what: "backup" or "restore", for the
    // stop's message.
    TablePool(RunObserver& observer, std::string alias, std::string what,
              const std::vector<std::string>& tables, std::vector<std::size_t> order,
              std::vector<std::uint64_t> weights = {});

    // Takes tables and works on each with one until none is left, the run
    // ends or more (when given) says this worker can take no more. An error
    // from one ends the run (failure()); one that lets the run go on is
    // one's to record, returning Ok.
    void work(int worker, const std::function<Status(std::size_t)>& one,
              const std::function<bool()>& more = {});

    // The table started last shows its progress; the others go on unseen.
    void progress(int worker, std::uint64_t rows, std::uint64_t bytes, int percent);
    bool stopRequested();
    // The observer's calls that may come from any worker, one at a time.
    void tableFailed(const std::string& table, const std::string& reason);
    void tableRestored(const std::string& table, std::uint64_t loaded, std::uint64_t inSet,
                       bool counted);

    // Ok, or the first error (a stop request included).
    const Status& failure() const { return failure_; }

private:
    std::optional<std::size_t> take(int worker);
    bool done(std::size_t table);  // false: the run ends
    void fail(Status s);
    void failLocked(Status s);

    RunObserver& observer_;
    const std::string alias_;
    const std::string what_;
    const std::vector<std::string>& tables_;
    const std::vector<std::size_t> order_;
    const std::vector<std::uint64_t> weights_;
    std::uint64_t totalWeight_ = 0;
    const int count_;
    std::mutex mutex_;
    std::size_t next_ = 0;
    int started_ = 0;
    int finished_ = 0;
    std::uint64_t weightDone_ = 0;
    int shown_ = -1;
    std::atomic<bool> halted_{false};
    Status failure_;
};

// One worker's view of the run's observer, for the work it does on its
// own connection.
class TablePoolObserver final : public RunObserver {
public:
    TablePoolObserver(TablePool& pool, int worker) : pool_(pool), worker_(worker) {}
    void tableProgress(std::uint64_t rows, std::uint64_t bytes, int percent) override {
        pool_.progress(worker_, rows, bytes, percent);
    }
    bool stopRequested() override { return pool_.stopRequested(); }
    void tableFailed(const std::string& table, const std::string& reason) override {
        pool_.tableFailed(table, reason);
    }
    void tableRestored(const std::string& table, std::uint64_t loaded, std::uint64_t inSet,
                       bool counted) override {
        pool_.tableRestored(table, loaded, inSet, counted);
    }

private:
    TablePool& pool_;
    int worker_;
};

// The indices of sizes, the largest first (equal ones in their order):
// the order workers take tables in, so that the last to end is a small one.
std::vector<std::size_t> LargestFirst(const std::vector<std::uint64_t>& sizes);

// The total bar after table i of count: i / (count - 1) x 100, halves to even.
int TotalPercent(int i, int count);

// How many connections may work side by side: wanted, held to no more than
// half the connections the server has free besides the run's first, so
// others still get theirs. asked: the user chose wanted, and hearing of
// fewer is worth a line in warnings (naming them `workers`: "readers").
// When the server's limits cannot be read, one, and why with `alone`.
int AllowedConnections(db::Connection& conn, const db::Dialect& dialect, std::size_t wanted,
                       bool asked, const std::string& alias, const std::string& workers,
                       const std::string& alone, std::vector<std::string>& warnings);

}  // namespace corvane::engine
