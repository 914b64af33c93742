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
    // 17 is the length of "sqlite_autoindex_", and a name must be longer than that to count. Case
    // is ignored, since SQLite names ignore case.
    return name.size() > 17 &&
           util::EqualsIgnoringAsciiCase(name.substr(0, 17), "sqlite_autoindex_");
}

std::string SqliteLiteral(std::string_view text) {
    // Each single quote is doubled, so it's becomes 'it''s'.
    std::string out = "'";
    for (char ch : text) {
        out += ch;
        if (ch == '\'') out += '\'';
    }
    return out + "'";
}

// A column declared BLOB converts no value, so each variant keeps its class
// as it did in the column it came from.
constexpr Dialect::TypeName kSqliteNames[] = {{FieldType::ftCurrency, "Float"},
                                              {FieldType::ftGraphic, "Longvarbinary"},
                                              {FieldType::ftVariant, "Blob"}};
constexpr Dialect::TypeName kSqliteExtendedNames[] = {
    {FieldType::ftAutoInc, "Integer Primary Key"}};

class SqliteDialect final : public Dialect {
public:
    SqliteDialect()
        : Dialect(EngineKind::kSqLite, {.text = {.backtickNames = true, .bracketNames = true},
                                        .typeNames = kSqliteNames,
                                        .extendedNames = kSqliteExtendedNames,
                                        .indexUpkeep = IndexUpkeep::kMatch,
                                        .readsIndexLines = true,
                                        .addsKeysByRebuild = true,
                                        .namesIgnoreCase = true,
                                        .undoesDefinitions = true}) {}

    IndexInfo::Kind wantedKind(const IndexLine& line) const override {
        // A non-primary line whose name is an auto-index stands for a UNIQUE constraint, not a
        // CREATE INDEX.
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

    std::string dropKeyStatement(const TableRef& table, const IndexInfo& key) const override {
        // Keys declared in the table's definition go only with the table.
        if (key.kind != IndexInfo::Kind::kUnique && key.kind != IndexInfo::Kind::kPlain) return {};
        // An auto-index belongs to a constraint in the table's definition, so no DROP INDEX is
        // made for it.
        if (IsSqliteAutoIndex(key.name)) return {};
        return "DROP INDEX " + quoteTable(TableRef{table.schema, key.name});
    }
    IndexInfo catalogueKey(IndexInfo key) const override {
        // This reclassifies the same way as wantedKind, so the catalogue side and the wanted side
        // agree on the kind.
        if (key.kind == IndexInfo::Kind::kUnique && IsSqliteAutoIndex(key.name)) {
            key.kind = IndexInfo::Kind::kUniqueConstraint;
        }
        return key;
    }

    Status beginSnapshot(Connection& connection) const override { return connection.begin(); }

    Result<SetAsideTriggers> setTriggersAside(Connection& connection,
                                              const TableRef& table) const override;
    Result<std::vector<KeyViolation>> checkForeignKeys(
        Connection& connection, const std::vector<TableRef>& tables) const override;
    Result<std::vector<SchemaObject>> readSchemaObjects(Connection& connection) const override;
    std::string existenceQuery(const SchemaObject& object,
                               std::vector<Value>& params) const override;
};

// ---- Around a restore's loads ---------------------------------------------

Result<SetAsideTriggers> SqliteDialect::setTriggersAside(Connection& connection,
                                                         const TableRef& table) const {
    // tbl_name is matched ignoring case, and table.schema is not used.
    auto rows = QueryText(connection,
                          "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' "
                          "AND tbl_name = ? COLLATE NOCASE ORDER BY name",
                          {Value(table.name)});
    if (!rows.ok()) return rows.status();
    std::vector<DroppedTrigger> found;
    // Each trigger keeps its quoted name and its creating SQL, so dropTriggers can make it again.
    for (const auto& r : rows->rows) found.push_back(DroppedTrigger{quoteName(r[0]), r[1], {}});
    return dropTriggers(connection, table, found);
}

Result<std::vector<KeyViolation>> SqliteDialect::checkForeignKeys(
    Connection& connection, const std::vector<TableRef>& tables) const {
    std::vector<KeyViolation> out;
    if (tables.empty()) return out;
    // A reported table name counts when it names one of the given tables, compared with an empty
    // schema.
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
        // Rows are counted per child and parent pair. For example, three orphan rows in orders
        // pointing to customers give one KeyViolation of orders, "-> customers" and 3. Rows that
        // involve no given table are skipped, and the map orders the output by table, then parent.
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
        // A view belongs to no table, so its table text stays empty.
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
        const std::string name = SqliteLiteral(r[0]);
        // Reusing the rowid of an existing row for the name makes REPLACE overwrite that row. If
        // there is none, the subquery gives NULL and a new row is added. For example, orders at 42
        // gives VALUES ((SELECT rowid ... WHERE name = 'orders'), 'orders', 42).
        out.push_back(CounterPosition(r[0],
                                      "REPLACE INTO sqlite_sequence (rowid, name, seq) VALUES "
                                      "((SELECT rowid FROM sqlite_sequence WHERE name = " +
                                          name + "), " + name + ", " + r[1] + ")"));
    }
    return out;
}

std::string SqliteDialect::existenceQuery(const SchemaObject& object,
                                          std::vector<Value>& params) const {
    // The kind is compared with sqlite_master's type column, and the name is compared ignoring
    // case.
    params.emplace_back(object.kind);
    params.emplace_back(object.name);
    return "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ? COLLATE NOCASE";
}

}  // namespace

const Dialect& Sqlite() {
    // One instance is built on the first call and shared by every later one.
    static const SqliteDialect dialect;
    return dialect;
}

}  // namespace corvane::db::dialects
