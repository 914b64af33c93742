// What the catalogue says about tables: their list, columns (with their base
// types, sequences and output functions), indexes, definitions (put together
// the way pg_dump writes them) and row estimates, from pg_catalog.

#include <cstdlib>
#include <string>
#include <vector>

#include "db/postgresql/postgresql_connection.h"

namespace corvane::db::pg_detail {

// Lists each table as TableRef. Tables in the current schema come first, because column 2 sorts
// true before false under DESC. Those tables carry an empty schema, so they are named without one.
// The rest follow in byte order of schema, then name.
Result<std::vector<TableRef>> PgConnection::listTables() {
    // Partitions are left out: their rows come with the partitioned table.
    auto r = catalog(
        "SELECT n.nspname, c.relname, n.nspname = pg_catalog.current_schema() "
        "FROM pg_catalog.pg_class c "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relkind IN ('r', 'p') AND NOT c.relispartition "
        "AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%' "
        "ORDER BY 3 DESC, n.nspname COLLATE \"C\", c.relname COLLATE \"C\"",
        {}, "cannot list the tables");
    if (!r.ok()) return r.status();
    std::vector<TableRef> tables;
    const PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i) {
        // libpq returns booleans as the text "t" or "f", so the first character decides.
        const bool isDefault = PQgetvalue(res, i, 2)[0] == 't';
        // The empty schema here must match CacheKey's form, so that cachedOid finds these names.
        tables.push_back(
            TableRef{isDefault ? std::string() : PQgetvalue(res, i, 0), PQgetvalue(res, i, 1)});
    }
    return tables;
}

namespace {

// The oids as a PostgreSQL array literal, for "= ANY($1::pg_catalog.oid[])".
std::string OidArray(const std::vector<Oid>& oids) {
    // Example: oids 16384 and 16390 give "{16384,16390}". An empty vector gives "{}", which
    // matches no row.
    std::string out = "{";
    for (std::size_t i = 0; i < oids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(oids[i]);
    }
    return out + "}";
}

Oid OidAt(const PGresult* res, int row, int col) {
    // strtoul reads the decimal text of an oid. Text without digits, including the empty string
    // libpq returns for NULL, gives 0.
    return static_cast<Oid>(std::strtoul(PQgetvalue(res, row, col), nullptr, 10));
}

// The key of a table in the cache: as listTables names it (no schema for
// the current one).
std::string CacheKey(const TableRef& table) {
    // The NUL between the parts keeps schema "a" with table "b.c" apart from schema "a.b" with
    // table "c". Identifiers cannot contain NUL.
    return table.schema + '\0' + table.name;
}

// What a table's own row of pg_class says: kind, statistics, partition key
// and parents. Every statement below takes the tables as an oid array, so
// one table and all of a run's tables are read by the same text.
constexpr std::string_view kRelationsSql =
    "SELECT c.oid, n.nspname = pg_catalog.current_schema(), n.nspname, c.relname, c.relkind,"
    "  GREATEST(c.reltuples, 0)::bigint, c.reltuples >= 0,"
    "  pg_catalog.pg_get_partkeydef(c.oid),"
    // The tables it inherits from (not a partition's parent).
    "  (SELECT pg_catalog.string_agg(i.inhparent::pg_catalog.regclass::text, ', '"
    "     ORDER BY i.inhseqno) FROM pg_catalog.pg_inherits i"
    "   WHERE i.inhrelid = c.oid AND NOT c.relispartition) "
    "FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace ";

// Every table listTables lists.
constexpr std::string_view kAllTablesFilter =
    "WHERE c.relkind IN ('r', 'p') AND NOT c.relispartition "
    "AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%'";

// $1 takes the literal built by OidArray.
constexpr std::string_view kOidsFilter = "WHERE c.oid = ANY($1::pg_catalog.oid[])";

}  // namespace

// Appends one Relation per row to into, keyed by oid. It also adds a name-to-oid entry to byName,
// so every oid in byName has a relation. With allTables set, the statement takes no parameter and
// oids is ignored.
Status PgConnection::readRelations(bool allTables, const std::string& oids, Catalogue& into) {
    const std::string sql =
        std::string(kRelationsSql).append(allTables ? kAllTablesFilter : kOidsFilter);
    std::vector<std::string> params;
    // The all-tables filter has no $1, so it must get no parameter.
    if (!allTables) params.push_back(oids);
    auto r = catalog(sql, params, "cannot read the tables' catalogue");
    if (!r.ok()) return r.status();
    const PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i) {
        Relation rel;
        const Oid oid = OidAt(res, i, 0);
        rel.relkind = PQgetvalue(res, i, 4)[0];
        // Column 6 is false when reltuples is negative, so a table never analysed keeps no
        // estimate. GREATEST keeps column 5 parseable either way.
        if (PQgetvalue(res, i, 6)[0] == 't') {
            rel.estimate = std::strtoull(PQgetvalue(res, i, 5), nullptr, 10);
        }
        // A NULL partition key or parent list leaves the optional empty, and createTableScript
        // then writes no clause for it.
        if (!PQgetisnull(res, i, 7)) rel.partitionKey = PQgetvalue(res, i, 7);
        if (!PQgetisnull(res, i, 8)) rel.parents = PQgetvalue(res, i, 8);
        const bool isDefault = PQgetvalue(res, i, 1)[0] == 't';
        // The key uses the same naming as listTables, so a TableRef taken from listTables finds
        // its oid.
        into.byName.emplace(
            CacheKey({isDefault ? std::string() : PQgetvalue(res, i, 2), PQgetvalue(res, i, 3)}),
            oid);
        into.relations.emplace(oid, std::move(rel));
    }
    return Status::Ok();
}

namespace {

// A table's columns; {rels} stands for the tables asked about, as what
// "a.attrelid = {rels}" compares with. Domains resolve to their base types;
// serial and identity columns bring the sequence that feeds them.
constexpr std::string_view kColumnsSql =
    "WITH RECURSIVE base AS ("
    "  SELECT a.attrelid AS rel, a.attnum, a.atttypid AS typ, a.atttypmod AS mod"
    "  FROM pg_catalog.pg_attribute a"
    "  WHERE a.attrelid = {rels} AND a.attnum > 0 AND NOT a.attisdropped"
    "  UNION ALL"
    // A lookup by oid per step: a join here was planned as a scan of all
    // of pg_type, which grows with every table.
    "  SELECT b.rel, b.attnum, t.typbasetype, t.typtypmod FROM base b"
    "  CROSS JOIN LATERAL (SELECT t.typbasetype, t.typtypmod FROM pg_catalog.pg_type t"
    "    WHERE t.oid = b.typ AND t.typtype = 'd' OFFSET 0) t)"
    "SELECT a.attrelid, a.attname, t.oid, b.mod, t.typtype, a.attnotnull,"
    "  a.attidentity <> '' OR (seq.objid IS NOT NULL AND"
    "    pg_catalog.pg_get_expr(ad.adbin, ad.adrelid) LIKE 'nextval(%'),"
    "  seq.objid,"
    "  (SELECT pg_catalog.quote_ident(pn.nspname) || '.' || pg_catalog.quote_ident(p.proname)"
    "   FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace pn ON pn.oid = p.pronamespace"
    "   WHERE p.oid = t.typoutput),"
    "  (SELECT c.relkind FROM pg_catalog.pg_class c WHERE c.oid = a.attrelid) "
    "FROM pg_catalog.pg_attribute a "
    "JOIN base b ON b.rel = a.attrelid AND b.attnum = a.attnum "
    "JOIN pg_catalog.pg_type t ON t.oid = b.typ AND t.typtype <> 'd' "
    "LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
    "LEFT JOIN LATERAL (SELECT d.objid FROM pg_catalog.pg_depend d"
    "  JOIN pg_catalog.pg_class s ON s.oid = d.objid AND s.relkind = 'S'"
    "  WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
    "  AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass"
    "  AND d.refobjid = a.attrelid AND d.refobjsubid = a.attnum"
    "  AND d.deptype IN ('a', 'i') LIMIT 1) seq ON true "
    "WHERE a.attrelid = {rels} AND a.attnum > 0 AND NOT a.attisdropped "
    "AND a.attgenerated = '' "
    "ORDER BY a.attrelid, a.attnum";

// Replaces every "{rels}" with rels; the literal 6 is the length of "{rels}". The search restarts
// from the start each time, so rels must not itself contain "{rels}".
std::string ColumnsSql(std::string_view rels) {
    std::string sql(kColumnsSql);
    for (std::size_t at; (at = sql.find("{rels}")) != std::string::npos;) {
        sql.replace(at, 6, rels);
    }
    return sql;
}

}  // namespace

Status PgConnection::readColumns(const std::string& oids, Catalogue& into) {
    // Built once, on the first call; the initialisation of a function-local static is thread-safe.
    static const std::string sql = ColumnsSql("ANY($1::pg_catalog.oid[])");
    return readColumnsWith(sql, oids, into);
}

// Result columns in order: table oid, name, base type, typmod, typtype, not-null, auto-increment,
// sequence, output function, relkind. Rows come sorted by table and attnum, so each table's
// columns are pushed in declaration order.
Status PgConnection::readColumnsWith(const std::string& sql, const std::string& param,
                                     Catalogue& into) {
    auto r = catalog(sql, {param}, "cannot read the table's columns");
    if (!r.ok()) return r.status();
    const PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i) {
        ColumnDesc c;
        c.type = OidAt(res, i, 2);
        c.typmod = std::atoi(PQgetvalue(res, i, 3));
        c.kind = KindOf(c.type, PQgetvalue(res, i, 4)[0]);
        const bool autoInc = PQgetvalue(res, i, 6)[0] == 't';
        // The sequence oid is kept only for auto-increment columns. For other columns, column 7 is
        // not read.
        if (autoInc) c.sequence = OidAt(res, i, 7);
        c.output = PQgetvalue(res, i, 8);
        c.field = FieldFor(PQgetvalue(res, i, 1), c.type, c.typmod, c.kind,
                           PQgetvalue(res, i, 5)[0] == 't', autoInc);
        const Oid oid = OidAt(res, i, 0);
        // operator[] creates the Relation when only columns were read, as in describe's lookup by
        // name. describe then finds the table's oid and relkind in relations. A table with no
        // columns returns no rows and so adds nothing.
        into.relations[oid].relkind = PQgetvalue(res, i, 9)[0];
        into.columns[oid].push_back(std::move(c));
    }
    return Status::Ok();
}

// One row per key column. The ORDER BY groups each table's indexes, primary key first, then by
// name, with columns in key order. The loop relies on that grouping.
Status PgConnection::readIndexes(const std::string& oids, Catalogue& into) {
    // Key columns only (not INCLUDE columns); expression and partial
    // indexes cannot be written as index lines and are left out.
    auto r = catalog(
        "SELECT ix.indrelid, ci.relname, ix.indisprimary, ix.indisunique,"
        "  EXISTS (SELECT 1 FROM pg_catalog.pg_constraint con"
        "          WHERE con.conindid = ix.indexrelid AND con.conrelid = ix.indrelid"
        "          AND con.contype = 'u'),"
        "  a.attname "
        "FROM pg_catalog.pg_index ix "
        "JOIN pg_catalog.pg_class ci ON ci.oid = ix.indexrelid "
        "CROSS JOIN LATERAL unnest(ix.indkey::pg_catalog.int2[]) WITH ORDINALITY AS k(attnum, ord) "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum "
        "WHERE ix.indrelid = ANY($1::pg_catalog.oid[]) AND ix.indexprs IS NULL "
        "  AND ix.indpred IS NULL AND k.ord <= ix.indnkeyatts "
        "ORDER BY ix.indrelid, ix.indisprimary DESC, ci.relname COLLATE \"C\", k.ord",
        {oids}, "cannot read the table's indexes");
    if (!r.ok()) return r.status();
    const PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i) {
        std::vector<IndexInfo>& out = into.indexes[OidAt(res, i, 0)];
        const std::string name = PQgetvalue(res, i, 1);
        // A new index starts when the name changes. Index names are unique within a schema, and
        // out is per table, so adjacent rows with one name belong to one index.
        if (out.empty() || out.back().name != name) {
            IndexInfo info{name, {}, IndexInfo::Kind::kPlain};
            // Precedence: primary, then unique constraint, then unique index. A primary key is
            // also unique, so the order of the tests matters.
            if (PQgetvalue(res, i, 2)[0] == 't') {
                info.kind = IndexInfo::Kind::kPrimary;
            } else if (PQgetvalue(res, i, 4)[0] == 't') {
                info.kind = IndexInfo::Kind::kUniqueConstraint;
            } else if (PQgetvalue(res, i, 3)[0] == 't') {
                info.kind = IndexInfo::Kind::kUnique;
            }
            out.push_back(std::move(info));
        }
        out.back().columns.push_back(PQgetvalue(res, i, 5));
    }
    return Status::Ok();
}

// PostgreSQL has no SHOW CREATE TABLE: the text is put together from the
// catalogue the way pg_dump writes it (columns with their types, defaults,
// identity and NOT NULL, then the table's constraints).
Status PgConnection::readScriptLines(const std::string& oids, Catalogue& into) {
    // A default drawn from a sequence the column owns is written as serial,
    // so the script does not depend on a sequence it does not create.
    auto cols = catalog(
        "SELECT a.attrelid, pg_catalog.quote_ident(a.attname),"
        "  pg_catalog.format_type(a.atttypid, a.atttypmod),"
        "  CASE a.attidentity WHEN 'a' THEN ' GENERATED ALWAYS AS IDENTITY'"
        "    WHEN 'd' THEN ' GENERATED BY DEFAULT AS IDENTITY' ELSE '' END,"
        "  CASE WHEN a.attgenerated = 's' THEN ' GENERATED ALWAYS AS (' ||"
        "    pg_catalog.pg_get_expr(ad.adbin, ad.adrelid) || ') STORED'"
        "    WHEN ad.adbin IS NOT NULL THEN ' DEFAULT ' || pg_catalog.pg_get_expr(ad.adbin, "
        "ad.adrelid)"
        "    ELSE '' END,"
        "  CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END,"
        "  a.atttypid IN (21, 23, 20) AND a.attidentity = '' AND"
        "  pg_catalog.pg_get_expr(ad.adbin, ad.adrelid) LIKE 'nextval(%' AND EXISTS ("
        "    SELECT 1 FROM pg_catalog.pg_depend d"
        "    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
        "    AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass"
        "    AND d.refobjid = a.attrelid AND d.refobjsubid = a.attnum AND d.deptype = 'a'),"
        "  CASE WHEN a.attcollation <> 0 AND a.attcollation <> t.typcollation THEN (SELECT"
        "    ' COLLATE ' || pg_catalog.quote_ident(cn.nspname) || '.' ||"
        "    pg_catalog.quote_ident(co.collname) FROM pg_catalog.pg_collation co"
        "    JOIN pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace"
        "    WHERE co.oid = a.attcollation) ELSE '' END "
        "FROM pg_catalog.pg_attribute a "
        "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
        "WHERE a.attrelid = ANY($1::pg_catalog.oid[]) AND a.attnum > 0 AND NOT a.attisdropped "
        "AND a.attislocal "
        "ORDER BY a.attrelid, a.attnum",
        {oids}, "cannot read the table's columns");
    if (!cols.ok()) return cols.status();
    const PGresult* c = cols->get();
    for (int i = 0; i < PQntuples(c); ++i) {
        // Column 7 adds a COLLATE clause only when the column's collation differs from its type's
        // default.
        std::string type = std::string(PQgetvalue(c, i, 2)) + PQgetvalue(c, i, 7);
        std::string rest = std::string(PQgetvalue(c, i, 3)) + PQgetvalue(c, i, 4);
        // Column 6 is true for an integer column with a nextval default whose sequence the column
        // owns. The type becomes its serial name, and the default text is dropped. Example: bigint
        // gives "bigserial"; format_type's "integer" falls through to "serial".
        if (PQgetvalue(c, i, 6)[0] == 't') {
            type = type == "bigint" ? "bigserial" : type == "smallint" ? "smallserial" : "serial";
            rest = PQgetvalue(c, i, 3);
        }
        // Example line: "    id serial NOT NULL", built from indent, quoted name, type, identity
        // or default, and NOT NULL.
        into.scriptLines[OidAt(c, i, 0)].push_back(std::string("    ") + PQgetvalue(c, i, 1) + " " +
                                                   type + rest + PQgetvalue(c, i, 5));
    }
    // Only what the table declares itself: what it inherits comes with INHERITS.
    auto cons = catalog(
        "SELECT conrelid, pg_catalog.quote_ident(conname), "
        "pg_catalog.pg_get_constraintdef(oid, true) "
        "FROM pg_catalog.pg_constraint WHERE conrelid = ANY($1::pg_catalog.oid[]) AND conislocal "
        "AND contype IN ('p', 'u', 'c', 'f', 'x') "
        "ORDER BY conrelid, CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 ELSE 2 END, "
        "conname COLLATE \"C\"",
        {oids}, "cannot read the table's constraints");
    if (!cons.ok()) return cons.status();
    const PGresult* k = cons->get();
    // These are pushed after every column line, since the column statement has already run. Within
    // a table, the primary key comes first, then unique constraints, then the rest by name.
    for (int i = 0; i < PQntuples(k); ++i) {
        into.scriptLines[OidAt(k, i, 0)].push_back(std::string("    CONSTRAINT ") +
                                                   PQgetvalue(k, i, 1) + " " + PQgetvalue(k, i, 2));
    }
    return Status::Ok();
}

// Reads every listed table with four statements sharing one oid array. If any step fails, it
// returns early and cache_ keeps its old value. complete is set only after all steps succeed, and
// cachedOid serves nothing until then.
Status PgConnection::prefetchCatalogue() {
    Catalogue all;
    if (Status s = readRelations(/*allTables=*/true, {}, all); !s.ok()) return s;
    std::vector<Oid> oids;
    oids.reserve(all.relations.size());
    for (const auto& [oid, rel] : all.relations) oids.push_back(oid);
    const std::string array = OidArray(oids);
    if (Status s = readColumns(array, all); !s.ok()) return s;
    if (Status s = readIndexes(array, all); !s.ok()) return s;
    if (Status s = readScriptLines(array, all); !s.ok()) return s;
    all.complete = true;
    cache_ = std::move(all);
    return Status::Ok();
}

// Returns a pointer into cache_.byName, valid until cache_ is replaced. Outside a transaction it
// clears the cache, so later calls read the catalogue again until prefetchCatalogue runs once
// more.
const Oid* PgConnection::cachedOid(const TableRef& table) {
    if (!cache_.complete) return nullptr;
    // The answers hold for the transaction they were read in.
    if (PQtransactionStatus(conn_) != PQTRANS_INTRANS) {
        cache_ = {};
        return nullptr;
    }
    const auto found = cache_.byName.find(CacheKey(table));
    return found == cache_.byName.end() ? nullptr : &found->second;
}

// A missing table and a table never analysed both end in NotFound. to_regclass gives NULL for an
// unknown name, the comparison then matches no row, and no estimate is set.
Result<std::uint64_t> PgConnection::estimatedRowCount(const TableRef& table) {
    std::optional<std::uint64_t> estimate;
    if (const Oid* oid = cachedOid(table)) {
        estimate = cache_.relations.at(*oid).estimate;
    } else {
        // reltuples is -1 for a table never analysed: no guess then.
        auto r = catalog(
            "SELECT GREATEST(c.reltuples, 0)::bigint, c.reltuples >= 0 FROM pg_catalog.pg_class c "
            "WHERE c.oid = pg_catalog.to_regclass($1)",
            {quoteTable(table)}, "cannot read the table's statistics");
        if (!r.ok()) return r.status();
        if (PQntuples(r->get()) > 0 && PQgetvalue(r->get(), 0, 1)[0] == 't') {
            estimate = std::strtoull(PQgetvalue(r->get(), 0, 0), nullptr, 10);
        }
    }
    // The message is prefixed with the connection's alias.
    if (!estimate) return Status::NotFound(params_.alias + ": no statistics for " + table.text());
    return *estimate;
}

// Copies each column's field from describe, in attnum order.
Result<dataset::FieldDefs> PgConnection::tableColumns(const TableRef& table) {
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    FieldDefs fields;
    for (const ColumnDesc& c : desc->columns) fields.push_back(c.field);
    return fields;
}

// The table's oid, or NotFound.
Result<Oid> PgConnection::tableOid(const TableRef& table) {
    // to_regclass returns NULL instead of failing for an unknown name, so NotFound comes from the
    // NULL check below.
    if (const Oid* oid = cachedOid(table)) return *oid;
    auto rel = catalog("SELECT pg_catalog.to_regclass($1)::oid", {quoteTable(table)},
                       "cannot find the table");
    if (!rel.ok()) return rel.status();
    // Both an empty result and a NULL oid count as an unknown table.
    if (PQntuples(rel->get()) == 0 || PQgetisnull(rel->get(), 0, 0)) {
        return Status::NotFound(params_.alias + ": no table " + table.text());
    }
    return OidAt(rel->get(), 0, 0);
}

Result<std::vector<IndexInfo>> PgConnection::tableIndexes(const TableRef& table) {
    if (const Oid* oid = cachedOid(table)) {
        const auto found = cache_.indexes.find(*oid);
        // readIndexes adds entries only for tables that have rows, so a cached table with no
        // listed index gets an empty vector.
        return found == cache_.indexes.end() ? std::vector<IndexInfo>() : found->second;
    }
    auto oid = tableOid(table);
    if (!oid.ok()) return oid.status();
    Catalogue one;
    // The same statement as the prefetch, run with a one-element array.
    if (Status s = readIndexes(OidArray({*oid}), one); !s.ok()) return s;
    return std::move(one.indexes[*oid]);
}

// Builds the statement from scriptLines and the Relation, taken either from the cache or from a
// one-table read. A table with no local columns or constraints gives "CREATE TABLE x (\n)".
Result<std::string> PgConnection::createTableScript(const TableRef& table) {
    Catalogue one;
    const Catalogue* from = &cache_;
    Oid oid = 0;
    if (const Oid* cached = cachedOid(table)) {
        oid = *cached;
    } else {
        auto found = tableOid(table);
        if (!found.ok()) return found.status();
        oid = *found;
        const std::string array = OidArray({oid});
        if (Status s = readRelations(/*allTables=*/false, array, one); !s.ok()) return s;
        if (Status s = readScriptLines(array, one); !s.ok()) return s;
        // No row in pg_class for the oid found by tableOid is reported as a missing table.
        if (one.relations.empty())
            return Status::NotFound(params_.alias + ": no table " + table.text());
        from = &one;
    }
    const Relation& rel = from->relations.at(oid);
    // The static keeps the referenced empty vector alive after the branch ends.
    static const std::vector<std::string> kNoLines;
    const auto lines = from->scriptLines.find(oid);
    const std::vector<std::string>& body =
        lines == from->scriptLines.end() ? kNoLines : lines->second;
    std::string text = "CREATE TABLE " + quoteTable(table) + " (\n";
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Every line but the last ends with a comma.
        text += body[i] + (i + 1 < body.size() ? ",\n" : "\n");
    }
    text += ")";
    if (rel.parents) text += " INHERITS (" + *rel.parents + ")";
    // A partitioned table says how; its partitions are objects of their own.
    if (rel.partitionKey) text += " PARTITION BY " + *rel.partitionKey;
    return text + ";";
}

Result<TableDesc> PgConnection::describe(const TableRef& table) {
    // The last result is reused only for the same table inside a transaction, the same rule
    // cachedOid keeps for the cache.
    if (lastDescribed_ && lastDescribed_->first == table &&
        PQtransactionStatus(conn_) == PQTRANS_INTRANS) {
        return lastDescribed_->second;
    }
    TableDesc desc;
    const Catalogue* from = &cache_;
    Catalogue one;
    if (const Oid* cached = cachedOid(table)) {
        desc.oid = *cached;
        desc.relkind = cache_.relations.at(desc.oid).relkind;
    } else {
        // One statement finds the table and reads its columns; only a table
        // without any needs a second.
        static const std::string byName = ColumnsSql("pg_catalog.to_regclass($1)");
        // A single statement both resolves the name and reads the columns. An unknown name makes
        // to_regclass NULL, so no rows come back. A table with no columns also returns nothing,
        // which leaves relations empty.
        if (Status s = readColumnsWith(byName, quoteTable(table), one); !s.ok()) return s;
        if (one.relations.empty()) {
            auto rel = catalog(
                "SELECT c.oid, c.relkind FROM pg_catalog.pg_class c "
                "WHERE c.oid = pg_catalog.to_regclass($1)",
                {quoteTable(table)}, "cannot read the table's columns");
            if (!rel.ok()) return rel.status();
            // No rows here means the name matches no relation.
            if (PQntuples(rel->get()) == 0) {
                return Status::NotFound(params_.alias + ": no table " + table.text());
            }
            desc.oid = OidAt(rel->get(), 0, 0);
            desc.relkind = PQgetvalue(rel->get(), 0, 1)[0];
        } else {
            // Only one table was asked for, so the first relation is that table.
            desc.oid = one.relations.begin()->first;
            desc.relkind = one.relations.begin()->second.relkind;
        }
        from = &one;
    }
    // A table without columns leaves desc.columns empty.
    if (const auto found = from->columns.find(desc.oid); found != from->columns.end()) {
        desc.columns = found->second;
    }
    // emplace replaces any earlier table held in lastDescribed_.
    lastDescribed_.emplace(table, desc);
    return desc;
}

}  // namespace corvane::db::pg_detail
