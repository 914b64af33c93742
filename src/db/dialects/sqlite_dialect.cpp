#include <algorithm>
#include <map>

#include "db/dialects/dialect_support.h"
#include "db/text_rows.h"

namespace corvane::db::dialects {

using dataset::FieldType;
using dataset::Value;

namespace {

// SQLite names the index of a UNIQUE constraint "sqlite_autoindex_...", and
// keeps such names for itself; catalogues read through ODBC call it a
// unique index.
bool IsSqliteAutoIndex(std::string_view name) {
    return name.size() > 17 &&
           util::EqualsIgnoringAsciiCase(name.substr(0, 17), "sqlite_autoindex_");
}

std::string SqliteLiteral(std::string_view text) {
    std::string out = "'";
    for (char ch : text) {
        out += ch;
        if (ch == '\'') out += '\'';
    }
    return out + "'";
}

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

    SqlTextRules textRules() const override {
        SqlTextRules rules;
        rules.backtickNames = true;
        rules.bracketNames = true;
        return rules;
    }

    Status beginSnapshot(Connection& connection) const override { return connection.begin(); }

    bool undoesDefinitions() const override { return true; }
    bool sameTable(const TableRef& a, const TableRef& b) const override {
        return util::EqualsIgnoringAsciiCase(a.schema, b.schema) &&
               util::EqualsIgnoringAsciiCase(a.name, b.name);
    }

    Result<SetAsideTriggers> setTriggersAside(Connection& connection,
                                              const TableRef& table) const override;
    Result<std::vector<KeyViolation>> checkForeignKeys(
        Connection& connection, const std::vector<TableRef>& tables) const override;
    Result<std::vector<SchemaObject>> readSchemaObjects(Connection& connection) const override;
    Result<bool> schemaObjectExists(Connection& connection,
                                    const SchemaObject& object) const override;

protected:
    std::span<const TypeName> extendedNames() const override {
        static constexpr TypeName kNames[] = {{FieldType::ftAutoInc, "Integer Primary Key"}};
        return kNames;
    }
    std::string binaryType(bool, std::uint32_t) const override { return longBinary(); }
};

// ---- Around a restore's loads ---------------------------------------------

Result<SetAsideTriggers> SqliteDialect::setTriggersAside(Connection& connection,
                                                         const TableRef& table) const {
    auto rows = QueryText(connection,
                          "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' "
                          "AND tbl_name = ? COLLATE NOCASE ORDER BY name",
                          {Value(table.name)});
    if (!rows.ok()) return rows.status();
    std::vector<DroppedTrigger> found;
    for (const auto& r : rows->rows) found.push_back(DroppedTrigger{quoteName(r[0]), r[1], {}});
    return DropTriggers(connection, table, found, [&](const SetAsideTriggers& aside) {
        return putTriggersBack(connection, aside);
    });
}

Result<std::vector<KeyViolation>> SqliteDialect::checkForeignKeys(
    Connection& connection, const std::vector<TableRef>& tables) const {
    std::vector<KeyViolation> out;
    if (tables.empty()) return out;
    auto restored = [&](const std::string& name) {
        return std::any_of(tables.begin(), tables.end(), [&](const TableRef& r) {
            return sameTable(r, TableRef{"", name});
        });
    };
    auto rows = QueryText(connection, "PRAGMA foreign_key_check");
    if (!rows.ok()) return rows.status();
    std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
    for (const auto& r : rows->rows) {
        // table, rowid, parent, fkid
        if (!restored(r[0]) && !restored(r[2])) continue;
        ++counts[{r[0], "-> " + r[2]}];
    }
    for (const auto& [key, n] : counts) out.push_back(KeyViolation{key.first, key.second, n});
    return out;
}

// ---- Schema objects -------------------------------------------------------

Result<std::vector<SchemaObject>> SqliteDialect::readSchemaObjects(Connection& c) const {
    std::vector<SchemaObject> out;
    // In the order they were made, indexes first: views and triggers may
    // name each other, never an index.
    auto rows =
        QueryText(c,
                  "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                  "AND type IN ('index', 'view', 'trigger') "
                  "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                  "ORDER BY type <> 'index', rowid");
    if (!rows.ok()) return rows.status();
    for (const auto& r : rows->rows) {
        SchemaObject o;
        o.kind = r[0];
        o.name = r[1];
        o.table = r[0] == "view" ? std::string() : TableRef{"", r[2]}.text();
        o.sql = r[3];
        out.push_back(std::move(o));
    }
    // AUTOINCREMENT counters where the source's stood.
    auto has = QueryText(c, "SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'");
    if (!has.ok()) return has.status();
    if (has->rows.empty()) return out;
    auto counters = QueryText(c, "SELECT name, seq FROM sqlite_sequence ORDER BY name");
    if (!counters.ok()) return counters.status();
    for (const auto& r : counters->rows) {
        SchemaObject o;
        o.kind = "setval";
        o.name = r[0];
        o.table = TableRef{"", r[0]}.text();
        const std::string name = SqliteLiteral(r[0]);
        o.sql =
            "REPLACE INTO sqlite_sequence (rowid, name, seq) VALUES ((SELECT rowid FROM "
            "sqlite_sequence WHERE name = " +
            name + "), " + name + ", " + r[1] + ")";
        out.push_back(std::move(o));
    }
    return out;
}

Result<bool> SqliteDialect::schemaObjectExists(Connection& connection,
                                               const SchemaObject& object) const {
    if (object.kind == "setval") return false;
    auto rows = QueryText(connection,
                          "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ? COLLATE NOCASE",
                          {Value(object.kind), Value(object.name)});
    if (!rows.ok()) return rows.status();
    return !rows->rows.empty();
}

}  // namespace

const Dialect& Sqlite() {
    static const SqliteDialect dialect;
    return dialect;
}

}  // namespace corvane::db::dialects
