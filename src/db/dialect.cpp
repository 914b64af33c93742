#include "db/dialect.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "db/structure.h"
#include "db/text_rows.h"
#include "util/text.h"

namespace corvane::db {

using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;

namespace {

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
    return util::AsciiUpper(text).find(util::AsciiUpper(word)) != std::string::npos;
}

std::string N(std::uint32_t n) {
    return std::to_string(n);
}

std::string DecimalWith(std::string_view type, unsigned precision, unsigned scale) {
    return std::string(type) + "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
}

// SQLite names the index of a UNIQUE constraint "sqlite_autoindex_...", and
// keeps such names for itself; catalogues read through ODBC call it a
// unique index.
bool IsSqliteAutoIndex(std::string_view name) {
    return name.size() > 17 &&
           util::EqualsIgnoringAsciiCase(name.substr(0, 17), "sqlite_autoindex_");
}

bool ContainsName(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return util::EqualsIgnoringAsciiCase(n, name);
    });
}

// Paradox and every engine reached through the generic dataset path: no
// null-ness texts, a field-list form of the column lines.
class ParadoxDialect final : public Dialect {
public:
    ParadoxDialect() : Dialect(EngineKind::kParadox, '"', '"') {}

    ColumnType columnType(const FieldDef& f) const override {
        ColumnType c = Dialect::columnType(f);
        c.nullText.clear();
        return c;
    }
    std::span<const TypeName> typeNames() const override {
        static constexpr TypeName kNames[] = {{FieldType::ftInteger, "Integer"},
                                              {FieldType::ftBoolean, "Boolean"},
                                              {FieldType::ftDateTime, "TimeStamp"},
                                              {FieldType::ftMemo, "Memo"},
                                              {FieldType::ftGraphic, "Graphic"}};
        return kNames;
    }

    std::string columnLine(const FieldDef& f, bool fieldList, std::string_view prefix,
                           bool last) const override {
        ColumnType c = columnType(f);
        if (fieldList) {
            if (f.type == FieldType::ftString) c.type = "STRING," + N(f.size);
            if (f.type == FieldType::ftCurrency) c.type = "CURRENCY";
            if (f.type == FieldType::ftDateTime) c.type = "DATETIME";
        }
        if (c.type.empty()) return {};
        const std::string name = quoteName(f.name);
        std::string line = fieldList ? std::string(prefix) + " " + name + "," + c.type
                                     : " " + std::string(prefix) + " " + name + " " + c.type;
        if (!last && !fieldList) line += ",";
        return line;
    }

    bool readsIndexLines() const override { return true; }
    bool dropsIndexes() const override { return false; }  // they go with the files
};

class SqlServerDialect final : public Dialect {
public:
    explicit SqlServerDialect(EngineKind kind) : Dialect(kind, '[', ']') {}

    std::span<const TypeName> typeNames() const override {
        static constexpr TypeName kNames[] = {{FieldType::ftAutoInc, "INT  IDENTITY (1, 1) "},
                                              {FieldType::ftBlob, "Image"},
                                              {FieldType::ftParadoxOle, "Image"}};
        return kNames;
    }

    std::vector<std::string> createIndexStatements(
        std::string_view tableName, const FieldDefs& fields,
        const std::vector<std::string>& indexLines) const override;

    Result<std::string> createScript(Connection& connection,
                                     std::string_view tableName) const override;
    bool readsIndexLines() const override { return kind() == EngineKind::kMsSql; }
    Status readIndexLines(Connection& connection, std::string_view tableName,
                          std::vector<std::string>& list) const override;
    Result<IndexDrops> dropIndexStatements(Connection& connection,
                                           std::string_view tableName) const override;

    Result<bool> hasTable(Connection& connection, const TableRef& table) const override {
        TextRows count;
        const std::vector<dataset::Value> params{dataset::Value(table.name)};
        Status s = connection.query(
            " SELECT Count(*) FROM sysobjects  WHERE type = 'U' AND name = ? ", params, count);
        if (!s.ok()) return s;
        const auto values = count.column(0);
        return !values.empty() && values[0] != "0" && !values[0].empty();
    }

protected:
    std::string longText() const override { return "VarChar(max)"; }
    std::string longBinary() const override { return "Image"; }
    std::span<const TypeName> extendedNames() const override {
        static constexpr TypeName kNames[] = {{FieldType::ftGuid, "UniqueIdentifier"},
                                              {FieldType::ftTimeStamp, "DateTime2"}};
        return kNames;
    }
    std::string extendedType(const FieldDef& f) const override {
        if (f.type == FieldType::ftWideString && f.size > 0) return "NVarChar(" + N(f.size) + ")";
        return Dialect::extendedType(f);
    }
    std::string decimalType(unsigned p, unsigned s) const override {
        return p >= 1 && p <= 38 ? DecimalWith("Decimal", p, s) : "VarChar(max)";
    }
    std::string binaryType(bool fixed, std::uint32_t size) const override {
        if (size > 8000) return "Image";
        return (fixed ? "Binary(" : "VarBinary(") + N(size) + ")";
    }
};

class MySqlDialect final : public Dialect {
public:
    MySqlDialect() : Dialect(EngineKind::kMySql, '`', '`') {}

    ColumnType columnType(const FieldDef& f) const override {
        ColumnType c = Dialect::columnType(f);
        // MEDIUMBLOB and MEDIUMTEXT end at 16 MiB; longer values need the LONG types.
        const bool large = f.size > 16777215;
        switch (f.type) {
            case FieldType::ftFloat:
            case FieldType::ftCurrency:
                c.type = " Double";
                break;
            case FieldType::ftTime:
                // MySQL keeps no fractions of a second unless the column asks for them.
                if (f.scale > 0) c.type = "Time(" + N(f.scale) + ")";
                break;
            case FieldType::ftDateTime:
                if (f.scale > 0) c.type = "DateTime(" + N(f.scale) + ")";
                break;
            case FieldType::ftAutoInc:
                c.type = "INT UNSIGNED ";
                c.nullText = f.required ? " Not Null " : " Null ";
                c.suffix = "AUTO_INCREMENT PRIMARY KEY";
                break;
            case FieldType::ftBlob:
            case FieldType::ftGraphic:
                c.type = large ? "LONGBLOB" : "MEDIUMBLOB";
                break;
            case FieldType::ftMemo:
                c.type = large ? "LONGTEXT" : "MEDIUMTEXT";
                break;
            default:
                break;
        }
        return c;
    }

    // MySQL has no unique constraints apart from unique indexes.
    IndexInfo::Kind wantedKind(const IndexLine& line) const override {
        IndexInfo::Kind k = Dialect::wantedKind(line);
        return k == IndexInfo::Kind::kUniqueConstraint ? IndexInfo::Kind::kUnique : k;
    }

    // A prefix length stays outside the quotes: name(10) -> `name`(10).
    std::string keyColumnList(const std::vector<std::string>& columns) const override {
        std::string out;
        for (const std::string& column : columns) {
            out += out.empty() ? "" : ", ";
            if (column.size() > 3 && column.back() == ')') {
                const std::size_t open = column.rfind('(');
                if (open != std::string::npos && open > 0 && open + 2 < column.size() &&
                    std::all_of(column.begin() + static_cast<long>(open) + 1, column.end() - 1,
                                [](unsigned char c) { return std::isdigit(c); })) {
                    out += quoteName(column.substr(0, open)) + column.substr(open);
                    continue;
                }
            }
            out += quoteName(column);
        }
        return out;
    }

    IndexUpkeep indexUpkeep() const override { return IndexUpkeep::kMatch; }
    bool readsIndexLines() const override { return true; }
    bool altersIndexesInOneStatement() const override { return true; }

    Result<std::string> createScript(Connection& connection,
                                     std::string_view tableName) const override {
        TextRows rows;
        const std::string sql = "Show Create Table " + quoteTable(tableName);
        if (Status s = connection.query(sql, rows); !s.ok()) return s;
        if (rows.rows.empty() || rows.fields.size() < 2) {
            return Status::NotFound(connection.alias() + ": no table " + std::string(tableName));
        }
        return rows.rows.front()[1];
    }

    Result<IndexDrops> dropIndexStatements(Connection& connection,
                                           std::string_view tableName) const override;

    Result<bool> hasTable(Connection& connection, const TableRef& table) const override {
        TextRows names;
        // A failing listing is taken as "exists", so a drop is attempted and its error shows.
        if (!connection.query(" Show Tables", names).ok()) return true;
        return ContainsName(names.column(0), table.name);
    }

protected:
    std::string longText() const override { return "LONGTEXT"; }
    std::string longBinary() const override { return "LONGBLOB"; }
    std::span<const TypeName> extendedNames() const override {
        static constexpr TypeName kNames[] = {{FieldType::ftWord, "SmallInt Unsigned"}};
        return kNames;
    }
    std::string extendedType(const FieldDef& f) const override {
        switch (f.type) {
            case FieldType::ftFixedChar:
                if (f.size > 255) return "VarChar(" + N(f.size) + ")";
                return Dialect::extendedType(f);
            case FieldType::ftTimeStamp:
                // DATETIME rather than TIMESTAMP: no time-zone shift, no 2038 limit.
                return f.scale > 0 ? "DateTime(" + N(f.scale) + ")" : "DateTime";
            default:
                return Dialect::extendedType(f);
        }
    }
    std::string decimalType(unsigned p, unsigned s) const override {
        return p >= 1 && p <= 65 && s <= 30 ? DecimalWith("Decimal", p, s) : "LONGTEXT";
    }
    std::string binaryType(bool fixed, std::uint32_t size) const override {
        if (fixed && size <= 255) return "Binary(" + N(size) + ")";
        return size <= 65532 ? "VarBinary(" + N(size) + ")" : "LONGBLOB";
    }
};

class SqliteDialect final : public Dialect {
public:
    SqliteDialect() : Dialect(EngineKind::kSqLite, '"', '"') {}

    std::span<const TypeName> typeNames() const override {
        // A column declared BLOB converts no value, so each variant keeps its
        // class as it did in the column it came from.
        static constexpr TypeName kNames[] = {{FieldType::ftCurrency, "Float"},
                                              {FieldType::ftGraphic, "Longvarbinary"},
                                              {FieldType::ftVariant, "Blob"}};
        return kNames;
    }

    IndexInfo::Kind wantedKind(const IndexLine& line) const override {
        if (!line.primary && IsSqliteAutoIndex(line.name)) {
            return IndexInfo::Kind::kUniqueConstraint;
        }
        return Dialect::wantedKind(line);
    }
    // Unique constraints carry names of SQLite's choosing.
    bool matches(const IndexInfo& have, const IndexLine& want) const override {
        if (have.kind == IndexInfo::Kind::kUniqueConstraint) return sameKindAndColumns(have, want);
        return Dialect::matches(have, want);
    }

    IndexUpkeep indexUpkeep() const override { return IndexUpkeep::kMatch; }
    bool readsIndexLines() const override { return true; }
    bool addsKeysByRebuild() const override { return true; }
    std::string dropKeyStatement(const TableRef& table, const IndexInfo& key) const override {
        // Keys declared in the table's definition go only with the table.
        if (key.kind != IndexInfo::Kind::kUnique && key.kind != IndexInfo::Kind::kPlain) return {};
        if (IsSqliteAutoIndex(key.name)) return {};
        return "DROP INDEX " + quoteTable(TableRef{table.schema, key.name});
    }
    IndexInfo catalogueKey(IndexInfo key) const override {
        if (key.kind == IndexInfo::Kind::kUnique && IsSqliteAutoIndex(key.name)) {
            key.kind = IndexInfo::Kind::kUniqueConstraint;
        }
        return key;
    }

protected:
    std::span<const TypeName> extendedNames() const override {
        static constexpr TypeName kNames[] = {{FieldType::ftAutoInc, "Integer Primary Key"}};
        return kNames;
    }
    std::string binaryType(bool, std::uint32_t) const override { return longBinary(); }
};

class PostgreSqlDialect final : public Dialect {
public:
    PostgreSqlDialect() : Dialect(EngineKind::kPostgreSql, '"', '"') {}

    std::span<const TypeName> typeNames() const override {
        // A smallint would not take boolean expressions: the restored column
        // keeps the boolean type. PostgreSQL has no type named Blob.
        static constexpr TypeName kNames[] = {{FieldType::ftBoolean, "Boolean"},
                                              {FieldType::ftDateTime, "Timestamp"},
                                              {FieldType::ftBlob, "bytea"},
                                              {FieldType::ftGraphic, "bytea"},
                                              {FieldType::ftParadoxOle, "bytea"}};
        return kNames;
    }

    IndexUpkeep indexUpkeep() const override { return IndexUpkeep::kMatch; }
    bool readsIndexLines() const override { return true; }
    std::string dropKeyStatement(const TableRef& table, const IndexInfo& key) const override {
        if (key.kind == IndexInfo::Kind::kPrimary ||
            key.kind == IndexInfo::Kind::kUniqueConstraint) {
            return "ALTER TABLE " + quoteTable(table) + " DROP CONSTRAINT " + quoteName(key.name);
        }
        return "DROP INDEX " + quoteTable(TableRef{table.schema, key.name});
    }

    Result<bool> hasTable(Connection& connection, const TableRef& table) const override {
        TextRows names;
        const std::vector<dataset::Value> params{dataset::Value(table.schema)};
        Status s = connection.query(
            " SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES "
            "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), current_schema())",
            params, names);
        if (!s.ok()) return s;
        return ContainsName(names.column(0), table.name);
    }

protected:
    std::string longBinary() const override { return "bytea"; }
    std::span<const TypeName> extendedNames() const override {
        // The field does not record an auto-increment integer's width: the
        // widest holds every value.
        static constexpr TypeName kNames[] = {
            {FieldType::ftGuid, "Uuid"},
            {FieldType::ftAutoInc, "BigInt Generated By Default As Identity"}};
        return kNames;
    }
    std::string decimalType(unsigned p, unsigned s) const override {
        return p >= 1 && p <= 1000 ? DecimalWith("Numeric", p, s) : "Numeric";
    }
    std::string binaryType(bool, std::uint32_t) const override { return longBinary(); }
};

// Engines whose catalogue is not read: every table is taken to exist, and
// indexes are left as they are.
class UncataloguedDialect : public Dialect {
public:
    explicit UncataloguedDialect(EngineKind kind) : Dialect(kind, '"', '"') {}
    IndexUpkeep indexUpkeep() const override { return IndexUpkeep::kNone; }
    bool dropsIndexes() const override { return false; }
    bool readsTableCatalogue() const override { return false; }
};

class OracleDialect final : public UncataloguedDialect {
public:
    OracleDialect() : UncataloguedDialect(EngineKind::kOracle) {}

    std::span<const TypeName> typeNames() const override {
        static constexpr TypeName kNames[] = {{FieldType::ftCurrency, "Float"},
                                              {FieldType::ftDateTime, "Date"},
                                              {FieldType::ftMemo, "LONG"},
                                              {FieldType::ftGraphic, "LONG"}};
        return kNames;
    }

protected:
    std::string longText() const override { return "CLOB"; }
    std::span<const TypeName> extendedNames() const override {
        static constexpr TypeName kNames[] = {
            {FieldType::ftLargeint, "Number(19)"},
            {FieldType::ftAutoInc, "Number(19) Generated By Default As Identity"}};
        return kNames;
    }
    std::string decimalType(unsigned p, unsigned s) const override {
        return p >= 1 && p <= 38 ? DecimalWith("Number", p, s) : "Number";
    }
    std::string binaryType(bool, std::uint32_t size) const override {
        return size <= 2000 ? "Raw(" + N(size) + ")" : "Blob";
    }
};

class DbaseDialect final : public UncataloguedDialect {
public:
    DbaseDialect() : UncataloguedDialect(EngineKind::kDbase) {}
};

class AccessDialect final : public Dialect {
public:
    AccessDialect() : Dialect(EngineKind::kAccess, '[', ']') {}

    std::span<const TypeName> typeNames() const override {
        static constexpr TypeName kNames[] = {{FieldType::ftBlob, "Image"},
                                              {FieldType::ftParadoxOle, "Image"},
                                              {FieldType::ftMemo, "Memo"}};
        return kNames;
    }

    std::string dropIndexStatement(std::string_view tableName,
                                   std::string_view indexName) const override {
        return "Drop Index  " + quoteName(indexName) + " ON  " + quoteTable(tableName);
    }

    bool unopenedDatabaseHasNoTables() const override { return true; }
    // The ODBC driver's table list, by name alone.
    Result<bool> hasTable(Connection& connection, const TableRef& table) const override {
        auto tables = connection.listTables();
        if (!tables.ok()) return tables.status();
        return std::any_of(tables->begin(), tables->end(), [&](const TableRef& t) {
            return util::EqualsIgnoringAsciiCase(t.name, table.name);
        });
    }

protected:
    std::string longText() const override { return "Memo"; }
    std::string longBinary() const override { return "Image"; }
    std::span<const TypeName> extendedNames() const override {
        static constexpr TypeName kNames[] = {{FieldType::ftLargeint, "Decimal(19,0)"},
                                              {FieldType::ftTimeStamp, "DateTime"},
                                              {FieldType::ftAutoInc, "Counter"}};
        return kNames;
    }
    std::string decimalType(unsigned p, unsigned s) const override {
        return p >= 1 && p <= 28 ? DecimalWith("Decimal", p, s) : "Memo";
    }
    std::string binaryType(bool, std::uint32_t size) const override {
        return size <= 510 ? "Binary(" + N(size) + ")" : "Image";
    }
};

bool ContainsDbo(std::string_view name) {
    for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
        if (util::EqualsIgnoringAsciiCase(name.substr(i, 4), "DBO.")) return true;
    }
    return false;
}

// Whether the key holds an auto-increment column: MySQL keeps such a
// column only while a key starts with it, so that key cannot be dropped.
bool HoldsAutoIncrement(Connection& conn, const TableRef& table, const IndexInfo& key) {
    auto columns = conn.tableColumns(table);
    if (!columns.ok()) return false;
    for (const FieldDef& f : *columns) {
        if (f.type == FieldType::ftAutoInc && !key.columns.empty() &&
            util::EqualsIgnoringAsciiCase(key.columns.front(), f.name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

const Dialect& Dialect::For(EngineKind kind) {
    static const ParadoxDialect paradox;
    static const SqlServerDialect msSql(EngineKind::kMsSql);
    static const SqlServerDialect sqlServer(EngineKind::kSqlServer);
    static const MySqlDialect mySql;
    static const SqliteDialect sqlite;
    static const PostgreSqlDialect postgreSql;
    static const OracleDialect oracle;
    static const DbaseDialect dbase;
    static const AccessDialect access;
    switch (kind) {
        case EngineKind::kMsSql:
            return msSql;
        case EngineKind::kSqlServer:
            return sqlServer;
        case EngineKind::kMySql:
            return mySql;
        case EngineKind::kSqLite:
            return sqlite;
        case EngineKind::kPostgreSql:
            return postgreSql;
        case EngineKind::kOracle:
            return oracle;
        case EngineKind::kDbase:
            return dbase;
        case EngineKind::kAccess:
            return access;
        case EngineKind::kParadox:
            break;
    }
    return paradox;
}

std::string Dialect::quoteTable(const TableRef& table) const {
    if (table.schema.empty()) return quoteName(table.name);
    return quoteName(table.schema) + "." + quoteName(table.name);
}

std::string Dialect::quoteTable(std::string_view tableText) const {
    return quoteTable(TableRef::Parse(tableText));
}

ColumnType Dialect::columnType(const FieldDef& f) const {
    // The standard column of each field type whose column is a name alone.
    static constexpr TypeName kStandard[] = {
        {FieldType::ftSmallint, "Int"},
        {FieldType::ftInteger, "Int"},
        {FieldType::ftBoolean, " Smallint"},
        {FieldType::ftFloat, "Float"},
        {FieldType::ftCurrency, "Money"},
        {FieldType::ftDate, "Date"},
        {FieldType::ftTime, "Time"},
        {FieldType::ftDateTime, "DateTime"},
        {FieldType::ftBlob, "Blob"},
        {FieldType::ftParadoxOle, "Blob"},
        {FieldType::ftGraphic, "Image"},
        // PostgreSQL too: a bytea column would hand text back as bytes.
        {FieldType::ftMemo, "Text"}};
    ColumnType c;
    c.nullText = f.required ? " Not Null " : " Null ";
    std::string& t = c.type;
    if (f.type == FieldType::ftString) {
        // A string without a declared length holds text of any length.
        t = f.size > 0 ? "VarChar(" + N(f.size) + ")" : longText();
    } else if (f.type == FieldType::ftAutoInc) {
        t = extendedType(f);
        // Identity and rowid columns never hold NULL.
        c.nullText = " Not Null ";
    } else if (f.type == FieldType::ftVariant) {
        t = longText();  // the values' text, where no column keeps each value's class
    } else {
        const auto standard = std::find_if(std::begin(kStandard), std::end(kStandard),
                                           [&](const TypeName& n) { return n.type == f.type; });
        t = standard != std::end(kStandard) ? std::string(standard->name) : extendedType(f);
    }
    for (const TypeName& n : typeNames()) {
        if (n.type == f.type) {
            t = n.name;
            break;
        }
    }
    return c;
}

std::string Dialect::extendedType(const FieldDef& f) const {
    for (const TypeName& n : extendedNames()) {
        if (n.type == f.type) return n.name;
    }
    switch (f.type) {
        case FieldType::ftWord:
            return "Int";
        case FieldType::ftLargeint:
            return "BigInt";
        case FieldType::ftBCD:
        case FieldType::ftFMTBcd:
            return decimalType(f.precision, f.scale);
        case FieldType::ftWideString:
            return f.size == 0 ? longText() : "VarChar(" + N(f.size) + ")";
        case FieldType::ftFixedChar:
            return f.size == 0 ? longText() : "Char(" + N(f.size) + ")";
        case FieldType::ftBytes:
        case FieldType::ftVarBytes:
            if (f.size == 0) return longBinary();
            return binaryType(f.type == FieldType::ftBytes, f.size);
        case FieldType::ftFmtMemo:
            return longText();
        case FieldType::ftTypedBinary:
        case FieldType::ftDBaseOle:
            return longBinary();
        case FieldType::ftGuid:
            return "Char(" + N(f.size > 0 ? f.size : 38) + ")";
        case FieldType::ftTimeStamp:
            return "Timestamp";
        case FieldType::ftAutoInc:
            return "Integer";
        default:
            return {};
    }
}

std::string Dialect::decimalType(unsigned precision, unsigned scale) const {
    return precision >= 1 ? DecimalWith("Decimal", precision, scale) : "Numeric";
}

std::string Dialect::binaryType(bool, std::uint32_t) const {
    return longBinary();
}

std::string Dialect::columnLine(const FieldDef& f, bool, std::string_view prefix, bool last) const {
    const ColumnType c = columnType(f);
    if (c.type.empty()) return {};
    std::string line =
        " " + std::string(prefix) + " " + quoteName(f.name) + " " + c.type + c.nullText + c.suffix;
    if (!last) line += ",";
    return line;
}

IndexInfo::Kind Dialect::wantedKind(const IndexLine& line) const {
    if (line.primary) return IndexInfo::Kind::kPrimary;
    if (line.uniqueConstraint) return IndexInfo::Kind::kUniqueConstraint;
    if (line.uniqueIndex) return IndexInfo::Kind::kUnique;
    return IndexInfo::Kind::kPlain;
}

bool Dialect::sameKindAndColumns(const IndexInfo& have, const IndexLine& want) const {
    return have.kind == wantedKind(want) && have.columns.size() == want.columns.size() &&
           std::equal(have.columns.begin(), have.columns.end(), want.columns.begin(),
                      [](const std::string& x, const std::string& y) {
                          return util::EqualsIgnoringAsciiCase(x, y);
                      });
}

bool Dialect::matches(const IndexInfo& have, const IndexLine& want) const {
    if (!sameKindAndColumns(have, want)) return false;
    // A primary key carries a name of the engine's choosing.
    if (have.kind == IndexInfo::Kind::kPrimary) return true;
    return util::EqualsIgnoringAsciiCase(have.name, want.name);
}

std::string Dialect::keyColumnList(const std::vector<std::string>& columns) const {
    std::string out;
    for (const std::string& c : columns) out += (out.empty() ? "" : ", ") + quoteName(c);
    return out;
}

std::vector<std::string> Dialect::createIndexStatements(
    std::string_view tableName, const FieldDefs&,
    const std::vector<std::string>& indexLines) const {
    const std::string table = quoteTable(tableName);
    std::vector<std::string> out;
    for (const std::string& text : indexLines) {
        if (text.empty()) continue;
        const IndexLine line = ParseIndexLine(text);
        std::string columns;
        for (const std::string& c : line.columns) {
            columns += (columns.empty() ? "" : ",") + quoteName(c);
        }
        out.push_back((line.unique() ? " CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                      quoteName(line.name) + " ON " + table + "(" + columns + ")");
    }
    return out;
}

std::string Dialect::dropIndexStatement(std::string_view tableName,
                                        std::string_view indexName) const {
    return "Drop Index  " + quoteTable(tableName) + "." + quoteName(indexName);
}

std::string Dialect::dropKeyStatement(const TableRef& table, const IndexInfo& key) const {
    return dropIndexStatement(table.text(), key.name);
}

IndexInfo Dialect::catalogueKey(IndexInfo key) const {
    return key;
}

Result<std::string> Dialect::createScript(Connection& connection,
                                          std::string_view tableName) const {
    return connection.createTableScript(TableRef::Parse(tableName));
}

Status Dialect::readIndexLines(Connection& connection, std::string_view tableName,
                               std::vector<std::string>& list) const {
    list.clear();
    if (!readsIndexLines()) return Status::Ok();
    auto indexes = connection.tableIndexes(TableRef::Parse(tableName));
    if (!indexes.ok()) return indexes.status();
    for (const IndexInfo& index : *indexes) list.push_back(IndexLineFor(index));
    return Status::Ok();
}

Result<Dialect::IndexDrops> Dialect::dropIndexStatements(Connection& connection,
                                                         std::string_view tableName) const {
    const TableRef table = TableRef::Parse(tableName);
    auto indexes = connection.tableIndexes(table);
    if (!indexes.ok()) return indexes.status();
    IndexDrops drops;
    for (const IndexInfo& i : *indexes) {
        std::string sql = dropKeyStatement(table, catalogueKey(i));
        if (!sql.empty()) drops.statements.push_back(std::move(sql));
    }
    return drops;
}

Result<bool> Dialect::hasTable(Connection& connection, const TableRef& table) const {
    // The connection's table list, schema and name.
    auto tables = connection.listTables();
    if (!tables.ok()) return tables.status();
    return std::any_of(tables->begin(), tables->end(), [&](const TableRef& t) {
        return util::EqualsIgnoringAsciiCase(t.schema, table.schema) &&
               util::EqualsIgnoringAsciiCase(t.name, table.name);
    });
}

// ---- SQL Server -----------------------------------------------------------

std::vector<std::string> SqlServerDialect::createIndexStatements(
    std::string_view tableName, const FieldDefs& fields,
    const std::vector<std::string>& indexLines) const {
    const std::string table = quoteTable(tableName);
    const std::string bareName = TableRef::Parse(tableName).name;
    std::vector<std::string> out;
    for (const std::string& text : indexLines) {
        if (text.empty()) continue;
        const IndexLine line = ParseIndexLine(text);
        std::string columns;
        for (const std::string& c : line.columns) {
            columns += (columns.empty() ? "" : ",") + quoteName(c);
        }
        if (!line.unique() || line.fieldPart.empty()) {
            out.push_back((line.unique() ? " CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                          quoteName(line.name) + " ON " + table + "(" + columns + ")");
            continue;
        }
        const int at = dataset::FindField(fields, line.fieldPart);
        // Only text columns are widened: a key column must be NOT NULL, and a
        // length means nothing to the other types.
        if (at >= 0) {
            const FieldDef& f = fields[static_cast<std::size_t>(at)];
            std::string type;
            if (f.type == FieldType::ftString) type = "VARCHAR(";
            if (f.type == FieldType::ftWideString) type = "NVARCHAR(";
            if (f.type == FieldType::ftFixedChar) type = "CHAR(";
            if (!type.empty() && f.size > 0) {
                out.push_back(" ALTER TABLE " + table + " Alter Column " + quoteName(f.name) + " " +
                              type + N(f.size) + ") Not Null ");
            }
        }
        const std::string head = " ALTER TABLE " + table + " ADD CONSTRAINT ";
        const std::string tail = " NONCLUSTERED (" + columns + ") ON [PRIMARY]";
        if (line.uniqueIndex) {
            std::string suffix;
            for (const std::string& c : line.columns) suffix += "_" + c;
            out.push_back(head + quoteName("UK_" + bareName + suffix) + " UNIQUE " + tail);
        } else if (line.uniqueConstraint) {
            out.push_back(head + quoteName("PK_" + bareName) + " UNIQUE " + tail);
        } else {
            out.push_back(head + quoteName("PK_" + bareName) + " PRIMARY KEY " + tail);
        }
    }
    return out;
}

Result<std::string> SqlServerDialect::createScript(Connection& connection,
                                                   std::string_view tableName) const {
    if (kind() != EngineKind::kMsSql) return Dialect::createScript(connection, tableName);
    TextRows rows;
    if (Status s = connection.query(SqlServerColumnsQuery(tableName), rows); !s.ok()) return s;
    std::vector<SqlServerColumn> columns;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        columns.push_back({rows.cell(i, "name"), rows.cell(i, "fieldtype"), rows.cell(i, "length"),
                           rows.cell(i, "isnullable")});
    }
    return SqlServerCreateScript(tableName, columns);
}

Status SqlServerDialect::readIndexLines(Connection& connection, std::string_view tableName,
                                        std::vector<std::string>& list) const {
    list.clear();
    if (kind() != EngineKind::kMsSql) return Status::Ok();
    TextRows indexes;
    if (Status s = connection.query(SqlServerIndexListQuery(tableName), indexes); !s.ok()) return s;
    for (std::size_t i = 0; i < indexes.rows.size(); ++i) {
        const std::string name = indexes.rows[i].empty() ? "" : indexes.rows[i][0];
        TextRows cols;
        if (Status s = connection.query(SqlServerIndexColumnsQuery(tableName, name), cols);
            !s.ok()) {
            return s;
        }
        std::string fields;
        for (std::size_t r = 0; r < cols.rows.size(); ++r) {
            fields += (fields.empty() ? "" : ";") + cols.cell(r, "FDNAME");
        }
        std::string lineName = name;
        if (lineName.empty() && cols.rows.size() == 1) lineName = "BY" + fields;
        list.push_back(lineName + "," + fields + ",[" + SqlServerIndexKindWord(name) + "]");
    }
    return Status::Ok();
}

Result<Dialect::IndexDrops> SqlServerDialect::dropIndexStatements(
    Connection& connection, std::string_view tableName) const {
    IndexDrops drops;
    if (kind() == EngineKind::kMsSql) {
        // Best effort: statistics and system names fail harmlessly.
        drops.bestEffort = true;
        TextRows names;
        if (!connection.query(SqlServerIndexNamesQuery(tableName), names).ok()) return drops;
        std::vector<std::string> list;
        for (const auto& row : names.rows) list.push_back(row.empty() ? "" : row[0]);
        drops.statements = SqlServerDropStatements(tableName, list);
        return drops;
    }
    const TableRef table = TableRef::Parse(tableName);
    const TableRef listed = ContainsDbo(tableName) ? table : TableRef{"dbo", table.name};
    auto indexes = connection.tableIndexes(listed);
    if (!indexes.ok()) return indexes.status();
    for (const IndexInfo& i : *indexes) {
        drops.statements.push_back(dropIndexStatement(tableName, i.name));
    }
    return drops;
}

// ---- MySQL ----------------------------------------------------------------

Result<Dialect::IndexDrops> MySqlDialect::dropIndexStatements(Connection& connection,
                                                              std::string_view tableName) const {
    const TableRef table = TableRef::Parse(tableName);
    auto indexes = connection.tableIndexes(table);
    if (!indexes.ok()) return indexes.status();
    // One statement, so the table is rebuilt once.
    std::string clauses;
    for (const IndexInfo& i : *indexes) {
        if (i.kind == IndexInfo::Kind::kPrimary && HoldsAutoIncrement(connection, table, i)) {
            continue;
        }
        clauses += (clauses.empty() ? " " : ", ") + (i.kind == IndexInfo::Kind::kPrimary
                                                         ? std::string("Drop Primary Key")
                                                         : "Drop Index " + quoteName(i.name));
    }
    IndexDrops drops;
    if (!clauses.empty()) drops.statements.push_back("Alter Table " + quoteTable(table) + clauses);
    return drops;
}

// ---- Index lines ----------------------------------------------------------

IndexLine ParseIndexLine(std::string_view line) {
    IndexLine out;
    const std::size_t c1 = line.find(',');
    out.name = std::string(line.substr(0, c1));
    std::string_view kindPart;
    if (c1 != std::string_view::npos) {
        const std::size_t c2 = line.find(',', c1 + 1);
        if (c2 != std::string_view::npos) {
            out.fieldPart = std::string(line.substr(c1 + 1, c2 - c1 - 1));
            kindPart = line.substr(c2 + 1);
        }
    }
    std::size_t start = 0;
    while (start <= out.fieldPart.size()) {
        std::size_t end = out.fieldPart.find(';', start);
        if (end == std::string::npos) end = out.fieldPart.size();
        if (end > start) out.columns.push_back(out.fieldPart.substr(start, end - start));
        start = end + 1;
    }
    // Kind words count only in the kind part, so an index or column named
    // like "FIXPRICE" or "SIXUNITS" does not turn into a key.
    out.primary = ContainsIgnoringCase(kindPart, "ixPri");
    out.uniqueConstraint = ContainsIgnoringCase(kindPart, "ixUni");
    out.uniqueIndex = ContainsIgnoringCase(kindPart, "ixABS");
    out.descending = ContainsIgnoringCase(kindPart, "ixDes");
    out.expression = ContainsIgnoringCase(kindPart, "ixExp");
    return out;
}

}  // namespace corvane::db
