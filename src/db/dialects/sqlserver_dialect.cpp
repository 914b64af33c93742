#include "db/dialects/dialect_support.h"
#include "db/structure.h"
#include "db/text_rows.h"

namespace corvane::db::dialects {

using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dataset::Value;

namespace {

bool ContainsDbo(std::string_view name) {
    for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
        if (util::EqualsIgnoringAsciiCase(name.substr(i, 4), "DBO.")) return true;
    }
    return false;
}

class SqlServerDialect final : public Dialect {
public:
    // SQL Server through the engine's own catalogue tables (MsSql), or
    // through an ODBC data source, which reads only the ODBC catalogue.
    explicit SqlServerDialect(EngineKind kind)
        : Dialect(kind, '[', ']'), sysCatalogue_(kind == EngineKind::kMsSql) {}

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
    bool readsIndexLines() const override { return sysCatalogue_; }
    Status readIndexLines(Connection& connection, std::string_view tableName,
                          std::vector<std::string>& list) const override;
    Result<IndexDrops> dropIndexStatements(Connection& connection,
                                           std::string_view tableName) const override;

    SqlTextRules textRules() const override {
        SqlTextRules rules;
        rules.bracketNames = true;
        return rules;
    }
    // The bulk-copy tool and the owner-qualified table list come with the
    // engine's own catalogue.
    ServerExport serverExport() const override {
        return sysCatalogue_ ? ServerExport::kBulkCopy : ServerExport::kNone;
    }
    bool listsOwnerPrefix() const override { return sysCatalogue_; }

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

private:
    bool sysCatalogue_;
};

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
    if (!sysCatalogue_) return Dialect::createScript(connection, tableName);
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
    if (!sysCatalogue_) return Status::Ok();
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
    const TableRef listed = ContainsDbo(tableName) ? table : TableRef{"dbo", table.name};
    auto indexes = connection.tableIndexes(listed);
    if (!indexes.ok()) return indexes.status();
    for (const IndexInfo& i : *indexes) {
        drops.statements.push_back(dropIndexStatement(tableName, i.name));
    }
    return drops;
}

}  // namespace

const Dialect& SqlServer(EngineKind kind) {
    static const SqlServerDialect msSql(EngineKind::kMsSql);
    static const SqlServerDialect sqlServer(EngineKind::kSqlServer);
    return kind == EngineKind::kMsSql ? msSql : sqlServer;
}

}  // namespace corvane::db::dialects
