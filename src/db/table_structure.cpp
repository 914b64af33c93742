// TMTable's structure operations: creating tables from fields or data files,
// reading CREATE TABLE texts and index lines, and making a table's indexes
// match a list of index lines. The text they run comes from db/structure.h.

#include <algorithm>

#include "dataset/cds_reader.h"
#include "db/structure.h"
#include "db/table.h"
#include "db/text_rows.h"
#include "util/text.h"

namespace corvane::db {

// Builds one CREATE TABLE from Fields and IndexCreate, runs it, then hands the index lines to
// CreateIndexes. An empty TableName fails before any connection is made, and a failed connection
// fails before any statement runs.
Status TMTable::CreateTableFromFields() {
    if (TableName.empty()) return Status::InvalidArgument("Missing TableName");
    auto c = connection();
    if (!c.ok()) return c.status();
    // Only the first index line is looked at here. When it is a primary key or unique constraint,
    // its field is marked required before the statement is built, so the statement sees the
    // change. When FindField finds no such field it returns -1 and nothing changes.
    if (!IndexCreate.empty()) {
        const IndexLine key = ParseIndexLine(IndexCreate.front());
        if (key.primary || key.uniqueConstraint) {
            const int at = dataset::FindField(Fields, key.fieldPart);
            if (at >= 0) Fields[static_cast<std::size_t>(at)].required = true;
        }
    }
    const std::string sql = CreateTableStatement(dialect(), TableName, Fields, IndexCreate);
    if (Status s = ExecuteDdl(sql); !s.ok()) return s;
    // Runs only once the table exists. CreateIndexes then reconciles the table with every index
    // line, the first one included.
    return CreateIndexes();
}

// The fields come from the file's header. A temporary TMTable on the same session carries the name
// and those fields, so this object's own Fields are left unchanged.
Status TMTable::CreateTableFromFile(const std::string& path) {
    auto reader = dataset::CdsReader::Open(path);
    if (!reader.ok()) return reader.status();
    TMTable temp(session());
    temp.TableName = TableName;
    temp.Fields = (*reader)->fields();
    return temp.CreateTableFromFields();
}

Result<std::string> TMTable::GetCreateScript() {
    auto c = connection();
    if (!c.ok()) return c.status();
    return dialect().createScript(**c, TableName);
}

// The list is cleared first, so a dialect that reads no index lines gives an empty list with Ok.
Status TMTable::ReadIndexDefinitions(std::vector<std::string>& list) {
    list.clear();
    if (!dialect().readsIndexLines()) return Status::Ok();
    auto c = connection();
    if (!c.ok()) return c.status();
    return dialect().readIndexLines(**c, TableName, list);
}

Status TMTable::DropIndexes() {
    if (!dialect().dropsIndexes()) return Status::Ok();
    auto c = connection();
    if (!c.ok()) return c.status();
    auto drops = dialect().dropIndexStatements(**c, TableName);
    if (!drops.ok()) return drops.status();
    // With bestEffort, a failing drop is passed over and the rest still run; otherwise the first
    // failure stops the loop.
    for (const std::string& sql : drops->statements) {
        Status s = ExecuteDdl(sql);
        if (!s.ok() && !drops->bestEffort) return s;
    }
    return Status::Ok();
}

namespace {

// SQLite keeps primary keys and unique constraints in the table's own
// definition, and ALTER TABLE cannot add them. The table is rebuilt the way
// SQLite's documentation describes: the definition with the keys added is
// created under the old name, the rows copied over, the old table dropped
// and its triggers made again, all in one transaction.
Status RebuildWithKeys(TMTable& t, Connection& conn, const TableRef& table,
                       const std::vector<const IndexLine*>& keys) {
    const Dialect& dialect = t.dialect();
    // An empty schema or "main" (any letter case) passes. Any other schema is refused before
    // anything changes.
    if (!table.schema.empty() && !util::EqualsIgnoringAsciiCase(table.schema, "main")) {
        // The stored definition names no schema: it would be made again in main.
        return Status::Unsupported(conn.alias() + ": " + table.text() +
                                   ": keys of tables in attached databases cannot be changed");
    }
    auto script = conn.createTableScript(table);
    if (!script.ok()) return script.status();
    // The last ')' in the script is taken as the end of the column list, and the keys are spliced
    // in before it. For example, "CREATE TABLE t (a INT)" with one primary key becomes "CREATE
    // TABLE t (a INT, PRIMARY KEY (<keyColumnList>))".
    const std::size_t close = script->rfind(')');
    if (close == std::string::npos) {
        return Status::Failed(conn.alias() + ": " + table.text() +
                              ": cannot read the table's definition");
    }
    std::string constraints;
    for (const IndexLine* key : keys) {
        constraints += key->primary ? ", PRIMARY KEY (" : ", UNIQUE (";
        constraints += dialect.keyColumnList(key->columns) + ")";
    }
    const std::string created = script->substr(0, close) + constraints + script->substr(close);

    // The triggers' SQL is read before the rename. Dropping the renamed table later takes its
    // triggers with it, and these saved texts are replayed afterwards.
    TextRows triggers;
    const std::string master =
        table.schema.empty() ? "sqlite_master" : dialect.quoteName(table.schema) + ".sqlite_master";
    const std::vector<dataset::Value> name{dataset::Value(table.name)};
    if (Status s = conn.query("SELECT sql FROM " + master +
                                  " WHERE type = 'trigger' AND tbl_name = ? AND sql IS NOT NULL",
                              name, triggers);
        !s.ok()) {
        return s;
    }
    const TableRef old{table.schema, table.name + "_corvane_rebuild"};
    // A transaction is begun only when none is open. Inside the caller's transaction, a failure is
    // returned without a rollback, and the caller decides.
    const bool own = !conn.inTransaction();
    // Renaming must not rewrite views and triggers that name the table: they
    // go on naming the rebuilt one.
    if (Status s = conn.execute("PRAGMA legacy_alter_table = ON"); !s.ok()) return s;
    if (own) {
        if (Status s = conn.begin(); !s.ok()) return s;
    }
    Status s = t.ExecuteDdl("ALTER TABLE " + conn.quoteTable(table) + " RENAME TO " +
                            dialect.quoteName(old.name));
    // The edited script still carries the original name, so it creates the new table under that
    // name while the old rows sit in the renamed copy.
    if (s.ok()) s = t.ExecuteDdl(created);
    if (s.ok()) {
        // SELECT * relies on the new definition having the same columns in the same order, which
        // holds because only constraints were appended.
        s = t.ExecuteDdl("INSERT INTO " + conn.quoteTable(table) + " SELECT * FROM " +
                         conn.quoteTable(old));
    }
    if (s.ok()) s = t.ExecuteDdl("DROP TABLE " + conn.quoteTable(old));
    // Stops at the first trigger that fails, and that failure then takes the rollback path below.
    for (std::size_t i = 0; s.ok() && i < triggers.rows.size(); ++i) {
        s = t.ExecuteDdl(triggers.rows[i][0]);
    }
    // Commits or rolls back only a transaction begun here; a failed rollback is ignored so the
    // original error is returned. legacy_alter_table is switched off again whether or not the
    // steps succeeded.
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
    const Dialect& d = dialect();
    const bool anyLine = std::any_of(IndexCreate.begin(), IndexCreate.end(),
                                     [](const std::string& l) { return !l.empty(); });
    // With no non-empty line, no table name, or a dialect that keeps no indexes, nothing is done.
    // In particular, existing indexes are never dropped just because the list is empty.
    if (!anyLine || TableName.empty() || d.indexUpkeep() == Dialect::IndexUpkeep::kNone) {
        return Status::Ok();
    }
    auto c = connection();
    if (!c.ok()) return c.status();
    Connection& conn = **c;

    // This path drops every index, then creates all of them from the lines, stopping at the first
    // failure.
    if (d.indexUpkeep() == Dialect::IndexUpkeep::kDropAndCreate) {
        if (Status s = DropIndexes(); !s.ok()) return s;
        for (const std::string& sql : d.createIndexStatements(TableName, Fields, IndexCreate)) {
            if (Status s = ExecuteDdl(sql); !s.ok()) return s;
        }
        return Status::Ok();
    }

    const TableRef table = TableRef::Parse(TableName);
    std::vector<IndexLine> wanted;
    for (const std::string& text : IndexCreate) {
        if (text.empty()) continue;
        wanted.push_back(ParseIndexLine(text));
        // A line that names no columns fails the whole call before any index is touched.
        if (wanted.back().columns.empty()) {
            return Status::InvalidArgument(ResolveAlias() + ": " + TableName +
                                           ": the index line \"" + text + "\" names no fields");
        }
    }
    auto existing = conn.tableIndexes(table);
    if (!existing.ok()) return existing.status();
    using K = IndexInfo::Kind;
    // Existing indexes pass through catalogueKey, putting them in the form that matches compares
    // against the parsed lines.
    for (IndexInfo& i : *existing) i = d.catalogueKey(std::move(i));

    std::vector<const IndexInfo*> drop;
    std::vector<bool> present(wanted.size(), false);
    for (const IndexInfo& have : *existing) {
        bool keep = false;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (!present[i] && d.matches(have, wanted[i])) {
                present[i] = keep = true;
                break;
            }
        }
        if (!keep) drop.push_back(&have);
    }
    const std::string quoted = conn.quoteTable(table);
    auto addIndex = [&](const IndexLine& w) {
        // Every kind other than plain, primary keys and unique constraints included, is made as a
        // UNIQUE INDEX.
        const bool unique = d.wantedKind(w) != K::kPlain;
        return std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
               d.quoteName(w.name) + " ON " + quoted + " (" + d.keyColumnList(w.columns) + ")";
    };

    if (d.altersIndexesInOneStatement()) {
        // One ALTER TABLE: the server builds every index in one pass, and a
        // key on an auto-increment column can be swapped for another.
        std::string clauses;
        auto add = [&clauses](const std::string& c) {
            // The first clause is preceded by a space and later ones by ", ", giving for example "
            // DROP INDEX a, ADD INDEX b (x)".
            clauses += (clauses.empty() ? " " : ", ") + c;
        };
        for (const IndexInfo* dropped : drop) {
            // A primary key is dropped by kind, not by name.
            add(dropped->kind == K::kPrimary ? "DROP PRIMARY KEY"
                                             : "DROP INDEX " + d.quoteName(dropped->name));
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (present[i]) continue;
            const IndexLine& w = wanted[i];
            const std::string cols = " (" + d.keyColumnList(w.columns) + ")";
            switch (d.wantedKind(w)) {
                case K::kPrimary:
                    add("ADD PRIMARY KEY" + cols);
                    break;
                case K::kPlain:
                    add("ADD INDEX " + d.quoteName(w.name) + cols);
                    break;
                default:
                    add("ADD UNIQUE INDEX " + d.quoteName(w.name) + cols);
                    break;
            }
        }
        // When nothing differs, no statement is sent.
        if (clauses.empty()) return Status::Ok();
        return ExecuteDdl("ALTER TABLE " + quoted + clauses);
    }

    // Drop statements are queued ahead of all additions, so they run first.
    std::vector<std::string> statements;
    std::vector<const IndexLine*> rebuildKeys;
    for (const IndexInfo* dropped : drop) {
        std::string sql = d.dropKeyStatement(table, *dropped);
        // An empty drop statement fails the call before any queued statement has run.
        if (sql.empty()) {
            // SQLite keeps them in the table's definition.
            return Status::Failed(ResolveAlias() + ": " + TableName +
                                  ": the engine cannot change a table's existing primary key "
                                  "or unique constraints");
        }
        statements.push_back(std::move(sql));
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (present[i]) continue;
        const IndexLine& w = wanted[i];
        const K k = d.wantedKind(w);
        if (k == K::kPrimary || k == K::kUniqueConstraint) {
            // Keys for a rebuilding dialect are gathered here and not queued as ALTER TABLE
            // statements.
            if (d.addsKeysByRebuild()) {
                rebuildKeys.push_back(&w);
                continue;
            }
            statements.push_back("ALTER TABLE " + quoted + " ADD CONSTRAINT " +
                                 d.quoteName(w.name) +
                                 (k == K::kPrimary ? " PRIMARY KEY (" : " UNIQUE (") +
                                 d.keyColumnList(w.columns) + ")");
        } else {
            statements.push_back(addIndex(w));
        }
    }
    // The plain and unique indexes that were kept are queued again, because the rebuild leaves the
    // table without them.
    if (!rebuildKeys.empty()) {
        // The rebuild drops every index of the table: make them after it.
        for (const IndexInfo& have : *existing) {
            if (have.kind != K::kPlain && have.kind != K::kUnique) continue;
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                if (present[i] && d.matches(have, wanted[i]))
                    statements.push_back(addIndex(wanted[i]));
            }
        }
        // rfind with position 0 is a prefix test. Queued DROP INDEX statements are removed because
        // the rebuild has already dropped those indexes.
        std::erase_if(statements,
                      [](const std::string& s) { return s.rfind("DROP INDEX", 0) == 0; });
        // The rebuild runs before any queued statement, so those statements see the rebuilt table.
        if (Status s = RebuildWithKeys(*this, conn, table, rebuildKeys); !s.ok()) return s;
    }
    // Runs in queue order and stops at the first failure; the statements run before it are not
    // undone here.
    for (const std::string& sql : statements) {
        if (Status s = ExecuteDdl(sql); !s.ok()) return s;
    }
    return Status::Ok();
}

}  // namespace corvane::db
