#pragma once

// What a restore keeps while it works around its loads: the foreign keys
// it set aside, the triggers it silenced, the key violations it found. Each
// engine's dialect (db/dialect.h) finds and restores them; the steps here
// are the same on every engine.
//
// Names are always quoted by the connection; values are bound.
// Threads: the thread that owns the connection.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "util/status.h"

namespace corvane::db {

// A foreign key as the engine prints it, to be put back as it was.
struct ForeignKey {
    TableRef table;          // the table the key belongs to
    std::string name;        // the constraint's name; "" when definition names it
    std::string definition;  // "FOREIGN KEY (...) REFERENCES ...", or with name empty
                             // a whole element "CONSTRAINT x FOREIGN KEY ..."
};

// ALTER TABLE ... DROP CONSTRAINT / ADD [CONSTRAINT name] definition. Adding
// checks every row against the key; an error names the key and the table.
Status DropForeignKey(Connection& connection, const ForeignKey& key);
Status AddForeignKey(Connection& connection, const ForeignKey& key);

// The triggers of a table, set aside while it loads.
struct SetAsideTriggers {
    TableRef table;
    std::vector<std::string> names;  // PostgreSQL: disabled for the load
    // SQLite, MySQL: dropped, these make them again; PostgreSQL: how each
    // was enabled ("ENABLE [REPLICA|ALWAYS] TRIGGER ").
    std::vector<std::string> statements;
    std::vector<std::string> sqlModes;  // MySQL: the sql_mode each was made under
    bool partitioned = false;           // PostgreSQL: a partitioned table (no ONLY)
};

// A trigger that is dropped for a load and made again after it.
struct DroppedTrigger {
    std::string name;       // as DROP TRIGGER takes it
    std::string statement;  // the statement that makes it again
    std::string sqlMode;    // MySQL: the sql_mode it was made under
};
// Makes each recorded trigger again with run(statement index); every one is
// tried, and the error names each one that could not be made.
Status MakeTriggersAgain(const SetAsideTriggers& triggers,
                         const std::function<Status(std::size_t)>& run);

// MySQL: runs one statement under the session's sql_mode set to mode (the
// one a trigger, routine or event was made under), then puts the session's
// own back.
Status ExecuteInSqlMode(Connection& connection, const std::string& mode, std::string_view sql);

// Rows that break a foreign key after a load, counted per key.
struct KeyViolation {
    std::string table;  // the referencing table (TableRef text)
    std::string key;    // the key: its name, or "-> parent" where it has none
    std::uint64_t rows = 0;
};

}  // namespace corvane::db
