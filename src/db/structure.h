#pragma once

// Table structure as text: CREATE TABLE statements from fields (their column
// lines come from the engine's dialect, db/dialect.h), index definition lines
// ("NAME,F1;F2,[IxPri]", the lines of .Idx files), and the catalogue queries
// of SQL Server's own driver.
//
// The TMTable operations that run these statements (CreateTableFromFields,
// GetCreateScript, ReadIndexDefinitions, CreateIndexes, DropIndexes) are
// declared in db/table.h. The functions here only build text, so the SQL
// of engines that cannot run on this machine (SQL Server, Oracle, Access)
// can be checked as it is written.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/field.h"
#include "db/connection.h"
#include "db/dialect.h"

namespace corvane::db {

// The CREATE TABLE statement for the fields, as TMTable::CreateTableFromFields
// runs it: "Create Table <name> ", "(", the dialect's column lines, ")",
// each line ended by a line break, with a "," left after the last column
// line removed. A field named by the first index line's field part becomes
// required when that line declares a primary or unique key.
std::string CreateTableStatement(const Dialect& dialect, std::string_view tableName,
                                 dataset::FieldDefs fields,
                                 const std::vector<std::string>& indexLines);

// The index line of a key as the engine's catalogue describes it: kind word
// IxPri for the primary key, IxUni for a unique constraint, IxAbs for a
// unique index, IxCase for the others. Keys the engine leaves unnamed are
// named "PRIMARY" (primary key) or "BY" + the first column.
std::string IndexLineFor(const IndexInfo& index);

// SQL Server (MsSql kind) catalogue queries and the texts built from them.
std::string SqlServerColumnsQuery(std::string_view tableName);
struct SqlServerColumn {
    std::string name;
    std::string fieldType;  // systypes name: "varchar", "int", ...
    std::string length;
    std::string isNullable;  // "0" or "1"
};
std::string SqlServerCreateScript(std::string_view tableName,
                                  const std::vector<SqlServerColumn>& columns);
std::string SqlServerIndexListQuery(std::string_view tableName);
std::string SqlServerIndexColumnsQuery(std::string_view tableName, std::string_view indexName);
// "IxPri" for names starting "PK", "IxAbs" for "UK", "IxCase" otherwise.
std::string SqlServerIndexKindWord(std::string_view indexName);
std::string SqlServerIndexNamesQuery(std::string_view tableName);
// The drops for the index names of a SQL Server table; "_WA" statistics are skipped.
std::vector<std::string> SqlServerDropStatements(std::string_view tableName,
                                                 const std::vector<std::string>& indexNames);

}  // namespace corvane::db
