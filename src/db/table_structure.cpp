// TMTable's structure operations: creating tables from fields or data files,
// reading CREATE TABLE texts and index lines, and making a table's indexes
// match a list of index lines. The text they run comes from db/structure.h.

#include <algorithm>
#include <set>

#include "dataset/cds_reader.h"
#include "db/engine_kind.h"
#include "db/structure.h"
#include "db/table.h"
#include "db/text_rows.h"
#include "util/text.h"

namespace corvane::db {

namespace {

bool SameColumns(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
               return util::EqualsIgnoringAsciiCase(x, y);
           });
}

// SQLite names the index of a UNIQUE constraint "sqlite_autoindex_...", and
// keeps such names for itself; catalogues read through ODBC call it a
// unique index.
bool IsSqliteAutoIndex(std::string_view name) {
    return name.size() > 17 &&
           util::EqualsIgnoringAsciiCase(name.substr(0, 17), "sqlite_autoindex_");
}

// The catalogue kind an index line asks for on this engine.
IndexInfo::Kind WantedKind(int kind, const IndexLine& line) {
    if (line.primary) return IndexInfo::Kind::kPrimary;
    // SQLite names the index of a UNIQUE constraint so, and keeps the name
    // for itself; catalogues read through ODBC call it a unique index.
    if (kind == kSqLite && IsSqliteAutoIndex(line.name)) return IndexInfo::Kind::kUniqueConstraint;
    // MySQL has no unique constraints apart from unique indexes.
    if (line.uniqueConstraint) {
        return kind == kMySql ? IndexInfo::Kind::kUnique : IndexInfo::Kind::kUniqueConstraint;
    }
    if (line.uniqueIndex) return IndexInfo::Kind::kUnique;
    return IndexInfo::Kind::kPlain;
}

bool Matches(int kind, const IndexInfo& have, const IndexLine& want) {
    if (have.kind != WantedKind(kind, want) || !SameColumns(have.columns, want.columns)) {
        return false;
    }
    // Primary keys, and SQLite's unique constraints, carry names of the engine's choosing.
    if (have.kind == IndexInfo::Kind::kPrimary) return true;
    if (kind == kSqLite && have.kind == IndexInfo::Kind::kUniqueConstraint) return true;
    return util::EqualsIgnoringAsciiCase(have.name, want.name);
}

// A MySQL key column, with a prefix length written as name(10).
std::string MySqlKeyColumn(const std::string& column) {
    if (column.size() > 3 && column.back() == ')') {
        const std::size_t open = column.rfind('(');
        if (open != std::string::npos && open > 0 && open + 2 < column.size() &&
            std::all_of(column.begin() + static_cast<long>(open) + 1, column.end() - 1,
                        [](unsigned char c) { return std::isdigit(c); })) {
            return QuoteNameFor(kMySql, column.substr(0, open)) + column.substr(open);
        }
    }
    return QuoteNameFor(kMySql, column);
}

std::string ColumnList(int kind, const std::vector<std::string>& columns) {
    std::string out;
    for (const std::string& c : columns) {
        out += (out.empty() ? "" : ", ") +
               (kind == kMySql ? MySqlKeyColumn(c) : QuoteNameFor(kind, c));
    }
    return out;
}

// The quoted name of an index of the table, in the table's schema.
std::string IndexNameIn(int kind, const TableRef& table, const std::string& name) {
    if (table.schema.empty()) return QuoteNameFor(kind, name);
    return QuoteNameFor(kind, table.schema) + "." + QuoteNameFor(kind, name);
}

// Whether the key holds an auto-increment column: MySQL keeps such a
// column only while a key starts with it, so that key cannot be dropped.
bool HoldsAutoIncrement(Connection& conn, const TableRef& table, const IndexInfo& key) {
    auto columns = conn.tableColumns(table);
    if (!columns.ok()) return false;
    for (const dataset::FieldDef& f : *columns) {
        if (f.type == dataset::FieldType::ftAutoInc && !key.columns.empty() &&
            util::EqualsIgnoringAsciiCase(key.columns.front(), f.name)) {
            return true;
        }
    }
    return false;
}

bool ContainsDbo(std::string_view name) {
    for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
        if (util::EqualsIgnoringAsciiCase(name.substr(i, 4), "DBO.")) return true;
    }
    return false;
}

}  // namespace

Status TMTable::CreateTableFromFields() {
    if (TableName.empty()) return Status::InvalidArgument("Missing TableName");
    auto c = connection();
    if (!c.ok()) return c.status();
    const int kind = EngineKind();
    if (!IndexCreate.empty()) {
        const IndexLine key = ParseIndexLine(IndexCreate.front());
        if (key.primary || key.uniqueConstraint) {
            const int at = dataset::FindField(Fields, key.fieldPart);
            if (at >= 0) Fields[static_cast<std::size_t>(at)].required = true;
        }
    }
    const std::string sql = CreateTableStatement(kind, TableName, Fields, IndexCreate);
    if (Status s = ExecuteDdl(sql); !s.ok()) return s;
    return CreateIndexes();
}

Status TMTable::CreateTableFromFile(const std::string& path) {
    auto reader = dataset::CdsReader::Open(path);
    if (!reader.ok()) return reader.status();
    TMTable temp;
    temp.DataBaseName = DataBaseName;
    temp.TableName = TableName;
    temp.AutoCreate = false;
    temp.IsTempFile = true;
    temp.Fields = (*reader)->fields();
    return temp.CreateTableFromFields();
}

Result<std::string> TMTable::GetCreateScript() {
    auto c = connection();
    if (!c.ok()) return c.status();
    Connection& conn = **c;
    const int kind = EngineKind();
    if (kind == kMySql) {
        TextRows rows;
        const std::string sql = "Show Create Table " + QuoteTableFor(kind, TableName);
        if (Status s = conn.query(sql, rows); !s.ok()) return s;
        if (rows.rows.empty() || rows.fields.size() < 2) {
            return Status::NotFound(ResolveAlias() + ": no table " + TableName);
        }
        return rows.rows.front()[1];
    }
    if (kind == kMsSql) {
        TextRows rows;
        if (Status s = conn.query(SqlServerColumnsQuery(TableName), rows); !s.ok()) return s;
        std::vector<SqlServerColumn> columns;
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            columns.push_back({rows.cell(i, "name"), rows.cell(i, "fieldtype"),
                               rows.cell(i, "length"), rows.cell(i, "isnullable")});
        }
        return SqlServerCreateScript(TableName, columns);
    }
    return conn.createTableScript(TableRef::Parse(TableName));
}

Status TMTable::ReadIndexDefinitions(std::vector<std::string>& list) {
    list.clear();
    const int kind = EngineKind();
    if (kind != kParadox && kind != kMsSql && kind != kMySql && kind != kSqLite &&
        kind != kPostgreSql) {
        return Status::Ok();
    }
    auto c = connection();
    if (!c.ok()) return c.status();
    Connection& conn = **c;
    if (kind == kMsSql) {
        TextRows indexes;
        if (Status s = conn.query(SqlServerIndexListQuery(TableName), indexes); !s.ok()) return s;
        for (std::size_t i = 0; i < indexes.rows.size(); ++i) {
            const std::string name = indexes.rows[i].empty() ? "" : indexes.rows[i][0];
            TextRows cols;
            if (Status s = conn.query(SqlServerIndexColumnsQuery(TableName, name), cols); !s.ok()) {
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
    auto indexes = conn.tableIndexes(TableRef::Parse(TableName));
    if (!indexes.ok()) return indexes.status();
    for (const IndexInfo& index : *indexes) list.push_back(IndexLineFor(index));
    return Status::Ok();
}

Status TMTable::DropIndexes() {
    const int kind = EngineKind();
    if (kind == kParadox || kind == kOracle || kind == kDbase) {
        return Status::Ok();
    }
    auto c = connection();
    if (!c.ok()) return c.status();
    Connection& conn = **c;
    const TableRef table = TableRef::Parse(TableName);
    const std::string quoted = QuoteTableFor(kind, TableName);

    if (kind == kMsSql) {
        TextRows names;
        if (!conn.query(SqlServerIndexNamesQuery(TableName), names).ok()) return Status::Ok();
        std::vector<std::string> list;
        for (const auto& row : names.rows) list.push_back(row.empty() ? "" : row[0]);
        // SQL Server drops are best effort: statistics and system names fail harmlessly.
        for (const std::string& sql : SqlServerDropStatements(TableName, list)) {
            (void)ExecuteDdl(sql);
        }
        return Status::Ok();
    }
    TableRef listed = table;
    if (kind == kSqlServer && !ContainsDbo(TableName)) {
        listed = TableRef{"dbo", table.name};
    }
    auto indexes = conn.tableIndexes(listed);
    if (!indexes.ok()) return indexes.status();
    std::vector<std::string> statements;
    std::string mysqlDrops;
    if (kind == kSqlServer || kind == kAccess) {
        std::vector<std::string> names;
        for (const IndexInfo& i : *indexes) names.push_back(i.name);
        statements = DropIndexStatements(kind, TableName, names);
    } else {
        for (const IndexInfo& i : *indexes) {
            using K = IndexInfo::Kind;
            if (kind == kMySql) {
                if (i.kind == K::kPrimary && HoldsAutoIncrement(conn, table, i)) continue;
                mysqlDrops += (mysqlDrops.empty() ? " " : ", ") +
                              (i.kind == K::kPrimary ? std::string("Drop Primary Key")
                                                     : "Drop Index " + QuoteNameFor(kind, i.name));
            } else if (kind == kPostgreSql) {
                statements.push_back(i.kind == K::kPrimary || i.kind == K::kUniqueConstraint
                                         ? "Alter Table " + quoted + " Drop Constraint " +
                                               QuoteNameFor(kind, i.name)
                                         : "Drop Index " + IndexNameIn(kind, table, i.name));
            } else if (kind == kSqLite && (i.kind == K::kUnique || i.kind == K::kPlain) &&
                       !IsSqliteAutoIndex(i.name)) {
                // Keys declared in the table's definition go only with the table.
                statements.push_back("Drop Index " + IndexNameIn(kind, table, i.name));
            }
        }
    }
    // MySQL: one statement, so the table is rebuilt once.
    if (!mysqlDrops.empty()) statements.push_back("Alter Table " + quoted + mysqlDrops);
    for (const std::string& sql : statements) {
        if (Status s = ExecuteDdl(sql); !s.ok()) return s;
    }
    return Status::Ok();
}

namespace {

// SQLite keeps primary keys and unique constraints in the table's own
// definition, and ALTER TABLE cannot add them. The table is rebuilt the way
// SQLite's documentation describes: the definition with the keys added is
// created under the old name, the rows copied over, the old table dropped
// and its triggers made again, all in one transaction.
Status RebuildSqliteWithKeys(TMTable& t, Connection& conn, const TableRef& table,
                             const std::vector<const IndexLine*>& keys) {
    if (!table.schema.empty() && !util::EqualsIgnoringAsciiCase(table.schema, "main")) {
        // The stored definition names no schema: it would be made again in main.
        return Status::Unsupported(conn.alias() + ": " + table.text() +
                                   ": keys of tables in attached databases cannot be changed");
    }
    auto script = conn.createTableScript(table);
    if (!script.ok()) return script.status();
    const std::size_t close = script->rfind(')');
    if (close == std::string::npos) {
        return Status::Failed(conn.alias() + ": " + table.text() +
                              ": cannot read the table's definition");
    }
    std::string constraints;
    for (const IndexLine* key : keys) {
        constraints += key->primary ? ", PRIMARY KEY (" : ", UNIQUE (";
        constraints += ColumnList(kSqLite, key->columns) + ")";
    }
    const std::string created = script->substr(0, close) + constraints + script->substr(close);

    TextRows triggers;
    const std::string master = table.schema.empty()
                                   ? "sqlite_master"
                                   : QuoteNameFor(kSqLite, table.schema) + ".sqlite_master";
    const std::vector<dataset::Value> name{dataset::Value(table.name)};
    if (Status s = conn.query("SELECT sql FROM " + master +
                                  " WHERE type = 'trigger' AND tbl_name = ? AND sql IS NOT NULL",
                              name, triggers);
        !s.ok()) {
        return s;
    }
    const TableRef old{table.schema, table.name + "_corvane_rebuild"};
    const bool own = !conn.inTransaction();
    // Renaming must not rewrite views and triggers that name the table: they
    // go on naming the rebuilt one.
    if (Status s = conn.execute("PRAGMA legacy_alter_table = ON"); !s.ok()) return s;
    if (own) {
        if (Status s = conn.begin(); !s.ok()) return s;
    }
    Status s = t.ExecuteDdl("ALTER TABLE " + conn.quoteTable(table) + " RENAME TO " +
                            QuoteNameFor(kSqLite, old.name));
    if (s.ok()) s = t.ExecuteDdl(created);
    if (s.ok()) {
        s = t.ExecuteDdl("INSERT INTO " + conn.quoteTable(table) + " SELECT * FROM " +
                         conn.quoteTable(old));
    }
    if (s.ok()) s = t.ExecuteDdl("DROP TABLE " + conn.quoteTable(old));
    for (std::size_t i = 0; s.ok() && i < triggers.rows.size(); ++i) {
        s = t.ExecuteDdl(triggers.rows[i][0]);
    }
    if (own) {
        if (s.ok()) {
            s = conn.commit();
        } else {
            (void)conn.rollback();
        }
    }
    (void)conn.execute("PRAGMA legacy_alter_table = OFF");
    return s;
}

}  // namespace

Status TMTable::CreateIndexes() {
    const int kind = EngineKind();
    const bool anyLine = std::any_of(IndexCreate.begin(), IndexCreate.end(),
                                     [](const std::string& l) { return !l.empty(); });
    if (!anyLine || TableName.empty() || kind == kOracle || kind == kDbase) return Status::Ok();
    auto c = connection();
    if (!c.ok()) return c.status();
    Connection& conn = **c;

    if (kind != kMySql && kind != kPostgreSql && kind != kSqLite) {
        if (Status s = DropIndexes(); !s.ok()) return s;
        for (const std::string& sql : CreateIndexStatements(kind, TableName, Fields, IndexCreate)) {
            if (Status s = ExecuteDdl(sql); !s.ok()) return s;
        }
        return Status::Ok();
    }

    const TableRef table = TableRef::Parse(TableName);
    std::vector<IndexLine> wanted;
    for (const std::string& text : IndexCreate) {
        if (text.empty()) continue;
        wanted.push_back(ParseIndexLine(text));
        if (wanted.back().columns.empty()) {
            return Status::InvalidArgument(ResolveAlias() + ": " + TableName +
                                           ": the index line \"" + text + "\" names no fields");
        }
    }
    auto existing = conn.tableIndexes(table);
    if (!existing.ok()) return existing.status();
    using K = IndexInfo::Kind;
    if (kind == kSqLite) {
        for (IndexInfo& i : *existing) {
            if (i.kind == K::kUnique && IsSqliteAutoIndex(i.name)) i.kind = K::kUniqueConstraint;
        }
    }

    std::vector<const IndexInfo*> drop;
    std::vector<bool> present(wanted.size(), false);
    for (const IndexInfo& have : *existing) {
        bool keep = false;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (!present[i] && Matches(kind, have, wanted[i])) {
                present[i] = keep = true;
                break;
            }
        }
        if (!keep) drop.push_back(&have);
    }
    const std::string quoted = conn.quoteTable(table);
    auto addIndex = [&](const IndexLine& w) {
        const bool unique = WantedKind(kind, w) != K::kPlain;
        return std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
               QuoteNameFor(kind, w.name) + " ON " + quoted + " (" + ColumnList(kind, w.columns) +
               ")";
    };

    if (kind == kMySql) {
        // One ALTER TABLE: the server builds every index in one pass, and a
        // key on an auto-increment column can be swapped for another.
        std::string clauses;
        auto add = [&clauses](const std::string& c) {
            clauses += (clauses.empty() ? " " : ", ") + c;
        };
        for (const IndexInfo* d : drop) {
            add(d->kind == K::kPrimary ? "DROP PRIMARY KEY"
                                       : "DROP INDEX " + QuoteNameFor(kind, d->name));
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (present[i]) continue;
            const IndexLine& w = wanted[i];
            const std::string cols = " (" + ColumnList(kind, w.columns) + ")";
            switch (WantedKind(kind, w)) {
                case K::kPrimary:
                    add("ADD PRIMARY KEY" + cols);
                    break;
                case K::kPlain:
                    add("ADD INDEX " + QuoteNameFor(kind, w.name) + cols);
                    break;
                default:
                    add("ADD UNIQUE INDEX " + QuoteNameFor(kind, w.name) + cols);
                    break;
            }
        }
        if (clauses.empty()) return Status::Ok();
        return ExecuteDdl("ALTER TABLE " + quoted + clauses);
    }

    std::vector<std::string> statements;
    std::vector<const IndexLine*> sqliteKeys;
    bool rebuild = false;
    for (const IndexInfo* d : drop) {
        if (kind == kPostgreSql) {
            statements.push_back(d->kind == K::kPrimary || d->kind == K::kUniqueConstraint
                                     ? "ALTER TABLE " + quoted + " DROP CONSTRAINT " +
                                           QuoteNameFor(kind, d->name)
                                     : "DROP INDEX " + IndexNameIn(kind, table, d->name));
        } else if (d->kind == K::kUnique || d->kind == K::kPlain) {
            statements.push_back("DROP INDEX " + IndexNameIn(kind, table, d->name));
        } else {
            return Status::Failed(ResolveAlias() + ": " + TableName +
                                  ": SQLite cannot change a table's existing primary key or "
                                  "unique constraints");
        }
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (present[i]) continue;
        const IndexLine& w = wanted[i];
        const K k = WantedKind(kind, w);
        if (k == K::kPrimary || k == K::kUniqueConstraint) {
            if (kind == kSqLite) {
                sqliteKeys.push_back(&w);
                rebuild = true;
                continue;
            }
            statements.push_back("ALTER TABLE " + quoted + " ADD CONSTRAINT " +
                                 QuoteNameFor(kind, w.name) +
                                 (k == K::kPrimary ? " PRIMARY KEY (" : " UNIQUE (") +
                                 ColumnList(kind, w.columns) + ")");
        } else {
            statements.push_back(addIndex(w));
        }
    }
    if (rebuild) {
        // The rebuild drops every index of the table: make them after it.
        for (const IndexInfo& have : *existing) {
            if (have.kind != K::kPlain && have.kind != K::kUnique) continue;
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                if (present[i] && Matches(kind, have, wanted[i]))
                    statements.push_back(addIndex(wanted[i]));
            }
        }
        std::erase_if(statements,
                      [](const std::string& s) { return s.rfind("DROP INDEX", 0) == 0; });
        if (Status s = RebuildSqliteWithKeys(*this, conn, table, sqliteKeys); !s.ok()) return s;
    }
    for (const std::string& sql : statements) {
        if (Status s = ExecuteDdl(sql); !s.ok()) return s;
    }
    return Status::Ok();
}

}  // namespace corvane::db
