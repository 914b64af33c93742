/*
 * Builds the SQL Server dialect in two forms chosen by engine kind. The MsSql form reads the
 * engine's own catalogue to build create scripts, index lines and index drop statements. The ODBC
 * form hands these to the base Dialect or to the connection's index list. The constructor fills
 * the base options (bracket quoting, type names, decimal and binary limits) and records
 * sysCatalogue_, which each catalogue override tests first. Unique index lines with a field part
 * become ALTER TABLE constraints, preceded by ALTER COLUMN ... Not Null when the key column is a
 * sized text column. MsSql() and SqlServer() each return one function-local static instance.
 */
#include "db/dialects/dialect_support.h"
#include "db/structure.h"
#include "db/text_rows.h"

namespace corvane::db::dialects {

using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dataset::Value;

namespace {

// Tests every 4-byte window ignoring ASCII case, so "DBO." matches anywhere in the name, not only
// at its start; names shorter than 4 bytes never match because the loop condition fails at once.
bool ContainsDbo(std::string_view name) {
    for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
        if (util::EqualsIgnoringAsciiCase(name.substr(i, 4), "DBO.")) return true;
    }
    return false;
}

// Base type-name overrides: both ftBlob and ftParadoxOle map to Image, and auto-increment columns
// carry their IDENTITY clause in the type text itself.
constexpr Dialect::TypeName kSqlServerNames[] = {{FieldType::ftAutoInc, "INT  IDENTITY (1, 1) "},
                                                 {FieldType::ftBlob, "Image"},
                                                 {FieldType::ftParadoxOle, "Image"}};
constexpr Dialect::TypeName kSqlServerExtendedNames[] = {{FieldType::ftGuid, "UniqueIdentifier"},
                                                         {FieldType::ftTimeStamp, "DateTime2"}};

class SqlServerDialect final : public Dialect {
public:
    // SQL Server through the engine's own catalogue tables (MsSql), or
    // through an ODBC data source, which reads only the ODBC catalogue. The
    // bulk-copy tool and the owner-qualified table list come with the
    // engine's own catalogue.
    explicit SqlServerDialect(EngineKind kind)
        : Dialect(kind, {.quoteOpen = '[',
                         .quoteClose = ']',
                         .text = {.bracketNames = true},
                         .typeNames = kSqlServerNames,
                         .extendedNames = kSqlServerExtendedNames,
                         .longText = "VarChar(max)",
                         .longBinary = "Image",
                         .decimal = {.maxPrecision = 38, .otherwise = "VarChar(max)"},
                         .binary = {.fixedMax = 8000, .varMax = 8000},
                         .readsIndexLines = kind == EngineKind::kMsSql,
                         .serverExport = kind == EngineKind::kMsSql ? ServerExport::kBulkCopy
                                                                    : ServerExport::kNone,
                         .listsOwnerPrefix = kind == EngineKind::kMsSql}),
          sysCatalogue_(kind == EngineKind::kMsSql) {}

    Result<std::string> createScript(Connection& connection,
                                     std::string_view tableName) const override;
    Status readIndexLines(Connection& connection, std::string_view tableName,
                          std::vector<std::string>& list) const override;
    Result<IndexDrops> dropIndexStatements(Connection& connection,
                                           std::string_view tableName) const override;

    // Counts user tables (type 'U') in sysobjects by bare name, passed as a bound parameter;
    // table.schema plays no part. A missing row, an empty cell or "0" gives false rather than an
    // error, and only a failed query returns a Status.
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
    // Unique keys of a known column list become constraints.
    void addIndexStatements(std::string_view tableName, const FieldDefs& fields,
                            const IndexLine& line, std::vector<std::string>& out) const override;
    // A sized wide string becomes NVarChar of its size, e.g. size 40 gives "NVarChar(40)"; size 0
    // and every other type go to the base mapping.
    std::string extendedType(const FieldDef& f) const override {
        if (f.type == FieldType::ftWideString && f.size > 0) return "NVarChar(" + N(f.size) + ")";
        return Dialect::extendedType(f);
    }

private:
    // True only for kMsSql; selects the catalogue queries over the base and ODBC paths in
    // createScript, readIndexLines and dropIndexStatements.
    bool sysCatalogue_;
};

void SqlServerDialect::addIndexStatements(std::string_view tableName, const FieldDefs& fields,
                                          const IndexLine& line,
                                          std::vector<std::string>& out) const {
    // Non-unique lines, and lines without a field part, get the base statements unchanged.
    if (!line.unique() || line.fieldPart.empty()) {
        return Dialect::addIndexStatements(tableName, fields, line, out);
    }
    const std::string table = quoteTable(tableName);
    // Constraint names use only the name part that TableRef::Parse finds, while the ALTER TABLE
    // target keeps the full quoted tableName.
    const std::string bareName = TableRef::Parse(tableName).name;
    // A negative result means the field is not in fields: then no ALTER COLUMN is emitted, but the
    // constraint still is.
    const int at = dataset::FindField(fields, line.fieldPart);
    // Only text columns are widened: a key column must be NOT NULL, and a
    // length means nothing to the other types.
    if (at >= 0) {
        const FieldDef& f = fields[static_cast<std::size_t>(at)];
        std::string type;
        if (f.type == FieldType::ftString) type = "VARCHAR(";
        if (f.type == FieldType::ftWideString) type = "NVARCHAR(";
        if (f.type == FieldType::ftFixedChar) type = "CHAR(";
        // Example: an ftString field Code of size 20 yields " ALTER TABLE <table> Alter Column
        // <Code> VARCHAR(20) Not Null " ahead of the constraint, so the column is NOT NULL before
        // the key is added.
        if (!type.empty() && f.size > 0) {
            out.push_back(" ALTER TABLE " + table + " Alter Column " + quoteName(f.name) + " " +
                          type + N(f.size) + ") Not Null ");
        }
    }
    const std::string head = " ALTER TABLE " + table + " ADD CONSTRAINT ";
    const std::string tail = " NONCLUSTERED (" + indexColumns(line) + ") ON [PRIMARY]";
    // Three forms: a unique index is named UK_<table> plus "_" and each column, e.g. table Orders
    // with columns A and B gives UK_Orders_A_B; a unique constraint is named PK_<table> with
    // UNIQUE; anything else is PK_<table> PRIMARY KEY.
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

Result<std::string> SqlServerDialect::createScript(Connection& connection,
                                                   std::string_view tableName) const {
    // The ODBC form reads no catalogue tables here.
    if (!sysCatalogue_) return Dialect::createScript(connection, tableName);
    TextRows rows;
    if (Status s = connection.query(SqlServerColumnsQuery(tableName), rows); !s.ok()) return s;
    std::vector<SqlServerColumn> columns;
    // One SqlServerColumn per catalogue row, in the query's row order, each holding the name,
    // fieldtype, length and isnullable cells as text.
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        columns.push_back({rows.cell(i, "name"), rows.cell(i, "fieldtype"), rows.cell(i, "length"),
                           rows.cell(i, "isnullable")});
    }
    return SqlServerCreateScript(tableName, columns);
}

Status SqlServerDialect::readIndexLines(Connection& connection, std::string_view tableName,
                                        std::vector<std::string>& list) const {
    // Cleared first, so the ODBC form returns Ok with an empty list.
    list.clear();
    if (!sysCatalogue_) return Status::Ok();
    TextRows indexes;
    if (Status s = connection.query(SqlServerIndexListQuery(tableName), indexes); !s.ok()) return s;
    for (std::size_t i = 0; i < indexes.rows.size(); ++i) {
        // The index name is the row's first cell; an empty row gives "".
        const std::string name = indexes.rows[i].empty() ? "" : indexes.rows[i][0];
        TextRows cols;
        // One column query per index; the first failure returns at once and leaves list holding
        // the lines built so far.
        if (Status s = connection.query(SqlServerIndexColumnsQuery(tableName, name), cols);
            !s.ok()) {
            return s;
        }
        std::string fields;
        for (std::size_t r = 0; r < cols.rows.size(); ++r) {
            // Column names joined with ';', e.g. "A;B".
            fields += (fields.empty() ? "" : ";") + cols.cell(r, "FDNAME");
        }
        std::string lineName = name;
        // An unnamed single-column index is named "BY" plus its column, e.g. "BYCode"; an unnamed
        // multi-column index keeps an empty name.
        if (lineName.empty() && cols.rows.size() == 1) lineName = "BY" + fields;
        // Line format is name, fields, then the kind word in brackets, e.g. "IX1,A;B,[<kind
        // word>]".
        list.push_back(lineName + "," + fields + ",[" + SqlServerIndexKindWord(name) + "]");
    }
    return Status::Ok();
}

Result<Dialect::IndexDrops> SqlServerDialect::dropIndexStatements(
    Connection& connection, std::string_view tableName) const {
    IndexDrops drops;
    if (sysCatalogue_) {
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
    // A name without "DBO." is listed under owner "dbo"; the drop statements still use the
    // original tableName.
    const TableRef listed = ContainsDbo(tableName) ? table : TableRef{"dbo", table.name};
    auto indexes = connection.tableIndexes(listed);
    // In the ODBC form a listing failure is returned, unlike the catalogue form above.
    if (!indexes.ok()) return indexes.status();
    for (const IndexInfo& i : *indexes) {
        drops.statements.push_back(dropIndexStatement(tableName, i.name));
    }
    return drops;
}

}  // namespace

const Dialect& MsSql() {
    // Built once, on the first call, and shared by every later caller.
    static const SqlServerDialect dialect(EngineKind::kMsSql);
    return dialect;
}

const Dialect& SqlServer() {
    static const SqlServerDialect dialect(EngineKind::kSqlServer);
    return dialect;
}

}  // namespace corvane::db::dialects
