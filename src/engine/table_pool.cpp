/*
 * Hands a fixed order of tables to several worker threads and serializes every observer call under
 * one mutex. Each worker runs work(): take() gives it the next table index and makes it the worker
 * whose progress is shown, the caller's function handles the table, and done() checks for a stop
 * request and advances the total percent. The first failure is kept, and halted_ makes take and
 * done refuse further work, so the other workers wind down.
 */
#include "engine/table_pool.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>

#include "db/connection.h"
#include "db/dialect.h"

namespace corvane::engine {

TablePool::TablePool(RunObserver& observer, std::string alias, std::string what,
                     const std::vector<std::string>& tables, std::vector<std::size_t> order,
                     std::vector<std::uint64_t> weights)
    : observer_(observer),
      alias_(std::move(alias)),
      what_(std::move(what)),
      tables_(tables),
      order_(std::move(order)),
      weights_(std::move(weights)),
      count_(static_cast<int>(order_.size())) {
    // A total of zero (no weights, or all zero) makes done() count tables instead of weighing
    // them.
    for (std::uint64_t w : weights_) totalWeight_ += w;
}

void TablePool::work(int worker, const std::function<Status(std::size_t)>& one,
                     const std::function<bool()>& more) {
    std::optional<std::size_t> t;
    try {
        // An empty more means the worker runs until no table is left. A more that returns false
        // ends the worker without a failure.
        while (!more || more()) {
            t = take(worker);
            if (!t) return;
            if (Status s = one(*t); !s.ok()) return fail(std::move(s));
            if (!done(*t)) return;
        }
    } catch (const std::exception& e) {
        // Nothing should throw (memory aside); a worker's thread must not end the program.
        fail(Status::Failed(alias_ + ": " + (t ? tables_[*t] + ": " : std::string()) + e.what()));
    }
}

void TablePool::progress(int worker, std::uint64_t rows, std::uint64_t bytes, int percent) {
    std::lock_guard lock(mutex_);
    // Only the worker that took a table last reports progress, so the observer follows one table
    // at a time. Reports from the other workers are dropped.
    if (shown_ == worker && !halted_) observer_.tableProgress(rows, bytes, percent);
}

bool TablePool::stopRequested() {
    // Once halted, no worker asks the observer again.
    if (halted_) return true;
    std::lock_guard lock(mutex_);
    return observer_.stopRequested();
}

void TablePool::tableFailed(const std::string& table, const std::string& reason) {
    std::lock_guard lock(mutex_);
    observer_.tableFailed(table, reason);
}

void TablePool::tableRestored(const std::string& table, std::uint64_t loaded, std::uint64_t inSet,
                              bool counted) {
    std::lock_guard lock(mutex_);
    observer_.tableRestored(table, loaded, inSet, counted);
}

std::optional<std::size_t> TablePool::take(int worker) {
    std::lock_guard lock(mutex_);
    if (halted_ || next_ == order_.size()) return std::nullopt;
    // order_ holds indexes into tables_. started_ gives the table's position among those begun.
    const std::size_t t = order_[next_++];
    shown_ = worker;
    observer_.tableStarted(tables_[t], started_++, count_);
    return t;
}

bool TablePool::done(std::size_t table) {
    std::lock_guard lock(mutex_);
    if (halted_) return false;
    // The stop is checked only after a table is whole, so the failure names the last finished
    // table.
    if (observer_.stopRequested()) {
        failLocked(Status::Failed(alias_ + ": the " + what_ + " was stopped after table " +
                                  tables_[table]));
        return false;
    }
    if (totalWeight_ > 0) {
        // For example, with weights 30 and 70, finishing the 70 table first shows 70.
        weightDone_ += weights_[table];
        observer_.totalProgress(static_cast<int>(std::lround(
            100.0 * static_cast<double>(weightDone_) / static_cast<double>(totalWeight_))));
    } else {
        // Counts from 0. With three tables this shows 0, 50 and 100.
        observer_.totalProgress(TotalPercent(finished_++, count_));
    }
    return true;
}

void TablePool::fail(Status s) {
    std::lock_guard lock(mutex_);
    failLocked(std::move(s));
}

// The others' errors that follow (their work stopped) are not the cause.
void TablePool::failLocked(Status s) {
    if (failure_.ok()) failure_ = std::move(s);
    halted_ = true;
}

std::vector<std::size_t> LargestFirst(const std::vector<std::uint64_t>& sizes) {
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal sizes keep their input order. For example, sizes {5, 9, 5} give {1, 0, 2}.
    std::stable_sort(order.begin(), order.end(),
                     [&sizes](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    return order;
}

int TotalPercent(int i, int count) {
    // Zero or one table shows 0 and never divides by zero.
    if (count <= 1) return 0;
    return static_cast<int>(std::nearbyint(100.0 * i / (count - 1)));
}

int AllowedConnections(db::Connection& conn, const db::Dialect& dialect, std::size_t wanted,
                       bool asked, const std::string& alias, const std::string& workers,
                       const std::string& alone, std::vector<std::string>& warnings) {
    if (wanted <= 1) return 1;
    auto spare = dialect.spareConnections(conn);
    if (!spare.ok()) {
        warnings.push_back(spare.status().message() + "; " + alone);
        return 1;
    }
    // One connection plus half the spare ones, using integer division. For example, 5 spare gives
    // 1 + 2 = 3.
    const std::size_t allowed = 1 + static_cast<std::size_t>(*spare) / 2;
    // The cap is only reported when the count was asked for. Otherwise it applies silently.
    if (allowed < wanted && asked) {
        warnings.push_back(alias + ": the server has connections to spare for " +
                           std::to_string(allowed) + " of the " + std::to_string(wanted) + " " +
                           workers + " asked");
    }
    return static_cast<int>(std::min(wanted, allowed));
}

}  // namespace corvane::engine
