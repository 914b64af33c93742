// What the catalogue says about tables: their list, columns, indexes,
// definitions and row estimates, read from information_schema and SHOW
// CREATE TABLE through fetchAll.

#include <algorithm>

#include "db/mysql/mysql_connection.h"

namespace corvane::db::mysql_detail {

Result<std::vector<TableRef>> MySqlConnection::listTables() {
    auto rows = fetchAll(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY TABLE_NAME",
        {}, "cannot list the tables");
    if (!rows.ok()) return rows.status();
    std::vector<TableRef> tables;
    tables.reserve(rows->size());
    for (auto& row : *rows) {
        // Rows whose name is NULL are skipped; each TableRef is built with an empty schema.
        if (row[0]) tables.push_back(TableRef{{}, std::move(*row[0])});
    }
    return tables;
}

Result<std::uint64_t> MySqlConnection::estimatedRowCount(const TableRef& table) {
    const std::vector<Value> params{Value(table.schema), Value(table.name)};
    // NULLIF turns an empty schema into NULL, so COALESCE falls back to the current database.
    auto rows = fetchAll(
        "SELECT TABLE_ROWS FROM information_schema.TABLES "
        "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?",
        params, "cannot read the table's statistics");
    if (!rows.ok()) return rows.status();
    // No row or a NULL TABLE_ROWS is reported as NotFound, not as zero.
    if (rows->empty() || rows->front().empty() || !rows->front()[0]) {
        return Status::NotFound(alias() + ": no statistics for " + table.text());
    }
    return static_cast<std::uint64_t>(std::stoull(*rows->front()[0]));
}

Result<std::vector<IndexInfo>> MySqlConnection::tableIndexes(const TableRef& table) {
    const std::vector<Value> params{Value(table.schema), Value(table.name)};
    // PRIMARY sorts first, then the other names, then column order, so all rows of one index
    // arrive together; the grouping loop below depends on this.
    auto rows = fetchAll(
        "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART, INDEX_TYPE "
        "FROM information_schema.STATISTICS "
        "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? "
        "ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX",
        params, "cannot read the table's indexes");
    if (!rows.ok()) return rows.status();
    // An empty result asks catalogColumns, which gives NotFound when the table has no columns: a
    // missing table is an error, while an existing table without indexes yields an empty list.
    if (rows->empty()) {
        // No index at all, or no table: only the latter is an error.
        auto columns = catalogColumns(table);
        if (!columns.ok()) return columns.status();
    }
    std::vector<IndexInfo> out;
    // Holds the name of the index being dropped; since its rows are consecutive, later rows of
    // that name are ignored.
    std::string skipped;  // a full-text, spatial or expression index
    for (auto& row : *rows) {
        const std::string name = row[0].value_or("");
        if (name == skipped) continue;
        const std::string type = row[4].value_or("");
        // A NULL COLUMN_NAME, or a FULLTEXT or SPATIAL type, drops the whole index, including any
        // entry already started from its earlier rows.
        if (!row[2] || type == "FULLTEXT" || type == "SPATIAL") {
            skipped = name;
            if (!out.empty() && out.back().name == name) out.pop_back();
            continue;
        }
        // A new entry starts when the name changes: PRIMARY is primary, NON_UNIQUE "0" is unique,
        // and a NULL NON_UNIQUE counts as "1", i.e. plain.
        if (out.empty() || out.back().name != name) {
            IndexInfo info{name, {}, IndexInfo::Kind::kPlain};
            if (name == "PRIMARY") {
                info.kind = IndexInfo::Kind::kPrimary;
            } else if (row[1].value_or("1") == "0") {
                info.kind = IndexInfo::Kind::kUnique;
            }
            out.push_back(std::move(info));
        }
        // A prefix index keeps its length: name(10).
        out.back().columns.push_back(*row[2] + (row[3] ? "(" + *row[3] + ")" : ""));
    }
    return out;
}

Result<std::string> MySqlConnection::createTableScript(const TableRef& table) {
    auto rows = fetchAll("SHOW CREATE TABLE " + quoteTable(table), {},
                         "cannot read the table's definition");
    if (!rows.ok()) return rows.status();
    // The statement is the second column of the single SHOW CREATE TABLE row; its absence is
    // NotFound.
    if (rows->empty() || rows->front().size() < 2 || !rows->front()[1]) {
        return Status::NotFound(alias() + ": no table " + table.text());
    }
    return *rows->front()[1];
}

Result<FieldDefs> MySqlConnection::tableColumns(const TableRef& table) {
    auto columns = catalogColumns(table);
    if (!columns.ok()) return columns.status();
    FieldDefs fields;
    fields.reserve(columns->size());
    for (const ColumnInfo& c : *columns) fields.push_back(MapColumn(c));
    return fields;
}

Result<std::vector<ColumnInfo>> MySqlConnection::catalogColumns(const TableRef& table) {
    const std::string what = "cannot read the columns of " + table.text();
    std::vector<Value> params;
    std::string sql =
        "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, CHARACTER_MAXIMUM_LENGTH, "
        "NUMERIC_PRECISION, NUMERIC_SCALE, IS_NULLABLE, EXTRA, DATETIME_PRECISION, "
        "TABLE_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ";
    // An empty schema uses DATABASE() directly instead of a placeholder, so params stays in
    // placeholder order: schema when given, then name.
    if (table.schema.empty()) {
        sql += "DATABASE()";
    } else {
        sql += "?";
        params.emplace_back(table.schema);
    }
    sql += " AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
    params.emplace_back(table.name);
    auto rows = fetchAll(sql, params, what);
    if (!rows.ok()) return rows.status();
    // The catalogue compares names ignoring case; where the server keeps
    // names apart by case, keep only the exact one.
    const bool exact = std::any_of(rows->begin(), rows->end(),
                                   [&](const auto& r) { return r[9] && *r[9] == table.name; });
    std::vector<ColumnInfo> columns;
    for (const auto& row : *rows) {
        if (exact && !(row[9] && *row[9] == table.name)) continue;
        columns.push_back(InfoFromCatalog(row));
    }
    // No columns at all is NotFound, which tableIndexes relies on to tell a missing table from one
    // without indexes.
    if (columns.empty()) {
        return Status::NotFound(params_.alias + ": " + what + ": no such table");
    }
    return columns;
}

}  // namespace corvane::db::mysql_detail
