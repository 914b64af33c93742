#pragma once

// The set's schema file <alias>.schema: the set's tables, then the database
// objects besides tables and rows (db/schema_objects.h) that a restore into
// an empty database makes, one row each in the order they can be made. A .cds file (its checksums
// and streaming are those of the data files), table name "schema", fields
// PHASE ("before" the tables or "after" the rows), KIND, NAME, TABLENAME,
// SQLMODE and SQL; docs/backup-set.md describes it. Sets written before
// it existed have none, and restore as they always did.

#include <string>
#include <string_view>
#include <vector>

#include "db/schema_objects.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::engine {

// The KIND of the first row: NAME the engine kind's name (db/engine_kind.h)
// of the database the set was read from, whose SQL every statement is.
inline constexpr const char* kSetEngineKind = "engine";
// The KIND of the rows that list the set's tables (NAME: the table as the
// set names it), which come next.
inline constexpr const char* kSetTableKind = "table";

// "<alias>.schema".
std::string SchemaFileName(std::string_view alias);

// Writes objects to path (replacing it when whole). flushNow: sync before
// it is renamed into place (the backup flushes its files together instead).
Status WriteSchemaFile(const std::string& path, const std::vector<db::SchemaObject>& objects,
                       bool flushNow, util::FileOps& ops = util::FileOps::System());

// Reads a schema file whole through ops; a damaged or foreign file is an
// error naming it.
Result<std::vector<db::SchemaObject>> ReadSchemaFile(const std::string& path,
                                                     util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::engine
