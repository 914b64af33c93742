#pragma once

// A transaction that ends with its scope: commit() keeps its work, anything
// else (an early return, an error) rolls it back when the object goes away.
// When the connection is already inside a transaction the object joins it
// and neither commits nor rolls back: the owner of the outer one decides.
//
// Threads: the thread that owns the connection.

#include "db/connection.h"
#include "util/status.h"

namespace corvane::db {

class Transaction {
public:
    // Begins a transaction unless one is open; begun() says whether it did.
    // A failure to begin comes back from status().
    explicit Transaction(Connection& connection) : connection_(connection) {
        if (connection_.inTransaction()) return;
        status_ = connection_.begin();
        owns_ = status_.ok();
    }
    ~Transaction() {
        if (owns_) (void)connection_.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    const Status& status() const { return status_; }
    bool begun() const { return owns_; }

    // Commits a transaction this object began; ok and nothing done when it
    // joined an outer one. A failed commit leaves nothing to roll back.
    Status commit() {
        if (!owns_) return Status::Ok();
        owns_ = false;
        return connection_.commit();
    }
    // Rolls back now a transaction this object began.
    Status rollback() {
        if (!owns_) return Status::Ok();
        owns_ = false;
        return connection_.rollback();
    }

private:
    Connection& connection_;
    Status status_;
    bool owns_ = false;
};

}  // namespace corvane::db
