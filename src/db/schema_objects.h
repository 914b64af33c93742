#pragma once

// The database objects besides tables and their data that an empty database
// needs to become the source again: schemas, types, standalone sequences
// and every sequence's position, functions and procedures, views, indexes
// the tables' own scripts leave out, triggers and events. Read from the
// engine's own catalogue functions (pg_get_functiondef, pg_get_viewdef,
// pg_get_indexdef, pg_get_triggerdef, format_type; SHOW CREATE ...;
// sqlite_master.sql), each as exactly one statement that makes it, in an
// order in which they can be made.
//
// Threads: the thread that owns the connection.

#include <string>
#include <vector>

#include "db/connection.h"
#include "db/engine_kind.h"
#include "util/status.h"

namespace corvane::db {

struct SchemaObject {
    enum class Phase {
        kBeforeTables,  // schemas, types, sequences, functions: tables may use them
        kAfterRows,     // views, indexes, triggers, events, sequence positions
    };
    Phase phase = Phase::kAfterRows;
    // "schema", "type", "sequence", "partition" (made with its table),
    // "function", "procedure", "view",
    // "index", "trigger", "event", "setval" (a sequence's position).
    std::string kind;
    std::string name;     // the object's name as the existence check takes it
    std::string table;    // TableRef text of the table it belongs to, or ""
    std::string sql;      // one statement
    std::string sqlMode;  // MySQL: the sql_mode it was made under
};

// Every such object of the connection's database (PostgreSQL: of every
// schema but the system's, less what extensions own), in the order they can
// be made. Kinds the engine has none of, and engines other than PostgreSQL,
// MySQL and SQLite, give an empty list.
Result<std::vector<SchemaObject>> ReadSchemaObjects(Connection& connection, EngineKind kind);

// Whether the object is already in the database (by its kind and name; a
// sequence position always answers false: it is always set).
Result<bool> SchemaObjectExists(Connection& connection, EngineKind kind,
                                const SchemaObject& object);

// Runs the object's statement, as exactly one statement: a text holding
// more is refused by the engine (MySQL: under its sql_mode; PostgreSQL
// functions without checking their bodies, as the tables they name may come
// later). Inside a transaction, a failure is rolled back to before the
// statement, so the transaction goes on.
Status MakeSchemaObject(Connection& connection, EngineKind kind, const SchemaObject& object);

}  // namespace corvane::db
