#pragma once

// The engine-specific steps a restore takes around its loads: keys that
// would refuse rows loaded in set order, triggers that must not fire, the
// way a table is emptied, and the check of foreign keys afterwards. Each
// states what it does per engine kind (db/engine_kind.h); kinds it does not
// name are left alone (ok, nothing done).
//
// Names are always quoted by the connection; values are bound.
// Threads: the thread that owns the connection.

#include <cstdint>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/engine_kind.h"
#include "util/status.h"

namespace corvane::db {

// A foreign key as the engine prints it, to be put back as it was.
struct ForeignKey {
    TableRef table;          // the table the key belongs to
    std::string name;        // the constraint's name; "" when definition names it
    std::string definition;  // "FOREIGN KEY (...) REFERENCES ...", or with name empty
                             // a whole element "CONSTRAINT x FOREIGN KEY ..."
};

// PostgreSQL: every foreign key that belongs to or references one of
// tables (existing ones; a missing table has none). Other kinds: none.
Result<std::vector<ForeignKey>> ForeignKeysTouching(Connection& connection, EngineKind kind,
                                                    const std::vector<TableRef>& tables);
// ALTER TABLE ... DROP CONSTRAINT / ADD [CONSTRAINT name] definition. Adding
// checks every row against the key; an error names the key and the table.
Status DropForeignKey(Connection& connection, const ForeignKey& key);
Status AddForeignKey(Connection& connection, const ForeignKey& key);

// Empties a table before its rows are loaded, and only that table:
// PostgreSQL TRUNCATE ONLY (a partitioned table: TRUNCATE, which empties its
// partitions, where its rows live), falling back to DELETE FROM ONLY inside a
// savepoint when TRUNCATE is not allowed; the others DELETE FROM.
Status ClearTable(Connection& connection, EngineKind kind, const TableRef& table);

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
// PostgreSQL: the table's enabled user triggers are disabled (ALTER TABLE
// ONLY ... DISABLE TRIGGER name; inside the caller's transaction). SQLite and
// MySQL: each trigger's CREATE statement is read, then the trigger dropped.
// On an error the triggers already set aside are put back before returning.
Result<SetAsideTriggers> SetTriggersAside(Connection& connection, EngineKind kind,
                                          const TableRef& table);
// Puts them back: enabled again, or made again from their statements. Every
// trigger is tried; the error names each one that could not be put back.
Status PutTriggersBack(Connection& connection, EngineKind kind, const SetAsideTriggers& triggers);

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
// MySQL: every foreign key of tables or referencing them, checked by a
// query per key. SQLite: PRAGMA foreign_key_check over the tables and the
// tables that reference them. Other kinds: none (PostgreSQL checks its keys
// itself when they are added back).
Result<std::vector<KeyViolation>> CheckForeignKeys(Connection& connection, EngineKind kind,
                                                   const std::vector<TableRef>& tables);

}  // namespace corvane::db
