/*
 * Supplies the PostgreSQL dialect: its type names, its index and key rules, the steps a restore
 * runs around its row loads, and the reading and re-creating of schema objects from the system
 * catalogues. readSchemaObjects turns catalogue queries into SchemaObject rows, each with a phase,
 * a kind, a name, an owning table and a statement. A restore asks schemaObjectExists for each
 * object and calls makeSchemaObject to run its statement. Around the loads, foreignKeysTouching
 * lists the keys, clearTable empties a table, and setTriggersAside disables triggers that
 * putTriggersBack later re-enables in their recorded mode. A failed statement aborts a PostgreSQL
 * transaction, so each step that may fail inside one runs under its own savepoint.
 */
#include "db/dialects/dialect_support.h"
#include "db/text_rows.h"

namespace corvane::db::dialects {

using dataset::FieldType;
using dataset::Value;
using Phase = SchemaObject::Phase;

namespace {

// A PostgreSQL array literal of texts: every element double-quoted, with
// '"' and '\' escaped, so any table name goes through as it is.
std::string PgTextArray(const std::vector<std::string>& items) {
    // Each item is wrapped in double quotes, and any '"' or '\' inside it gets a backslash. For
    // example, the quoted name "public"."t" becomes {"\"public\".\"t\""}. An empty list gives {}.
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

// Names keep the dialect's quoting and their order, so that to_regclass resolves each one with its
// exact case.
std::vector<std::string> QuotedNames(const Dialect& d, const std::vector<TableRef>& tables) {
    std::vector<std::string> names;
    names.reserve(tables.size());
    for (const TableRef& t : tables) names.push_back(d.quoteTable(t));
    return names;
}

// The PostgreSQL schemas a backup covers: every one but the system's and
// those an extension made.
constexpr const char* kPgSchemas =
    "WITH s AS (SELECT n.oid, n.nspname FROM pg_catalog.pg_namespace n "
    "  WHERE n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema' "
    "  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.objid = n.oid "
    "    AND d.classid = 'pg_catalog.pg_namespace'::pg_catalog.regclass AND d.deptype = 'e')) ";

// Objects an extension owns come back with the extension, not from us.
std::string NotFromExtension(const std::string& oid, const std::string& catalog) {
    // The fragment starts and ends with a space, so callers can put it between "AND" and "ORDER
    // BY" without adding a separator.
    return " NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.objid = " + oid +
           " AND d.classid = '" + catalog + "'::pg_catalog.regclass AND d.deptype = 'e') ";
}

std::string TableText(const std::string& schema, const std::string& name) {
    return TableRef{schema, name}.text();
}

// Each result row becomes one SchemaObject of the given phase and kind. If the query fails, the
// error is returned, and objects earlier steps appended stay in out.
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
        // An empty table-name column marks an object that belongs to no table, such as a schema or
        // a type.
        o.table = r[2].empty() ? std::string() : TableText(r[1], r[2]);
        o.sql = r[3];
        out.push_back(std::move(o));
    }
    return Status::Ok();
}

// Discards a result: setval answers with a row.
class Discard final : public RowSink {
public:
    Status begin(const dataset::FieldDefs&) override { return Status::Ok(); }
    Status row(const ResultRow&) override { return Status::Ok(); }
};

class PostgreSqlDialect final : public Dialect {
public:
    // '"' is passed as both quote characters for names.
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
    // Primary keys and unique constraints are table constraints, so they are dropped through ALTER
    // TABLE. Any other index is a schema-level object, so its name is qualified with the table's
    // schema. For example, index ix on s.t gives DROP INDEX with s and ix quoted.
    std::string dropKeyStatement(const TableRef& table, const IndexInfo& key) const override {
        if (key.kind == IndexInfo::Kind::kPrimary ||
            key.kind == IndexInfo::Kind::kUniqueConstraint) {
            return "ALTER TABLE " + quoteTable(table) + " DROP CONSTRAINT " + quoteName(key.name);
        }
        return "DROP INDEX " + quoteTable(TableRef{table.schema, key.name});
    }

    // An empty schema becomes NULL through NULLIF, and COALESCE then puts current_schema() in its
    // place, so an unqualified table is looked up in the current schema. The first column of the
    // result is then searched for the name.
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

    SqlTextRules textRules() const override {
        SqlTextRules rules;
        rules.escapeStrings = true;
        rules.dollarQuotes = true;
        rules.nestedComments = true;
        return rules;
    }

    // REPEATABLE READ gives every query of the backup one snapshot, so tables read at different
    // moments still agree with each other. READ ONLY rejects any write.
    Status beginSnapshot(Connection& connection) const override {
        return connection.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }

    bool undoesDefinitions() const override { return true; }
    // After a failed statement, PostgreSQL rejects everything until a rollback, which is why the
    // methods below run their fallible steps under savepoints.
    bool failureAbortsTransaction() const override { return true; }
    std::string createSchemaStatement(std::string_view schema) const override {
        // IF NOT EXISTS lets a schema that already exists pass without an error.
        return "CREATE SCHEMA IF NOT EXISTS " + quoteName(schema);
    }
    bool keysAfterRows() const override { return true; }

    Result<std::vector<ForeignKey>> foreignKeysTouching(
        Connection& connection, const std::vector<TableRef>& tables) const override;
    Status clearTable(Connection& connection, const TableRef& table) const override;
    Result<SetAsideTriggers> setTriggersAside(Connection& connection,
                                              const TableRef& table) const override;
    Status putTriggersBack(Connection& connection, const SetAsideTriggers& triggers) const override;
    Result<std::vector<SchemaObject>> readSchemaObjects(Connection& connection) const override;
    Result<bool> schemaObjectExists(Connection& connection,
                                    const SchemaObject& object) const override;
    Status makeSchemaObject(Connection& connection, const SchemaObject& object) const override;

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
        // A precision from 1 to 1000, PostgreSQL's limit for a declared precision, goes to
        // DecimalWith with the scale. Anything outside that range, such as 0 or 1200, gives a
        // plain Numeric with no declared precision.
        return p >= 1 && p <= 1000 ? DecimalWith("Numeric", p, s) : "Numeric";
    }
    // Every binary field maps to bytea, whatever its flag and size.
    std::string binaryType(bool, std::uint32_t) const override { return longBinary(); }
};

// ---- Around a restore's loads ---------------------------------------------

Result<std::vector<ForeignKey>> PostgreSqlDialect::foreignKeysTouching(
    Connection& connection, const std::vector<TableRef>& tables) const {
    std::vector<ForeignKey> keys;
    // An empty list returns no keys and runs no query.
    if (tables.empty()) return keys;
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
                  {Value(PgTextArray(QuotedNames(*this, tables)))});
    // to_regclass returns NULL for a name that does not exist, so such a table simply matches
    // nothing. A key is listed when the table is on either side of it, as child or as parent.
    if (!rows.ok()) return rows.status();
    for (const auto& r : rows->rows) {
        // r[0] and r[1] are the schema and table holding the key, r[2] is the key's name and r[3]
        // is its definition text.
        keys.push_back(ForeignKey{TableRef{r[0], r[1]}, r[2], r[3]});
    }
    return keys;
}

Status PostgreSqlDialect::clearTable(Connection& connection, const TableRef& table) const {
    const std::string quoted = quoteTable(table);
    auto rel = QueryText(connection,
                         "SELECT c.relkind FROM pg_catalog.pg_class c "
                         "WHERE c.oid = pg_catalog.to_regclass(?)",
                         {Value(quoted)});
    if (!rel.ok()) return rel.status();
    // Rows of a partitioned table live in its partitions; an inheritance
    // parent's children are tables of their own and keep their rows.
    const bool partitioned = !rel->rows.empty() && rel->rows[0][0] == "p";
    const std::string only = partitioned ? "" : "ONLY ";
    // Outside a transaction no savepoint can be set, so DELETE is used directly and TRUNCATE is
    // not tried.
    if (!connection.inTransaction()) return connection.execute("DELETE FROM " + only + quoted);
    // The savepoint lets a failed TRUNCATE be undone without aborting the enclosing transaction.
    if (Status s = connection.execute("SAVEPOINT corvane_clear"); !s.ok()) return s;
    if (connection.execute("TRUNCATE " + only + quoted).ok()) {
        return connection.execute("RELEASE SAVEPOINT corvane_clear");
    }
    // No TRUNCATE right: the slower way, with the same result.
    if (Status s = connection.execute("ROLLBACK TO SAVEPOINT corvane_clear"); !s.ok()) return s;
    if (Status s = connection.execute("DELETE FROM " + only + quoted); !s.ok()) return s;
    return connection.execute("RELEASE SAVEPOINT corvane_clear");
}

// Lists the table's user triggers that are not already disabled ('D'), leaving out internal ones,
// and disables them one at a time in name order. If one fails, the triggers disabled so far are
// re-enabled, and the error is returned.
Result<SetAsideTriggers> PostgreSqlDialect::setTriggersAside(Connection& connection,
                                                             const TableRef& table) const {
    SetAsideTriggers aside;
    aside.table = table;
    const std::string quoted = quoteTable(table);
    auto rows = QueryText(connection,
                          "SELECT g.tgname, c.relkind, g.tgenabled FROM pg_catalog.pg_trigger g "
                          "JOIN pg_catalog.pg_class c ON c.oid = g.tgrelid "
                          "WHERE g.tgrelid = pg_catalog.to_regclass(?) AND NOT g.tgisinternal "
                          "AND g.tgenabled <> 'D' ORDER BY g.tgname",
                          {Value(quoted)});
    if (!rows.ok()) return rows.status();
    for (const auto& r : rows->rows) {
        // All rows describe one table, so relkind is the same on every row. It is simply set again
        // on each pass.
        aside.partitioned = r[1] == "p";
        const std::string only = aside.partitioned ? "" : "ONLY ";
        Status s = connection.execute("ALTER TABLE " + only + quoted + " DISABLE TRIGGER " +
                                      quoteName(r[0]));
        if (!s.ok()) {
            (void)putTriggersBack(connection, aside);
            return s;
        }
        // names and statements grow together and only after a trigger is disabled, so index i
        // pairs a trigger's name with its enable form in putTriggersBack.
        aside.names.push_back(r[0]);
        // Put back as it was: for every session, for replicas only, or always.
        aside.statements.push_back(r[2] == "R"   ? "ENABLE REPLICA TRIGGER "
                                   : r[2] == "A" ? "ENABLE ALWAYS TRIGGER "
                                                 : "ENABLE TRIGGER ");
    }
    return aside;
}

Status PostgreSqlDialect::putTriggersBack(Connection& connection,
                                          const SetAsideTriggers& triggers) const {
    const std::string table =
        std::string(triggers.partitioned ? "" : "ONLY ") + quoteTable(triggers.table);
    // For each index i, the callback re-enables triggers.names[i] with its recorded statement.
    // ONLY is used, as when it was disabled, unless the table is partitioned.
    return MakeTriggersAgain(triggers, [&](std::size_t i) {
        const std::string enable =
            i < triggers.statements.size() ? triggers.statements[i] : "ENABLE TRIGGER ";
        return connection.execute("ALTER TABLE " + table + " " + enable +
                                  quoteName(triggers.names[i]));
    });
}

// ---- Schema objects -------------------------------------------------------

Result<std::vector<SchemaObject>> PostgreSqlDialect::readSchemaObjects(Connection& c) const {
    std::vector<SchemaObject> out;
    const std::string s = kPgSchemas;
    // q needs a parenthesised name after it, as in q + "(c.relname)", and that yields schema.name
    // with both parts quoted.
    const std::string q = "pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident";
    struct Step {
        Phase phase;
        const char* kind;
        std::string sql;
    };
    // Every step returns name, table schema, table name and statement, the columns AddRows reads.
    // The list order puts what later steps need, such as schemas before types, earlier in out.
    // Sequences a column owns (deptype 'a' or 'i') get no create step, but they do get a setval.
    // setval uses last_value, or start_value with false for a sequence never used, as in
    // setval('s.q', 1, false). The index step leaves out indexes behind primary, unique and
    // exclusion constraints. The trigger step filters schemas by itself and skips triggers cloned
    // from a parent.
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
    for (const Step& step : steps) {
        // The first failing step ends the read and returns its error.
        if (Status st = AddRows(out, c, step.sql, step.phase, step.kind); !st.ok()) return st;
    }
    // The table texts above carry the schema always; the table list leaves
    // out the current one.
    auto current = QueryText(c, "SELECT pg_catalog.current_schema()");
    if (!current.ok()) return current.status();
    // With no row, here is empty, and no schema is cleared below.
    const std::string here = current->rows.empty() ? "" : current->rows[0][0];
    for (SchemaObject& o : out) {
        // An inherits row arrives with the parent's schema in name, the child in table and the
        // parent's name in sql. For example, with here public, parent public.base and child
        // public.kid, name becomes the text of the schema-less parent base, and sql becomes empty
        // because no statement runs for it.
        if (o.kind == "inherits") {
            // Read as (parent schema, parent name) in NAME and SQL.
            TableRef parent{o.name == here ? std::string() : o.name, o.sql};
            o.name = parent.text();
            o.sql.clear();
        }
        if (o.table.empty()) continue;
        TableRef t = TableRef::Parse(o.table);
        // For example, with here public, the table public.orders is rewritten in the schema-less
        // form that the table list uses.
        if (t.schema == here) t.schema.clear();
        o.table = t.text();
    }
    return out;
}

Result<bool> PostgreSqlDialect::schemaObjectExists(Connection& connection,
                                                   const SchemaObject& object) const {
    // A setval is never reported as existing, so a restore always runs it.
    if (object.kind == "setval") return false;
    std::string sql;
    std::vector<Value> params{Value(object.name)};
    if (object.kind == "schema") {
        // Names are compared as quote_ident output, the same form the schema step stores.
        sql = "SELECT 1 FROM pg_catalog.pg_namespace WHERE pg_catalog.quote_ident(nspname) = ?";
    } else if (object.kind == "type") {
        sql = "SELECT 1 WHERE pg_catalog.to_regtype(?) IS NOT NULL";
    } else if (object.kind == "function" || object.kind == "procedure") {
        // The name is a regprocedure text with argument types, so overloaded functions are told
        // apart.
        sql = "SELECT 1 WHERE pg_catalog.to_regprocedure(?) IS NOT NULL";
    } else if (object.kind == "trigger") {
        // The trigger step stores the raw tgname, so the name is compared directly, and the owning
        // table resolves to its oid.
        sql =
            "SELECT 1 FROM pg_catalog.pg_trigger WHERE tgname = ? AND tgrelid = "
            "pg_catalog.to_regclass(?)";
        params.emplace_back(quoteTable(TableRef::Parse(object.table)));
    } else {
        // All other kinds, such as sequences, partitions, indexes and views, are looked up as
        // relations by their qualified name.
        sql = "SELECT 1 WHERE pg_catalog.to_regclass(?) IS NOT NULL";
    }
    auto rows = QueryText(connection, sql, params);
    if (!rows.ok()) return rows.status();
    return !rows->rows.empty();
}

Status PostgreSqlDialect::makeSchemaObject(Connection& connection,
                                           const SchemaObject& object) const {
    // The extended protocol takes exactly one statement; setval answers with a row.
    auto run = [&]() -> Status {
        const std::vector<Value> none;
        // Every kind except setval runs as a statement that returns no rows.
        if (object.kind != "setval") return connection.execute(object.sql, none);
        Discard rows;
        return connection.query(object.sql, none, rows);
    };
    // Outside a transaction there is no savepoint to protect, so the statement just runs.
    if (!connection.inTransaction()) return run();
    if (Status s = connection.execute("SAVEPOINT corvane_object"); !s.ok()) return s;
    // A function's body may name tables made later.
    if (object.kind == "function" || object.kind == "procedure") {
        (void)connection.execute("SET LOCAL check_function_bodies = false");
    }
    Status s = run();
    if (s.ok()) return connection.execute("RELEASE SAVEPOINT corvane_object");
    (void)connection.execute("ROLLBACK TO SAVEPOINT corvane_object");
    return s;
}

}  // namespace

const Dialect& PostgreSql() {
    // One instance is built on the first call and shared by every later one.
    static const PostgreSqlDialect dialect;
    return dialect;
}

}  // namespace corvane::db::dialects
