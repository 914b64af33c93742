#pragma once

// Table structure as text: the column lines of CREATE TABLE statements for
// every engine kind, index definition lines ("NAME,F1;F2,[IxPri]", the lines
// of .Idx files) and the DDL that drops and creates indexes and keys.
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

namespace corvane::db {

// The identifier quoted for the engine kind: `name` for MySQL, [name] for
// SQL Server and Access, "name" for the others; the closing quote doubled
// inside.
std::string QuoteNameFor(int kind, std::string_view name);
// The table ("name" or "schema.name", TableRef::text form) quoted for the kind.
std::string QuoteTableFor(int kind, std::string_view tableName);

// The column type of a field for an engine kind, with the null-ness text
// and suffix that go with it. An empty type means the field gets no column.
struct ColumnType {
    std::string type;
    std::string nullText;  // " Not Null ", " Null ", or "" for kind 0
    std::string suffix;    // kind 3 auto-increment: "AUTO_INCREMENT PRIMARY KEY"
};
ColumnType ColumnTypeFor(int kind, const dataset::FieldDef& field);

// Appends the column line of fields[index] to list: the field's quoted name,
// type, null-ness text and suffix in the layout of its kind, followed by ","
// unless it is the last field (or the field-list form of kind 0 is asked
// for). Nothing is appended when the field's type has no column.
void AddColumnDefinition(int kind, std::vector<std::string>& list, const dataset::FieldDefs& fields,
                         std::size_t index, bool fieldList, std::string_view prefix);

// The CREATE TABLE statement for the fields, as CreateTableFromFields runs
// it: "Create Table <name> ", "(", the column lines, ")", each line ended by
// a line break, with a "," left after the last column line removed. A
// field named by the first index line's field part becomes required when
// that line declares a primary or unique key.
std::string CreateTableStatement(int kind, std::string_view tableName, dataset::FieldDefs fields,
                                 const std::vector<std::string>& indexLines);

// One index definition line taken apart.
struct IndexLine {
    std::string name;                  // text before the first comma
    std::string fieldPart;             // text between the first and second comma
    std::vector<std::string> columns;  // fieldPart split at ";" (empty parts dropped)
    bool primary = false;              // "ixPri" anywhere in the line (case-insensitive)
    bool uniqueConstraint = false;     // "ixUni"
    bool uniqueIndex = false;          // "ixABS"
    bool descending = false;           // "ixDes"
    bool expression = false;           // "ixExp"

    bool unique() const { return primary || uniqueConstraint || uniqueIndex; }
};
IndexLine ParseIndexLine(std::string_view line);

// The index line of a key as the engine's catalogue describes it: kind word
// IxPri for the primary key, IxUni for a unique constraint, IxAbs for a
// unique index, IxCase for the others. Keys the engine leaves unnamed are
// named "PRIMARY" (primary key) or "BY" + the first column.
std::string IndexLineFor(const IndexInfo& index);

// SQL Server (kinds 1 and 2) and every kind that follows the generic rules:
// the statements CreateIndexes runs for the lines after dropping the
// existing indexes. fields are the table object's fields (the SQL Server
// single-column key widening looks up the key's field there).
std::vector<std::string> CreateIndexStatements(int kind, std::string_view tableName,
                                               const dataset::FieldDefs& fields,
                                               const std::vector<std::string>& indexLines);

// SQL Server (kind 1) catalogue queries and the texts built from them.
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
// The drops for the index names of a kind 1 table; "_WA" statistics are skipped.
std::vector<std::string> SqlServerDropStatements(std::string_view tableName,
                                                 const std::vector<std::string>& indexNames);

// The drops of a SQL Server ODBC (kind 2) or Access (kind 8) table's indexes.
std::vector<std::string> DropIndexStatements(int kind, std::string_view tableName,
                                             const std::vector<std::string>& indexNames);

}  // namespace corvane::db
