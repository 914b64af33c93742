#pragma once

// The shared connection of a run: a named database object that table
// objects (TMTable) find by its name, bound to a job's alias and
// credentials before each run.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/status.h"

namespace corvane::db {

class Database {
public:
    // Registers the object under databaseName, which table objects put in
    // their DataBaseName. Names are unique among living objects.
    explicit Database(std::string databaseName);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& DatabaseName() const { return name_; }
    std::string AliasName;
    // NAME=value lines added to the alias's own parameters when connecting;
    // "USER NAME" and "PASSWORD" are the credentials.
    std::vector<std::string> Params{"BLOB SIZE=4096"};
    bool LoginPrompt = false;  // there is never a login prompt; kept for its meaning
    // false: Open() fails for a database file that does not exist instead
    // of making an empty one (ConnectParams::createIfMissing).
    bool CreateIfMissing = true;

    // Prepares a run: closes the connection, sets the alias, clears the
    // parameters and, when user is not empty, adds "USER NAME=" user and
    // "PASSWORD=" password, in that order.
    void PrepareForRun(std::string alias, const std::string& user, const std::string& password);

    // Connects with the alias's driver and parameters. Errors name the alias
    // (unknown alias, unsupported driver, the engine's refusal), never the password.
    Status Open();
    void Close();
    bool Connected() const { return connection_ != nullptr; }
    // The open connection, or nullptr.
    Connection* connection() { return connection_.get(); }

    // The living database object of that name, or nullptr. Main thread only.
    static Database* Find(std::string_view databaseName);

private:
    std::string name_;
    std::unique_ptr<Connection> connection_;
};

// The alias's connection parameters: driver, NAME=value lines, and the
// credentials from extraParams (USER NAME / PASSWORD lines). For an ODBC data
// source that no session or alias-file alias hides, odbcDataSource is set and
// the lines are the data source's own.
ConnectParams ConnectParamsFor(const std::string& alias,
                               const std::vector<std::string>& extraParams);

}  // namespace corvane::db
