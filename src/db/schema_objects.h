#pragma once

// The database objects besides tables and their data that an empty database
// needs to become the source again: schemas, types, standalone sequences
// and every sequence's position, functions and procedures, views, indexes
// the tables' own scripts leave out, triggers and events. Read from the
// engine's own catalogue functions (pg_get_functiondef, pg_get_viewdef,
// pg_get_indexdef, pg_get_triggerdef, format_type; SHOW CREATE ...;
// sqlite_master.sql), each as exactly one statement that makes it, in an
// order in which they can be made. Each engine's dialect (db/dialect.h)
// reads, looks for and makes them.

#include <string>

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

}  // namespace corvane::db
