/*
 * Reads the objects a backup carries besides table rows from PostgreSQL, MySQL or SQLite: types,
 * routines, sequences, indexes, views, triggers, counter settings and the like. Each becomes a
 * SchemaObject holding a kind, a name, the owning table's text and the statement that makes it
 * again. ReadSchemaObjects picks one reader per engine. That reader runs catalog queries through
 * QueryText and keeps their rows in the order they were read. On restore, SchemaObjectExists asks
 * whether the target already has an object of that kind and name. MakeSchemaObject runs the
 * object's statement, on PostgreSQL inside a savepoint when a transaction is open.
 */
#include "db/schema_objects.h"

#include "db/engine_kind.h"
#include "db/restore_steps.h"
#include "db/text_rows.h"
#include "util/text.h"

namespace corvane::db {

using enum EngineKind;

namespace {

using dataset::Value;
using Phase = SchemaObject::Phase;

// The PostgreSQL schemas a backup covers: every one but the system's and
// those an extension made.
constexpr const char* kPgSchemas =
    "WITH s AS (SELECT n.oid, n.nspname FROM pg_catalog.pg_namespace n "
    "  WHERE n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema' "
    "  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.objid = n.oid "
    "    AND d.classid = 'pg_catalog.pg_namespace'::pg_catalog.regclass AND d.deptype = 'e')) ";

// Objects an extension owns come back with the extension, not from us.
std::string NotFromExtension(const std::string& oid, const std::string& catalog) {
    // deptype 'e' marks a dependency on an extension. oid and catalog are pasted in as SQL text,
    // and every caller here passes a fixed column name and a fixed catalog name.
    return " NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.objid = " + oid +
           " AND d.classid = '" + catalog + "'::pg_catalog.regclass AND d.deptype = 'e') ";
}

std::string TableText(const std::string& schema, const std::string& name) {
    // Builds the schema-qualified table text that ReadPostgres later parses back with
    // TableRef::Parse to drop the current schema.
    return TableRef{schema, name}.text();
}

// Runs one catalog query and appends one SchemaObject per row with the given phase and kind; when
// the query fails, nothing is appended.
Status AddRows(std::vector<SchemaObject>& out, Connection& c, std::string_view sql, Phase phase,
               const std::string& kind) {
    // Columns: name, table schema, table name, statement.
    auto rows = QueryText(c, sql);
    if (!rows.ok()) return rows.status();
    for (const auto& r : rows->rows) {
        SchemaObject o;
        o.phase = phase;
        o.kind = kind;
        o.name = r[0];
        // A row whose table name is '' stands alone, so table stays empty rather than becoming a
        // text of two empty parts.
        o.table = r[2].empty() ? std::string() : TableText(r[1], r[2]);
        o.sql = r[3];
        out.push_back(std::move(o));
    }
    return Status::Ok();
}

Result<std::vector<SchemaObject>> ReadPostgres(Connection& c) {
    std::vector<SchemaObject> out;
    const std::string s = kPgSchemas;
    // q ends just before an open parenthesis, so q + "(c.relname)" yields quote_ident(schema) ||
    // '.' || quote_ident(relname), a quoted, schema-qualified name.
    const std::string q = "pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident";
    struct Step {
        Phase phase;
        const char* kind;
        std::string sql;
    };
    // AddRows appends each step's rows after the previous step's, so out lists the objects step by
    // step in this order, with each step sorted by its own ORDER BY. Only the trigger step runs
    // without the schema filter s and instead excludes system schemas itself.
    const std::vector<Step> steps = {
        {Phase::kBeforeTables, "schema",
         s + "SELECT pg_catalog.quote_ident(nspname), '', '', 'CREATE SCHEMA ' || "
             "pg_catalog.quote_ident(nspname) FROM s WHERE nspname <> 'public' ORDER BY 1"},
        // Enums and domains in the order they were made, which is an order
        // in which a domain finds its base type.
        {Phase::kBeforeTables, "type",
         s + "SELECT " + q +
             "(t.typname), '', '', CASE t.typtype WHEN 'e' THEN "
             "  'CREATE TYPE ' || " +
             q +
             "(t.typname) || ' AS ENUM (' || COALESCE((SELECT "
             "  pg_catalog.string_agg(pg_catalog.quote_literal(e.enumlabel), ', ' ORDER BY "
             "  e.enumsortorder) FROM pg_catalog.pg_enum e WHERE e.enumtypid = t.oid), '') || ')' "
             "ELSE 'CREATE DOMAIN ' || " +
             q +
             "(t.typname) || ' AS ' || "
             "  pg_catalog.format_type(t.typbasetype, t.typtypmod) || "
             "  COALESCE(' DEFAULT ' || t.typdefault, '') || "
             "  CASE WHEN t.typnotnull THEN ' NOT NULL' ELSE '' END || COALESCE((SELECT "
             "  pg_catalog.string_agg(' CONSTRAINT ' || pg_catalog.quote_ident(k.conname) || ' ' "
             "|| "
             "  pg_catalog.pg_get_constraintdef(k.oid), '' ORDER BY k.conname) "
             "  FROM pg_catalog.pg_constraint k WHERE k.contypid = t.oid), '') END "
             "FROM pg_catalog.pg_type t JOIN s n ON n.oid = t.typnamespace "
             "WHERE t.typtype IN ('e', 'd') AND" +
             NotFromExtension("t.oid", "pg_catalog.pg_type") + "ORDER BY t.oid"},
        // Sequences a column owns come with their table (serial, identity).
        {Phase::kBeforeTables, "sequence",
         s + "SELECT " + q + "(c.relname), '', '', 'CREATE SEQUENCE ' || " + q +
             "(c.relname) || ' AS ' || pg_catalog.format_type(q.seqtypid, NULL) || "
             "' INCREMENT BY ' || q.seqincrement || ' MINVALUE ' || q.seqmin || ' MAXVALUE ' || "
             "q.seqmax || ' START WITH ' || q.seqstart || ' CACHE ' || q.seqcache || "
             "CASE WHEN q.seqcycle THEN ' CYCLE' ELSE '' END "
             "FROM pg_catalog.pg_sequence q JOIN pg_catalog.pg_class c ON c.oid = q.seqrelid "
             "JOIN s n ON n.oid = c.relnamespace WHERE NOT EXISTS (SELECT 1 FROM "
             "pg_catalog.pg_depend d WHERE d.objid = c.oid AND d.classid = "
             "'pg_catalog.pg_class'::pg_catalog.regclass AND d.deptype IN ('a', 'i')) AND" +
             NotFromExtension("c.oid", "pg_catalog.pg_class") + "ORDER BY c.oid"},
        // Partitions, made with their partitioned table (TABLENAME: the root
        // the set lists), parents before their own partitions.
        {Phase::kBeforeTables, "partition",
         s + "SELECT " + q + "(c.relname), rn.nspname, r.relname, 'CREATE TABLE ' || " + q +
             "(c.relname) || ' PARTITION OF ' || pg_catalog.quote_ident(pn.nspname) || '.' || "
             "pg_catalog.quote_ident(p.relname) || ' ' || "
             "pg_catalog.pg_get_expr(c.relpartbound, c.oid) || "
             "COALESCE(' PARTITION BY ' || pg_catalog.pg_get_partkeydef(c.oid), '') "
             "FROM pg_catalog.pg_class c JOIN s n ON n.oid = c.relnamespace "
             "JOIN pg_catalog.pg_inherits i ON i.inhrelid = c.oid "
             "JOIN pg_catalog.pg_class p ON p.oid = i.inhparent "
             "JOIN pg_catalog.pg_namespace pn ON pn.oid = p.relnamespace "
             "JOIN pg_catalog.pg_class r ON r.oid = pg_catalog.pg_partition_root(c.oid) "
             "JOIN pg_catalog.pg_namespace rn ON rn.oid = r.relnamespace "
             "WHERE c.relispartition AND c.relkind IN ('r', 'p') ORDER BY c.oid"},
        // Which table inherits from which (NAME the parent, TABLENAME the
        // child, both as the table list names them): a child is made after
        // its parent. No statement: the child's own script says INHERITS.
        {Phase::kBeforeTables, "inherits",
         s + "SELECT pn.nspname, n.nspname, c.relname, p.relname "
             "FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid "
             "JOIN s n ON n.oid = c.relnamespace "
             "JOIN pg_catalog.pg_class p ON p.oid = i.inhparent "
             "JOIN pg_catalog.pg_namespace pn ON pn.oid = p.relnamespace "
             "WHERE NOT c.relispartition ORDER BY c.oid, i.inhseqno"},
        {Phase::kBeforeTables, "function",
         s +
             "SELECT p.oid::pg_catalog.regprocedure::text, '', '', "
             "pg_catalog.pg_get_functiondef(p.oid) FROM pg_catalog.pg_proc p "
             "JOIN s n ON n.oid = p.pronamespace WHERE p.prokind IN ('f', 'p') AND" +
             NotFromExtension("p.oid", "pg_catalog.pg_proc") + "ORDER BY p.oid"},
        // Where every sequence stood, its table's too.
        {Phase::kAfterRows, "setval",
         s + "SELECT " + q +
             "(c.relname), COALESCE(tn.nspname, ''), COALESCE(t.relname, ''), "
             "'SELECT pg_catalog.setval(' || pg_catalog.quote_literal(" +
             q +
             "(c.relname)) || ', ' || COALESCE(v.last_value, v.start_value) || ', ' || "
             "(v.last_value IS NOT NULL) || ')' "
             "FROM pg_catalog.pg_sequences v JOIN s n ON n.nspname = v.schemaname "
             "JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = v.sequencename "
             "LEFT JOIN pg_catalog.pg_depend d ON d.objid = c.oid AND d.classid = "
             "'pg_catalog.pg_class'::pg_catalog.regclass AND d.deptype IN ('a', 'i') "
             "LEFT JOIN pg_catalog.pg_class t ON t.oid = d.refobjid "
             "LEFT JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace "
             "WHERE" +
             NotFromExtension("c.oid", "pg_catalog.pg_class") + "ORDER BY c.oid"},
        // Indexes that no constraint of the table's script makes: partial,
        // expression and other methods included.
        {Phase::kAfterRows, "index",
         s + "SELECT " + q +
             "(ic.relname), tn.nspname, t.relname, "
             "pg_catalog.pg_get_indexdef(i.indexrelid) FROM pg_catalog.pg_index i "
             "JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid "
             "JOIN pg_catalog.pg_class t ON t.oid = i.indrelid "
             "JOIN s n ON n.oid = ic.relnamespace "
             "JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace "
             "WHERE t.relkind IN ('r', 'p', 'm') AND NOT t.relispartition "
             "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k "
             "  WHERE k.conindid = i.indexrelid AND k.contype IN ('p', 'u', 'x')) AND" +
             NotFromExtension("ic.oid", "pg_catalog.pg_class") + "ORDER BY ic.oid"},
        {Phase::kAfterRows, "view",
         s + "SELECT " + q +
             "(c.relname), '', '', CASE c.relkind WHEN 'm' THEN "
             "'CREATE MATERIALIZED VIEW ' ELSE 'CREATE VIEW ' END || " +
             q +
             "(c.relname) || "
             "' AS ' || pg_catalog.rtrim(pg_catalog.rtrim(pg_catalog.pg_get_viewdef(c.oid)), ';') "
             "FROM pg_catalog.pg_class c JOIN s n ON n.oid = c.relnamespace "
             "WHERE c.relkind IN ('v', 'm') AND" +
             NotFromExtension("c.oid", "pg_catalog.pg_class") + "ORDER BY c.oid"},
        {Phase::kAfterRows, "trigger",
         std::string("SELECT g.tgname, tn.nspname, t.relname, pg_catalog.pg_get_triggerdef(g.oid) "
                     "FROM pg_catalog.pg_trigger g JOIN pg_catalog.pg_class t ON t.oid = g.tgrelid "
                     "JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace "
                     "WHERE NOT g.tgisinternal AND g.tgparentid = 0 "
                     "AND tn.nspname NOT LIKE 'pg\\_%' AND tn.nspname <> 'information_schema' "
                     "ORDER BY t.oid, g.tgname")},
    };
    // Stops at the first query that fails and returns its status; the objects read so far are
    // discarded with out.
    for (const Step& step : steps) {
        if (Status st = AddRows(out, c, step.sql, step.phase, step.kind); !st.ok()) return st;
    }
    // The table texts above carry the schema always; the table list leaves
    // out the current one.
    auto current = QueryText(c, "SELECT pg_catalog.current_schema()");
    if (!current.ok()) return current.status();
    // When the query returns no row, here is empty, no schema equals it, and every text keeps its
    // schema.
    const std::string here = current->rows.empty() ? "" : current->rows[0][0];
    for (SchemaObject& o : out) {
        if (o.kind == "inherits") {
            // Read as (parent schema, parent name) in NAME and SQL.
            TableRef parent{o.name == here ? std::string() : o.name, o.sql};
            // With current schema public, a parent in public becomes a bare name, while one in
            // another schema keeps it; sql is cleared because this kind makes no statement.
            o.name = parent.text();
            o.sql.clear();
        }
        if (o.table.empty()) continue;
        // The same rule applies to owning tables: a table in the current schema loses its schema
        // part so that its text matches the table list's name.
        TableRef t = TableRef::Parse(o.table);
        if (t.schema == here) t.schema.clear();
        o.table = t.text();
    }
    return out;
}

Result<std::vector<SchemaObject>> ReadMySql(Connection& c) {
    std::vector<SchemaObject> out;
    // SHOW CREATE of each object, in this order: routines (views and
    // triggers may call them), views, triggers, events.
    struct Step {
        const char* kind;
        const char* list;  // columns: name, table
        const char* show;  // SHOW CREATE ... prefix
        const char* column;
    };
    // Each step lists the names with one query and then runs one SHOW CREATE per name, so there is
    // one round trip per object.
    const Step steps[] = {
        {"function",
         "SELECT ROUTINE_NAME, '' FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
         "DATABASE() AND ROUTINE_TYPE = 'FUNCTION' ORDER BY CREATED, ROUTINE_NAME",
         "SHOW CREATE FUNCTION ", "Create Function"},
        {"procedure",
         "SELECT ROUTINE_NAME, '' FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
         "DATABASE() AND ROUTINE_TYPE = 'PROCEDURE' ORDER BY CREATED, ROUTINE_NAME",
         "SHOW CREATE PROCEDURE ", "Create Procedure"},
        {"view",
         "SELECT TABLE_NAME, '' FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() "
         "ORDER BY TABLE_NAME",
         "SHOW CREATE VIEW ", "Create View"},
        {"trigger",
         "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS WHERE "
         "TRIGGER_SCHEMA = DATABASE() ORDER BY EVENT_OBJECT_TABLE, ACTION_ORDER",
         "SHOW CREATE TRIGGER ", "SQL Original Statement"},
        {"event",
         "SELECT EVENT_NAME, '' FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() "
         "ORDER BY EVENT_NAME",
         "SHOW CREATE EVENT ", "Create Event"},
    };
    for (const Step& step : steps) {
        auto names = QueryText(c, step.list);
        if (!names.ok()) return names.status();
        for (const auto& r : names->rows) {
            // The name is quoted by the connection before it is appended to the SHOW prefix.
            auto shown = QueryText(c, step.show + c.quoteIdentifier(r[0]));
            if (!shown.ok()) return shown.status();
            // A SHOW that returns no row is skipped rather than treated as an error.
            if (shown->rows.empty()) continue;
            SchemaObject o;
            // Every MySQL object is made after the rows are loaded.
            o.phase = Phase::kAfterRows;
            o.kind = step.kind;
            o.name = r[0];
            o.table = r[1];
            // Cells are read by column name because each SHOW CREATE result names its statement
            // column differently; a trigger's statement comes from SQL Original Statement.
            o.sql = shown->cell(0, step.column);
            // The mode is kept so that MakeSchemaObject can replay the statement under it through
            // ExecuteInSqlMode.
            o.sqlMode = shown->cell(0, "sql_mode");
            // A routine whose body the user may not read shows none.
            if (!o.sql.empty()) out.push_back(std::move(o));
        }
    }
    // AUTO_INCREMENT counters where the source's stood.
    auto counters = QueryText(c,
                              "SELECT TABLE_NAME, AUTO_INCREMENT FROM information_schema.TABLES "
                              "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE' "
                              "AND AUTO_INCREMENT IS NOT NULL ORDER BY TABLE_NAME");
    if (!counters.ok()) return counters.status();
    for (const auto& r : counters->rows) {
        // phase is left at SchemaObject's default.
        SchemaObject o;
        o.kind = "setval";
        o.name = r[0];
        o.table = TableRef{"", r[0]}.text();
        // r[1] is the counter as text and is pasted unquoted: a counter of 42 yields "...
        // AUTO_INCREMENT = 42".
        o.sql = "ALTER TABLE " + c.quoteIdentifier(r[0]) + " AUTO_INCREMENT = " + r[1];
        out.push_back(std::move(o));
    }
    return out;
}

// Wraps text in single quotes and doubles each quote inside, so it's becomes 'it''s'.
std::string SqliteLiteral(std::string_view text) {
    std::string out = "'";
    for (char ch : text) {
        out += ch;
        if (ch == '\'') out += '\'';
    }
    return out + "'";
}

Result<std::vector<SchemaObject>> ReadSqlite(Connection& c) {
    std::vector<SchemaObject> out;
    // In the order they were made, indexes first: views and triggers may
    // name each other, never an index.
    auto rows =
        QueryText(c,
                  "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                  "AND type IN ('index', 'view', 'trigger') "
                  "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                  "ORDER BY type <> 'index', rowid");
    // The query's ORDER BY type <> 'index' sorts indexes (false) before views and triggers, and
    // rowid then keeps creation order within each group; the escaped sqlite\_ pattern leaves out
    // the engine's own objects.
    if (!rows.ok()) return rows.status();
    for (const auto& r : rows->rows) {
        SchemaObject o;
        // The sqlite_master type (index, view or trigger) serves directly as the kind.
        o.kind = r[0];
        o.name = r[1];
        // A view belongs to no table; indexes and triggers carry tbl_name as a table text without
        // a schema.
        o.table = r[0] == "view" ? std::string() : TableRef{"", r[2]}.text();
        o.sql = r[3];
        out.push_back(std::move(o));
    }
    // AUTOINCREMENT counters where the source's stood.
    auto has = QueryText(c, "SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'");
    if (!has.ok()) return has.status();
    // sqlite_sequence exists only once an AUTOINCREMENT table has been made, so its absence means
    // there are no counters, not an error.
    if (has->rows.empty()) return out;
    auto counters = QueryText(c, "SELECT name, seq FROM sqlite_sequence ORDER BY name");
    if (!counters.ok()) return counters.status();
    for (const auto& r : counters->rows) {
        SchemaObject o;
        o.kind = "setval";
        o.name = r[0];
        o.table = TableRef{"", r[0]}.text();
        const std::string name = SqliteLiteral(r[0]);
        // REPLACE keyed on the existing row's rowid overwrites that table's counter; when there is
        // no row, the subselect gives NULL and a new row is inserted. For table t with seq 7 the
        // values are (rowid of 't', 't', 7).
        o.sql =
            "REPLACE INTO sqlite_sequence (rowid, name, seq) VALUES ((SELECT rowid FROM "
            "sqlite_sequence WHERE name = " +
            name + "), " + name + ", " + r[1] + ")";
        out.push_back(std::move(o));
    }
    return out;
}

// Discards a result: setval answers with a row.
class Discard final : public RowSink {
public:
    // Accepts any field list and every row without keeping them, so query() can run a statement
    // whose answer is not wanted.
    Status begin(const dataset::FieldDefs&) override { return Status::Ok(); }
    Status row(const ResultRow&) override { return Status::Ok(); }
};

}  // namespace

// Any other engine gets an empty list rather than an error, so nothing beyond tables is carried
// for it.
Result<std::vector<SchemaObject>> ReadSchemaObjects(Connection& connection, EngineKind kind) {
    switch (kind) {
        case kPostgreSql:
            return ReadPostgres(connection);
        case kMySql:
            return ReadMySql(connection);
        case kSqLite:
            return ReadSqlite(connection);
        default:
            return std::vector<SchemaObject>{};
    }
}

Result<bool> SchemaObjectExists(Connection& connection, EngineKind kind,
                                const SchemaObject& object) {
    // Counters are always applied again: a setval object is reported as absent without any query.
    if (object.kind == "setval") return false;
    std::string sql;
    std::vector<Value> params;
    if (kind == kPostgreSql) {
        if (object.kind == "schema") {
            // The name was read through quote_ident, so nspname is quoted the same way before the
            // two are compared.
            sql = "SELECT 1 FROM pg_catalog.pg_namespace WHERE pg_catalog.quote_ident(nspname) = ?";
        } else if (object.kind == "type") {
            // to_regtype, to_regprocedure and to_regclass give NULL for an unknown name instead of
            // raising, so the object's name as read is the only parameter.
            sql = "SELECT 1 WHERE pg_catalog.to_regtype(?) IS NOT NULL";
        } else if (object.kind == "function" || object.kind == "procedure") {
            // The name was read as regprocedure text, with argument types, so overloads are told
            // apart.
            sql = "SELECT 1 WHERE pg_catalog.to_regprocedure(?) IS NOT NULL";
        } else if (object.kind == "trigger") {
            // Triggers are per table: the trigger's bare name is matched within the relation that
            // to_regclass resolves from the table's quoted text.
            sql =
                "SELECT 1 FROM pg_catalog.pg_trigger WHERE tgname = ? AND tgrelid = "
                "pg_catalog.to_regclass(?)";
            params.emplace_back(object.name);
            params.emplace_back(connection.quoteTable(TableRef::Parse(object.table)));
        } else {
            // Sequences, partitions, indexes, views and inherits are all looked up as relations;
            // for inherits, name holds the parent table's text.
            sql = "SELECT 1 WHERE pg_catalog.to_regclass(?) IS NOT NULL";
        }
    } else if (kind == kMySql) {
        if (object.kind == "function" || object.kind == "procedure") {
            sql =
                "SELECT 1 FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
                "AND ROUTINE_NAME = ? AND ROUTINE_TYPE = ?";
            params.emplace_back(object.name);
            // ROUTINE_TYPE is the kind in upper case: FUNCTION or PROCEDURE.
            params.emplace_back(util::AsciiUpper(object.kind));
        } else if (object.kind == "view") {
            // information_schema.TABLES lists base tables as well as views, so a table of that
            // name also counts.
            sql =
                "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                "TABLE_NAME = ?";
        } else if (object.kind == "trigger") {
            sql =
                "SELECT 1 FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() "
                "AND TRIGGER_NAME = ?";
        } else {
            // Any other MySQL kind is looked up as an event.
            sql =
                "SELECT 1 FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() AND "
                "EVENT_NAME = ?";
        }
    } else if (kind == kSqLite) {
        // Names compare without regard to case, so Idx finds idx; type and name are both bound.
        sql = "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ? COLLATE NOCASE";
        params.emplace_back(object.kind);
        params.emplace_back(object.name);
    } else {
        return false;
    }
    // The branches that bound nothing use the object's name as their one parameter.
    if (params.empty()) params.emplace_back(object.name);
    auto rows = QueryText(connection, sql, params);
    if (!rows.ok()) return rows.status();
    // Any returned row means the object exists.
    return !rows->rows.empty();
}

Status MakeSchemaObject(Connection& connection, EngineKind kind, const SchemaObject& object) {
    // A failed statement in a PostgreSQL transaction aborts the whole transaction, so a savepoint
    // lets just this object be undone while the rest of the transaction stays usable.
    const bool savepoint = kind == kPostgreSql && connection.inTransaction();
    auto run = [&]() -> Status {
        // A MySQL object read with a sql_mode is made under that mode, and the session's own mode
        // is put back afterwards.
        if (kind == kMySql && !object.sqlMode.empty()) {
            return ExecuteInSqlMode(connection, object.sqlMode, object.sql);
        }
        // The bound forms take exactly one statement (PostgreSQL's extended
        // protocol, SQLite's prepare with its tail checked); MySQL's client
        // runs one unless told otherwise, and cannot prepare CREATE TRIGGER.
        const std::vector<Value> none;
        // setval is a SELECT that answers with a row, so it goes through query() with a Discard
        // sink.
        if (kind == kPostgreSql && object.kind == "setval") {
            Discard rows;
            return connection.query(object.sql, none, rows);
        }
        // MySQL gets the unbound form; the other engines pass an empty parameter list to get the
        // bound, single-statement form.
        if (kind == kMySql) return connection.execute(object.sql);
        return connection.execute(object.sql, none);
    };
    if (!savepoint) return run();
    // The savepoint name is fixed, and each path below ends with either RELEASE or ROLLBACK TO it.
    if (Status s = connection.execute("SAVEPOINT corvane_object"); !s.ok()) return s;
    // A function's body may name tables made later.
    if (object.kind == "function" || object.kind == "procedure") {
        (void)connection.execute("SET LOCAL check_function_bodies = false");
    }
    Status s = run();
    // On success, the status of the release itself is returned.
    if (s.ok()) return connection.execute("RELEASE SAVEPOINT corvane_object");
    (void)connection.execute("ROLLBACK TO SAVEPOINT corvane_object");
    return s;
}

}  // namespace corvane::db
