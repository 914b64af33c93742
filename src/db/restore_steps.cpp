#include "db/restore_steps.h"

#include <map>

#include "db/engine_kind.h"
#include "db/text_rows.h"
#include "util/text.h"

namespace corvane::db {

using enum EngineKind;

namespace {

using dataset::Value;

// A PostgreSQL array literal of texts: every element double-quoted, with
// '"' and '\' escaped, so any table name goes through as it is.
std::string PgTextArray(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (char ch : items[i]) {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
        out += '"';
    }
    return out + "}";
}

std::vector<std::string> QuotedNames(Connection& c, const std::vector<TableRef>& tables) {
    std::vector<std::string> names;
    names.reserve(tables.size());
    for (const TableRef& t : tables) names.push_back(c.quoteTable(t));
    return names;
}

// The schema a MySQL or SQLite table lives in, for catalogue queries: its own,
// or "" for the connection's database.
Value SchemaValue(const TableRef& t) {
    return Value(t.schema);
}

bool SameTable(EngineKind kind, const TableRef& a, const TableRef& b) {
    if (kind == kSqLite) {
        return util::EqualsIgnoringAsciiCase(a.schema, b.schema) &&
               util::EqualsIgnoringAsciiCase(a.name, b.name);
    }
    return a == b;
}

}  // namespace

Result<std::vector<ForeignKey>> ForeignKeysTouching(Connection& connection, EngineKind kind,
                                                    const std::vector<TableRef>& tables) {
    std::vector<ForeignKey> keys;
    if (kind != kPostgreSql || tables.empty()) return keys;
    // Keys a partition inherits from its parent go with the parent's.
    auto rows =
        QueryText(connection,
                  "WITH t AS (SELECT pg_catalog.to_regclass(x) AS oid "
                  "  FROM pg_catalog.unnest(?::text[]) x) "
                  "SELECT n.nspname, c.relname, k.conname, "
                  "  pg_catalog.pg_get_constraintdef(k.oid) "
                  "FROM pg_catalog.pg_constraint k "
                  "JOIN pg_catalog.pg_class c ON c.oid = k.conrelid "
                  "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE k.contype = 'f' AND k.conparentid = 0 "
                  "AND (k.conrelid IN (SELECT oid FROM t) OR k.confrelid IN (SELECT oid FROM t)) "
                  "ORDER BY n.nspname, c.relname, k.conname",
                  {Value(PgTextArray(QuotedNames(connection, tables)))});
    if (!rows.ok()) return rows.status();
    for (const auto& r : rows->rows) {
        keys.push_back(ForeignKey{TableRef{r[0], r[1]}, r[2], r[3]});
    }
    return keys;
}

Status DropForeignKey(Connection& connection, const ForeignKey& key) {
    return connection.execute("ALTER TABLE " + connection.quoteTable(key.table) +
                              " DROP CONSTRAINT " + connection.quoteIdentifier(key.name));
}

Status AddForeignKey(Connection& connection, const ForeignKey& key) {
    const std::string named =
        key.name.empty() ? "" : "CONSTRAINT " + connection.quoteIdentifier(key.name) + " ";
    Status s = connection.execute("ALTER TABLE " + connection.quoteTable(key.table) + " ADD " +
                                  named + key.definition);
    if (s.ok()) return s;
    return Status::Failed((key.name.empty() ? key.definition : "the foreign key " + key.name) +
                          " of " + key.table.text() + " cannot be made: " + s.message());
}

Status ClearTable(Connection& connection, EngineKind kind, const TableRef& table) {
    const std::string quoted = connection.quoteTable(table);
    if (kind != kPostgreSql) return connection.execute("DELETE FROM " + quoted);
    auto rel = QueryText(connection,
                         "SELECT c.relkind FROM pg_catalog.pg_class c "
                         "WHERE c.oid = pg_catalog.to_regclass(?)",
                         {Value(quoted)});
    if (!rel.ok()) return rel.status();
    // Rows of a partitioned table live in its partitions; an inheritance
    // parent's children are tables of their own and keep their rows.
    const bool partitioned = !rel->rows.empty() && rel->rows[0][0] == "p";
    const std::string only = partitioned ? "" : "ONLY ";
    if (!connection.inTransaction()) return connection.execute("DELETE FROM " + only + quoted);
    if (Status s = connection.execute("SAVEPOINT corvane_clear"); !s.ok()) return s;
    if (connection.execute("TRUNCATE " + only + quoted).ok()) {
        return connection.execute("RELEASE SAVEPOINT corvane_clear");
    }
    // No TRUNCATE right: the slower way, with the same result.
    if (Status s = connection.execute("ROLLBACK TO SAVEPOINT corvane_clear"); !s.ok()) return s;
    if (Status s = connection.execute("DELETE FROM " + only + quoted); !s.ok()) return s;
    return connection.execute("RELEASE SAVEPOINT corvane_clear");
}

Result<SetAsideTriggers> SetTriggersAside(Connection& connection, EngineKind kind,
                                          const TableRef& table) {
    SetAsideTriggers aside;
    aside.table = table;
    const std::string quoted = connection.quoteTable(table);
    if (kind == kPostgreSql) {
        auto rows =
            QueryText(connection,
                      "SELECT g.tgname, c.relkind, g.tgenabled FROM pg_catalog.pg_trigger g "
                      "JOIN pg_catalog.pg_class c ON c.oid = g.tgrelid "
                      "WHERE g.tgrelid = pg_catalog.to_regclass(?) AND NOT g.tgisinternal "
                      "AND g.tgenabled <> 'D' ORDER BY g.tgname",
                      {Value(quoted)});
        if (!rows.ok()) return rows.status();
        for (const auto& r : rows->rows) {
            aside.partitioned = r[1] == "p";
            const std::string only = aside.partitioned ? "" : "ONLY ";
            Status s = connection.execute("ALTER TABLE " + only + quoted + " DISABLE TRIGGER " +
                                          connection.quoteIdentifier(r[0]));
            if (!s.ok()) {
                (void)PutTriggersBack(connection, kind, aside);
                return s;
            }
            aside.names.push_back(r[0]);
            // Put back as it was: for every session, for replicas only, or always.
            aside.statements.push_back(r[2] == "R"   ? "ENABLE REPLICA TRIGGER "
                                       : r[2] == "A" ? "ENABLE ALWAYS TRIGGER "
                                                     : "ENABLE TRIGGER ");
        }
        return aside;
    }
    struct Found {
        std::string name;  // as DROP TRIGGER takes it
        std::string statement;
        std::string sqlMode;
    };
    std::vector<Found> found;
    if (kind == kSqLite) {
        auto rows = QueryText(connection,
                              "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' "
                              "AND tbl_name = ? COLLATE NOCASE ORDER BY name",
                              {Value(table.name)});
        if (!rows.ok()) return rows.status();
        for (const auto& r : rows->rows) {
            found.push_back(Found{connection.quoteIdentifier(r[0]), r[1], {}});
        }
    } else if (kind == kMySql) {
        auto names = QueryText(connection,
                               "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS "
                               "WHERE EVENT_OBJECT_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) "
                               "AND EVENT_OBJECT_TABLE = ? ORDER BY ACTION_ORDER",
                               {SchemaValue(table), Value(table.name)});
        if (!names.ok()) return names.status();
        for (const auto& r : names->rows) {
            const std::string trigger = table.schema.empty()
                                            ? connection.quoteIdentifier(r[0])
                                            : connection.quoteIdentifier(table.schema) + "." +
                                                  connection.quoteIdentifier(r[0]);
            auto shown = QueryText(connection, "SHOW CREATE TRIGGER " + trigger);
            if (!shown.ok()) return shown.status();
            if (shown->rows.empty()) continue;
            // Made again later under the sql_mode it was made with.
            const std::string mode = shown->cell(0, "sql_mode");
            const std::string text = shown->cell(0, "SQL Original Statement");
            found.push_back(Found{trigger, text, mode});
        }
    } else {
        return aside;
    }
    for (const Found& f : found) {
        if (Status s = connection.execute("DROP TRIGGER " + f.name); !s.ok()) {
            (void)PutTriggersBack(connection, kind, aside);
            return s;
        }
        aside.names.push_back(f.name);
        aside.statements.push_back(f.statement);
        aside.sqlModes.push_back(f.sqlMode);
    }
    return aside;
}

Status ExecuteInSqlMode(Connection& connection, const std::string& mode, std::string_view sql) {
    auto old = QueryText(connection, "SELECT @@SESSION.sql_mode");
    if (!old.ok()) return old.status();
    Status s = connection.execute("SET SESSION sql_mode = ?", std::vector<Value>{Value(mode)});
    if (s.ok()) s = connection.execute(sql);
    if (!old->rows.empty()) {
        (void)connection.execute("SET SESSION sql_mode = ?",
                                 std::vector<Value>{Value(old->rows[0][0])});
    }
    return s;
}

Status PutTriggersBack(Connection& connection, EngineKind kind, const SetAsideTriggers& triggers) {
    if (triggers.names.empty()) return Status::Ok();
    std::string failed;
    auto note = [&failed](const std::string& name, const Status& s) {
        failed += (failed.empty() ? "" : "; ") + name + ": " + s.message();
    };
    const std::string quoted = connection.quoteTable(triggers.table);
    if (kind == kPostgreSql) {
        const bool partitioned = triggers.partitioned;
        for (std::size_t i = 0; i < triggers.names.size(); ++i) {
            const std::string& name = triggers.names[i];
            const std::string enable =
                i < triggers.statements.size() ? triggers.statements[i] : "ENABLE TRIGGER ";
            Status s = connection.execute("ALTER TABLE " + std::string(partitioned ? "" : "ONLY ") +
                                          quoted + " " + enable + connection.quoteIdentifier(name));
            if (!s.ok()) note(name, s);
        }
    } else {
        for (std::size_t i = 0; i < triggers.statements.size(); ++i) {
            const std::string& statement = triggers.statements[i];
            Status s;
            if (kind == kMySql) {
                s = ExecuteInSqlMode(connection, triggers.sqlModes[i], statement);
            } else {
                s = connection.execute(statement);
            }
            if (!s.ok()) note(triggers.names[i], s);
        }
    }
    if (failed.empty()) return Status::Ok();
    return Status::Failed("the triggers of " + triggers.table.text() +
                          " cannot be put back: " + failed);
}

Result<std::vector<KeyViolation>> CheckForeignKeys(Connection& connection, EngineKind kind,
                                                   const std::vector<TableRef>& tables) {
    std::vector<KeyViolation> out;
    if (tables.empty()) return out;
    auto restored = [&](const TableRef& t) {
        for (const TableRef& r : tables) {
            if (SameTable(kind, r, t)) return true;
        }
        return false;
    };
    if (kind == kSqLite) {
        auto rows = QueryText(connection, "PRAGMA foreign_key_check");
        if (!rows.ok()) return rows.status();
        std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
        for (const auto& r : rows->rows) {
            // table, rowid, parent, fkid
            if (!restored(TableRef{"", r[0]}) && !restored(TableRef{"", r[2]})) continue;
            ++counts[{r[0], "-> " + r[2]}];
        }
        for (const auto& [key, n] : counts) out.push_back(KeyViolation{key.first, key.second, n});
        return out;
    }
    if (kind != kMySql) return out;
    auto rows =
        QueryText(connection,
                  "SELECT CONSTRAINT_NAME, TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, "
                  "REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
                  "FROM information_schema.KEY_COLUMN_USAGE "
                  "WHERE TABLE_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME IS NOT NULL "
                  "ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION");
    if (!rows.ok()) return rows.status();
    struct Key {
        std::string name, table, parentSchema, parent;
        std::vector<std::string> columns, parentColumns;
    };
    std::vector<Key> keys;
    for (const auto& r : rows->rows) {
        if (keys.empty() || keys.back().name != r[0] || keys.back().table != r[1]) {
            keys.push_back(Key{r[0], r[1], r[3], r[4], {}, {}});
        }
        keys.back().columns.push_back(r[2]);
        keys.back().parentColumns.push_back(r[5]);
    }
    auto current = QueryText(connection, "SELECT DATABASE()");
    if (!current.ok()) return current.status();
    const std::string database = current->rows.empty() ? "" : current->rows[0][0];
    for (const Key& k : keys) {
        const TableRef child{"", k.table};
        const bool sameSchema = database == k.parentSchema;
        const TableRef parent{sameSchema ? "" : k.parentSchema, k.parent};
        if (!restored(child) && !restored(parent)) continue;
        std::string notNull, match;
        for (std::size_t i = 0; i < k.columns.size(); ++i) {
            const std::string c = "c." + connection.quoteIdentifier(k.columns[i]);
            notNull += " AND " + c + " IS NOT NULL";
            match += std::string(i > 0 ? " AND " : "") + "p." +
                     connection.quoteIdentifier(k.parentColumns[i]) + " = " + c;
        }
        auto count = QueryText(
            connection, "SELECT COUNT(*) FROM " + connection.quoteTable(child) + " c WHERE 1 = 1" +
                            notNull + " AND NOT EXISTS (SELECT 1 FROM " +
                            connection.quoteTable(parent) + " p WHERE " + match + ")");
        if (!count.ok()) return count.status();
        const std::uint64_t n =
            count->rows.empty() ? 0 : std::strtoull(count->rows[0][0].c_str(), nullptr, 10);
        if (n > 0) out.push_back(KeyViolation{child.text(), k.name, n});
    }
    return out;
}

}  // namespace corvane::db
