// What the catalogue says about tables, through the driver's catalogue
// functions (SQLTables, SQLColumns, SQLPrimaryKeys, SQLStatistics): their
// list, columns, keys, indexes and a CREATE TABLE put together from them.

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "db/odbc/odbc_connection.h"
#include "util/text.h"

namespace corvane::db::odbc_detail {

namespace {

// Returns nullopt for a missing column, a NULL cell, or text that does not begin with a number.
// Only the error code is checked, so trailing text is accepted: "12abc" reads as 12.
std::optional<long long> Number(const std::vector<std::optional<std::string>>& row,
                                std::size_t column) {
    if (column >= row.size() || !row[column]) return std::nullopt;
    const std::string& s = *row[column];
    long long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

// A missing column and a NULL cell both read as empty text, so callers cannot tell them apart from
// an empty value.
std::string Text(const std::vector<std::optional<std::string>>& row, std::size_t column) {
    return column < row.size() && row[column] ? *row[column] : std::string();
}

}  // namespace

// Only the fields are kept from describe, so not-found errors and the ftAutoInc marking carry
// over.
Result<dataset::FieldDefs> OdbcConnection::tableColumns(const TableRef& table) {
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    FieldDefs fields;
    for (ColumnDesc& c : *desc) fields.push_back(std::move(c.field));
    return fields;
}

// The result is cached after the first call, even when it is empty. Only PostgreSQL and SQL Server
// are asked; every other database, and a failed query, leave the empty schema cached, and the
// query is not tried again.
const std::string& OdbcConnection::defaultSchema() {
    if (defaultSchema_) return *defaultSchema_;
    const char* sql = nullptr;
    if (isPostgres()) {
        sql = "SELECT pg_catalog.current_schema()";
    } else if (dbms_ == "Microsoft SQL Server") {
        sql = "SELECT SCHEMA_NAME()";
    }
    std::string schema;
    if (sql) {
        // Keeps the first non-NULL value of the first column and ignores any later rows.
        struct First : RowSink {
            Status begin(const FieldDefs&) override { return Status::Ok(); }
            Status row(const ResultRow& r) override {
                if (value.empty() && !r.isNull(0)) value = std::string(r.getBytes(0));
                return Status::Ok();
            }
            std::string value;
        } first;
        if (query(sql, first).ok()) schema = first.value;
    }
    defaultSchema_ = schema;
    return *defaultSchema_;
}

// rc is the return code of the catalogue call already run on h. Every cell is read as text in
// two-byte UTF-16 units, hence size() / 2, and converted to UTF-8. A NULL cell becomes an empty
// optional, so each row has one entry per result column. Any failure returns only the status and
// no rows.
Result<std::vector<OdbcConnection::CatalogRow>> OdbcConnection::readCatalog(SQLHSTMT h,
                                                                            SQLSMALLINT rc,
                                                                            std::string_view what) {
    if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(h, &columns))) return fail(SQL_HANDLE_STMT, h, what);
    std::vector<CatalogRow> rows;
    std::string cell;
    for (;;) {
        const SQLRETURN f = SQLFetch(h);
        if (f == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(f)) return fail(SQL_HANDLE_STMT, h, what);
        CatalogRow row;
        for (SQLSMALLINT i = 1; i <= columns; ++i) {
            bool isNull = false;
            if (Status s =
                    readWhole(h, static_cast<SQLUSMALLINT>(i), Form::kText, cell, &isNull, what);
                !s.ok()) {
                return s;
            }
            if (isNull) {
                row.emplace_back();
            } else {
                std::string text;
                AppendUtf8(cell.data(), cell.size() / 2, text);
                row.emplace_back(std::move(text));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// With patterns, schema and name go through pattern() for catalogue functions that take search
// patterns; without, they are passed literally. An empty schema is passed as a null pointer with
// length 0. The wide strings are locals that outlive the call, which runs inside the return
// expression.
template <class Call>
Result<std::vector<OdbcConnection::CatalogRow>> OdbcConnection::readTableCatalog(
    const std::string& schema, const std::string& name, bool patterns, std::string_view what,
    Call call) {
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    std::u16string schemaW, nameW;
    if (patterns) {
        schemaW = pattern(schema);
        nameW = pattern(name);
    } else {
        AppendUtf16(schema, schemaW);
        AppendUtf16(name, nameW);
    }
    return readCatalog(st->get(),
                       call(st->get(), schema.empty() ? nullptr : W(schemaW),
                            static_cast<SQLSMALLINT>(schema.empty() ? 0 : SQL_NTS), W(nameW)),
                       what);
}

Result<std::vector<TableRef>> OdbcConnection::listTables() {
    const std::string what = "cannot list the tables";
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    // "%" asks for every table and "TABLE" for that type only; each row's type is still checked
    // again below.
    std::u16string all = u"%", type = u"TABLE";
    auto rows = readCatalog(
        st->get(), SQLTablesW(st->get(), nullptr, 0, nullptr, 0, W(all), SQL_NTS, W(type), SQL_NTS),
        what);
    if (!rows.ok()) return rows.status();
    const std::string& current = defaultSchema();
    std::vector<TableRef> tables;
    for (const CatalogRow& r : *rows) {
        if (!util::EqualsIgnoringAsciiCase(Text(r, 3), "TABLE")) continue;
        TableRef t{Text(r, 1), Text(r, 2)};
        // SQLite's own tables (sqlite_sequence) are listed as tables.
        if (dbms_ == "SQLite" && t.name.starts_with("sqlite_")) continue;
        // Tables in the current schema get an empty schema, and the sort puts those first, then
        // orders by schema, then by name. For example, with "public" current, public.b, a.x and
        // public.a come out as a, b, a.x.
        if (t.schema == current) t.schema.clear();
        tables.push_back(std::move(t));
    }
    std::sort(tables.begin(), tables.end(), [](const TableRef& a, const TableRef& b) {
        if (a.schema.empty() != b.schema.empty()) return a.schema.empty();
        return a.schema != b.schema ? a.schema < b.schema : a.name < b.name;
    });
    return tables;
}

// The cells follow SQLColumns' standard result set: 1 schema, 2 table, 3 column, 4 data type, 5
// type name, 6 size, 8 decimal digits, 10 nullability. Rows are kept only for the exact table
// name, and only from one schema.
Result<std::vector<ColumnDesc>> OdbcConnection::describe(const TableRef& table) {
    const std::string what = "cannot read the columns of " + table.text();
    const std::string schema = schemaOf(table);
    auto rows = readTableCatalog(
        schema, table.name, true, what,
        [](SQLHSTMT h, SQLWCHAR* schemaW, SQLSMALLINT schemaLength, SQLWCHAR* nameW) {
            return SQLColumnsW(h, nullptr, 0, schemaW, schemaLength, nameW, SQL_NTS, nullptr, 0);
        });
    if (!rows.ok()) return rows.status();
    std::vector<ColumnDesc> columns;
    std::optional<std::string> seenSchema;
    for (const CatalogRow& r : *rows) {
        if (Text(r, 2) != table.name) continue;  // a driver that took "_" for a wildcard
        const std::string rowSchema = Text(r, 1);
        // The schema is compared only when one was asked for and the row carries a non-NULL
        // schema.
        if (!schema.empty() && r.size() > 1 && r[1] && rowSchema != schema) continue;
        // Without a schema to go by, the first schema that has the table.
        if (!seenSchema) seenSchema = rowSchema;
        if (rowSchema != *seenSchema) continue;
        ColumnDesc c;
        c.sqlType = static_cast<SQLSMALLINT>(Number(r, 4).value_or(SQL_VARCHAR));
        c.typeName = Text(r, 5);
        c.size = Number(r, 6).value_or(0);
        c.digits = Number(r, 8).value_or(0);
        long long declaredSize = 0, declaredDigits = 0;
        // When DeclaredNumbers finds numbers in the type name, they replace the driver's size and
        // digits.
        if (DeclaredNumbers(c.typeName, &declaredSize, &declaredDigits)) {
            c.size = declaredSize;
            c.digits = declaredDigits;
        }
        // A missing nullability is taken as nullable, so the field is not required.
        const bool required = Number(r, 10).value_or(SQL_NULLABLE) == SQL_NO_NULLS;
        c.field = FieldFor(Text(r, 3), c.sqlType, c.size, c.digits, required, false);
        columns.push_back(std::move(c));
    }
    if (columns.empty()) return Status::NotFound(params_.alias + ": no table " + table.text());

    // Which columns the database fills: only a result's description says.
    std::string list;
    for (const ColumnDesc& c : columns) {
        if (!list.empty()) list += ", ";
        list += quoteIdentifier(c.field.name);
    }
    auto probe = newStatement(what);
    // WHERE 1 = 0 returns no rows but still describes the result. If the probe fails at any step,
    // the columns keep the fields mapped above without an error.
    auto sql = wide("SELECT " + list + " FROM " + quoteTable(table) + " WHERE 1 = 0", what);
    if (probe.ok() && sql.ok() && SQL_SUCCEEDED(SQLExecDirectW(probe->get(), W(*sql), SQL_NTS))) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            SQLLEN autoInc = SQL_FALSE;
            if (SQL_SUCCEEDED(SQLColAttributeW(probe->get(), static_cast<SQLUSMALLINT>(i + 1),
                                               SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr,
                                               &autoInc)) &&
                autoInc == SQL_TRUE && IsIntegerType(columns[i].sqlType)) {
                columns[i].field.type = FieldType::ftAutoInc;
            }
        }
    }
    return columns;
}

// The cells follow SQLPrimaryKeys: 3 column, 4 position in the key, 5 key name. name takes the
// last row's key name and is left untouched when there are no rows. The stable sort by position
// keeps fetch order for rows without a position, which read as 0.
Result<std::vector<std::string>> OdbcConnection::primaryKey(const TableRef& table,
                                                            std::string* name) {
    const std::string what = "cannot read the keys of " + table.text();
    auto rows = readTableCatalog(
        schemaOf(table), table.name, false, what,
        [](SQLHSTMT h, SQLWCHAR* schemaW, SQLSMALLINT schemaLength, SQLWCHAR* nameW) {
            return SQLPrimaryKeysW(h, nullptr, 0, schemaW, schemaLength, nameW, SQL_NTS);
        });
    if (!rows.ok()) return rows.status();
    std::vector<std::pair<long long, std::string>> parts;
    for (const CatalogRow& r : *rows) {
        if (Text(r, 2) != table.name) continue;
        parts.emplace_back(Number(r, 4).value_or(0), Text(r, 3));
        *name = Text(r, 5);
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> columns;
    for (auto& p : parts) columns.push_back(std::move(p.second));
    return columns;
}

// The cells follow SQLStatistics: 3 non-unique, 5 index name, 6 type, 7 position, 8 column, 12
// filter. Rows that are table statistics, have no type, have fewer than 9 cells, or have no index
// name are skipped.
Result<std::vector<IndexInfo>> OdbcConnection::tableIndexes(const TableRef& table) {
    const std::string what = "cannot read the indexes of " + table.text();
    std::string pkName;
    auto pk = primaryKey(table, &pkName);
    if (!pk.ok()) return pk.status();

    auto rows = readTableCatalog(
        schemaOf(table), table.name, false, what,
        [](SQLHSTMT h, SQLWCHAR* schemaW, SQLSMALLINT schemaLength, SQLWCHAR* nameW) {
            return SQLStatisticsW(h, nullptr, 0, schemaW, schemaLength, nameW, SQL_NTS,
                                  SQL_INDEX_ALL, SQL_QUICK);
        });
    if (!rows.ok()) return rows.status();

    struct Part {
        long long position;
        std::string column;
    };
    struct Index {
        std::string name;
        bool unique = false;
        bool unreadable = false;  // on an expression, or partial
        std::vector<Part> parts;
    };
    std::vector<Index> indexes;
    for (const CatalogRow& r : *rows) {
        if (Text(r, 2) != table.name) continue;
        if (Number(r, 6).value_or(SQL_TABLE_STAT) == SQL_TABLE_STAT || r.size() < 9 || !r[5])
            continue;
        const std::string indexName = Text(r, 5);
        auto it = std::find_if(indexes.begin(), indexes.end(),
                               [&](const Index& x) { return x.name == indexName; });
        if (it == indexes.end()) {
            // A non-unique value of 0 marks the index unique; a missing value counts as not
            // unique.
            indexes.push_back(Index{indexName, Number(r, 3).value_or(1) == 0, false, {}});
            it = indexes.end() - 1;
        }
        // A NULL column (an expression) or a non-empty filter (a partial index) marks the whole
        // index, and later all of it is dropped.
        if (!r[8] || (r.size() > 12 && r[12] && !r[12]->empty())) it->unreadable = true;
        it->parts.push_back(Part{Number(r, 7).value_or(0), Text(r, 8)});
    }

    std::vector<IndexInfo> out;
    std::vector<IndexInfo> others;
    std::vector<std::string> key = *pk;
    for (Index& x : indexes) {
        if (x.unreadable) continue;
        std::stable_sort(x.parts.begin(), x.parts.end(),
                         [](const Part& a, const Part& b) { return a.position < b.position; });
        IndexInfo info;
        info.name = x.name;
        for (Part& p : x.parts) info.columns.push_back(std::move(p.column));
        // For example, primaryKey gives (id, region) and a unique index lists (region, id): the
        // sorted sets are equal, so the key takes the index's order (region, id). If an index
        // matches by name only, with other columns, the key keeps its order and the index is still
        // left out.
        if (!key.empty()) {
            // The index behind the primary key: by its name, or unique on the
            // same columns. Its order is the key's (some drivers number the
            // key's columns in table order).
            std::vector<std::string> a = info.columns, b = key;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            if ((!pkName.empty() && x.name == pkName) || (x.unique && a == b)) {
                if (a == b) key = info.columns;
                continue;
            }
        }
        info.kind = x.unique ? IndexInfo::Kind::kUnique : IndexInfo::Kind::kPlain;
        others.push_back(std::move(info));
    }
    // The primary entry comes first, with the key name, which may be empty. It is emitted even
    // when no index matched, using primaryKey's order. The other indexes follow, sorted by name.
    if (!key.empty()) out.push_back(IndexInfo{pkName, key, IndexInfo::Kind::kPrimary});
    std::stable_sort(others.begin(), others.end(),
                     [](const IndexInfo& a, const IndexInfo& b) { return a.name < b.name; });
    for (IndexInfo& x : others) out.push_back(std::move(x));
    return out;
}

// The script holds each column's driver type name and NOT NULL, plus the primary key; no other
// index is written. The key order comes from tableIndexes when its first entry is the primary key;
// if tableIndexes fails, primaryKey's order stays.
Result<std::string> OdbcConnection::createTableScript(const TableRef& table) {
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    std::string pkName;
    auto pk = primaryKey(table, &pkName);
    if (!pk.ok()) return pk.status();
    if (!pk->empty()) {
        // The key's own column order (see tableIndexes).
        auto indexes = tableIndexes(table);
        if (indexes.ok() && !indexes->empty() && indexes->front().kind == IndexInfo::Kind::kPrimary)
            *pk = indexes->front().columns;
    }
    std::string sql = "CREATE TABLE " + quoteTable(table) + " (";
    bool first = true;
    for (const ColumnDesc& c : *desc) {
        sql += first ? "\n    " : ",\n    ";
        first = false;
        sql += quoteIdentifier(c.field.name) + " " + c.typeName;
        // A size is added only when the type name has no parentheses. For example, "VARCHAR" with
        // size 40 becomes VARCHAR(40), and "NUMERIC" with size 10 and 2 digits becomes
        // NUMERIC(10,2).
        if (c.typeName.find('(') == std::string::npos && c.size > 0) {
            if (IsLengthType(c.sqlType)) {
                sql += "(" + std::to_string(c.size) + ")";
            } else if (c.sqlType == SQL_DECIMAL || c.sqlType == SQL_NUMERIC) {
                sql += "(" + std::to_string(c.size) + "," + std::to_string(c.digits) + ")";
            }
        }
        if (c.field.required) sql += " NOT NULL";
    }
    if (!pk->empty()) {
        sql += ",\n    PRIMARY KEY (";
        for (std::size_t i = 0; i < pk->size(); ++i) {
            if (i > 0) sql += ", ";
            sql += quoteIdentifier((*pk)[i]);
        }
        sql += ")";
    }
    sql += "\n)";
    return sql;
}

}  // namespace corvane::db::odbc_detail
