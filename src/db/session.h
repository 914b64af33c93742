#pragma once

// The connection of a run: the alias, the credentials and the open
// Connection, with the engine kind and dialect decided once from the
// alias's driver. The run owns it and hands it to the table objects
// (TMTable) it makes; there is no registry of sessions to look them up.
//
// Threads: one thread at a time, like the Connection it holds.

#include <memory>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/dialect.h"
#include "db/engine_kind.h"
#include "util/status.h"

namespace corvane::db {

class Session {
public:
    // owner names the session in the statement trace ("CorvaneBackup", ...).
    explicit Session(std::string owner) : owner_(std::move(owner)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& owner() const { return owner_; }
    const std::string& alias() const { return alias_; }
    // The alias's engine kind and its dialect, as of the last PrepareForRun.
    EngineKind kind() const { return kind_; }
    const Dialect& dialect() const { return Dialect::For(kind_); }
    // The password the run connects with, so traces and errors can scrub it.
    const std::string& password() const { return password_; }

    // false: Open() fails for a database file that does not exist instead
    // of making an empty one (ConnectParams::createIfMissing).
    bool CreateIfMissing = true;

    // Prepares a run: closes the connection, sets the alias (and with it the
    // engine kind) and the credentials; an empty user leaves the alias's own.
    void PrepareForRun(std::string alias, const std::string& user, const std::string& password);

    // Connects with the alias's driver and parameters. Errors name the alias
    // (unknown alias, unsupported driver, the engine's refusal), never the password.
    Status Open();
    // One more connection, made as Open() makes the session's, owned by the
    // caller (a backup's further readers, a connection that holds a lock).
    Result<std::unique_ptr<Connection>> OpenAnother() const;
    void Close();
    bool Connected() const { return connection_ != nullptr; }
    // The open connection, or nullptr.
    Connection* connection() { return connection_.get(); }

private:
    std::string owner_;
    std::string alias_;
    EngineKind kind_ = EngineKind::kParadox;
    std::string user_;
    std::string password_;
    std::unique_ptr<Connection> connection_;
};

// The alias's connection parameters: driver, NAME=value lines, and the
// credentials from extraParams (USER NAME / PASSWORD lines). For an ODBC data
// source that no session or alias-file alias hides, odbcDataSource is set and
// the lines are the data source's own.
ConnectParams ConnectParamsFor(const std::string& alias,
                               const std::vector<std::string>& extraParams);

}  // namespace corvane::db
