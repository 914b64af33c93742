// What the catalogue says about tables: their list, columns (with their base
// types, sequences and output functions), indexes, definitions (put together
// the way pg_dump writes them) and row estimates, from pg_catalog.

#include <cstdlib>
#include <string>
#include <vector>

#include "db/postgresql/postgresql_connection.h"

namespace corvane::db::pg_detail {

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
        const bool isDefault = PQgetvalue(res, i, 2)[0] == 't';
        tables.push_back(
            TableRef{isDefault ? std::string() : PQgetvalue(res, i, 0), PQgetvalue(res, i, 1)});
    }
    return tables;
}

Result<std::uint64_t> PgConnection::estimatedRowCount(const TableRef& table) {
    // reltuples is -1 for a table never analysed: no guess then.
    auto r = catalog(
        "SELECT GREATEST(c.reltuples, 0)::bigint, c.reltuples >= 0 FROM pg_catalog.pg_class c "
        "WHERE c.oid = pg_catalog.to_regclass($1)",
        {quoteTable(table)}, "cannot read the table's statistics");
    if (!r.ok()) return r.status();
    if (PQntuples(r->get()) == 0 || PQgetvalue(r->get(), 0, 1)[0] != 't') {
        return Status::NotFound(params_.alias + ": no statistics for " + table.text());
    }
    return static_cast<std::uint64_t>(std::stoull(PQgetvalue(r->get(), 0, 0)));
}

Result<dataset::FieldDefs> PgConnection::tableColumns(const TableRef& table) {
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    FieldDefs fields;
    for (const ColumnDesc& c : desc->columns) fields.push_back(c.field);
    return fields;
}

// The table's oid as text, or NotFound.
Result<std::string> PgConnection::tableOid(const TableRef& table) {
    auto rel = catalog("SELECT pg_catalog.to_regclass($1)::oid", {quoteTable(table)},
                       "cannot find the table");
    if (!rel.ok()) return rel.status();
    if (PQntuples(rel->get()) == 0 || PQgetisnull(rel->get(), 0, 0)) {
        return Status::NotFound(params_.alias + ": no table " + table.text());
    }
    return std::string(PQgetvalue(rel->get(), 0, 0));
}

Result<std::vector<IndexInfo>> PgConnection::tableIndexes(const TableRef& table) {
    auto oid = tableOid(table);
    if (!oid.ok()) return oid.status();
    // Key columns only (not INCLUDE columns); expression and partial
    // indexes cannot be written as index lines and are left out.
    auto r = catalog(
        "SELECT ci.relname, ix.indisprimary, ix.indisunique,"
        "  EXISTS (SELECT 1 FROM pg_catalog.pg_constraint con"
        "          WHERE con.conindid = ix.indexrelid AND con.conrelid = ix.indrelid"
        "          AND con.contype = 'u'),"
        "  a.attname "
        "FROM pg_catalog.pg_index ix "
        "JOIN pg_catalog.pg_class ci ON ci.oid = ix.indexrelid "
        "CROSS JOIN LATERAL unnest(ix.indkey::pg_catalog.int2[]) WITH ORDINALITY AS k(attnum, ord) "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum "
        "WHERE ix.indrelid = $1 AND ix.indexprs IS NULL AND ix.indpred IS NULL "
        "  AND k.ord <= ix.indnkeyatts "
        "ORDER BY ix.indisprimary DESC, ci.relname COLLATE \"C\", k.ord",
        {*oid}, "cannot read the table's indexes");
    if (!r.ok()) return r.status();
    std::vector<IndexInfo> out;
    const PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i) {
        const std::string name = PQgetvalue(res, i, 0);
        if (out.empty() || out.back().name != name) {
            IndexInfo info{name, {}, IndexInfo::Kind::kPlain};
            if (PQgetvalue(res, i, 1)[0] == 't') {
                info.kind = IndexInfo::Kind::kPrimary;
            } else if (PQgetvalue(res, i, 3)[0] == 't') {
                info.kind = IndexInfo::Kind::kUniqueConstraint;
            } else if (PQgetvalue(res, i, 2)[0] == 't') {
                info.kind = IndexInfo::Kind::kUnique;
            }
            out.push_back(std::move(info));
        }
        out.back().columns.push_back(PQgetvalue(res, i, 4));
    }
    return out;
}

// PostgreSQL has no SHOW CREATE TABLE: the text is put together from the
// catalogue the way pg_dump writes it (columns with their types, defaults,
// identity and NOT NULL, then the table's constraints).
Result<std::string> PgConnection::createTableScript(const TableRef& table) {
    auto oid = tableOid(table);
    if (!oid.ok()) return oid.status();
    // A default drawn from a sequence the column owns is written as serial,
    // so the script does not depend on a sequence it does not create.
    auto cols = catalog(
        "SELECT pg_catalog.quote_ident(a.attname),"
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
        "WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped AND a.attislocal "
        "ORDER BY a.attnum",
        {*oid}, "cannot read the table's columns");
    if (!cols.ok()) return cols.status();
    // Only what the table declares itself: what it inherits comes with INHERITS.
    auto cons = catalog(
        "SELECT pg_catalog.quote_ident(conname), pg_catalog.pg_get_constraintdef(oid, true) "
        "FROM pg_catalog.pg_constraint WHERE conrelid = $1 AND conislocal "
        "AND contype IN ('p', 'u', 'c', 'f', "
        "'x') "
        "ORDER BY CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 ELSE 2 END, conname COLLATE \"C\"",
        {*oid}, "cannot read the table's constraints");
    if (!cons.ok()) return cons.status();
    std::vector<std::string> lines;
    const PGresult* c = cols->get();
    for (int i = 0; i < PQntuples(c); ++i) {
        std::string type = std::string(PQgetvalue(c, i, 1)) + PQgetvalue(c, i, 6);
        std::string rest = std::string(PQgetvalue(c, i, 2)) + PQgetvalue(c, i, 3);
        if (PQgetvalue(c, i, 5)[0] == 't') {
            type = type == "bigint" ? "bigserial" : type == "smallint" ? "smallserial" : "serial";
            rest = PQgetvalue(c, i, 2);
        }
        lines.push_back(std::string("    ") + PQgetvalue(c, i, 0) + " " + type + rest +
                        PQgetvalue(c, i, 4));
    }
    for (int i = 0; i < PQntuples(cons->get()); ++i) {
        lines.push_back(std::string("    CONSTRAINT ") + PQgetvalue(cons->get(), i, 0) + " " +
                        PQgetvalue(cons->get(), i, 1));
    }
    // A partitioned table says how; its partitions are objects of their own.
    auto key = catalog("SELECT pg_catalog.pg_get_partkeydef($1)", {*oid},
                       "cannot read the table's partition key");
    if (!key.ok()) return key.status();
    // The tables it inherits from (not a partition's parent).
    auto parents = catalog(
        "SELECT pg_catalog.string_agg(i.inhparent::pg_catalog.regclass::text, ', ' "
        "ORDER BY i.inhseqno) FROM pg_catalog.pg_inherits i "
        "JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid WHERE i.inhrelid = $1 "
        "AND NOT c.relispartition",
        {*oid}, "cannot read the table's parents");
    if (!parents.ok()) return parents.status();
    std::string text = "CREATE TABLE " + quoteTable(table) + " (\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    }
    text += ")";
    if (PQntuples(parents->get()) > 0 && !PQgetisnull(parents->get(), 0, 0)) {
        text += std::string(" INHERITS (") + PQgetvalue(parents->get(), 0, 0) + ")";
    }
    if (PQntuples(key->get()) > 0 && !PQgetisnull(key->get(), 0, 0)) {
        text += std::string(" PARTITION BY ") + PQgetvalue(key->get(), 0, 0);
    }
    return text + ";";
}

Result<TableDesc> PgConnection::describe(const TableRef& table) {
    auto rel = catalog(
        "SELECT c.oid, c.relkind FROM pg_catalog.pg_class c "
        "WHERE c.oid = pg_catalog.to_regclass($1)",
        {quoteTable(table)}, "cannot read the table's columns");
    if (!rel.ok()) return rel.status();
    if (PQntuples(rel->get()) == 0) {
        return Status::NotFound(params_.alias + ": no table " + table.text());
    }
    TableDesc desc;
    desc.oid = static_cast<Oid>(std::strtoul(PQgetvalue(rel->get(), 0, 0), nullptr, 10));
    desc.relkind = PQgetvalue(rel->get(), 0, 1)[0];

    // Domains resolve to their base types; serial and identity columns
    // bring the sequence that feeds them.
    auto cols = catalog(
        "WITH RECURSIVE base AS ("
        "  SELECT a.attnum, a.atttypid AS typ, a.atttypmod AS mod FROM pg_catalog.pg_attribute a"
        "  WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped"
        "  UNION ALL"
        "  SELECT b.attnum, t.typbasetype, t.typtypmod FROM base b"
        "  JOIN pg_catalog.pg_type t ON t.oid = b.typ WHERE t.typtype = 'd')"
        "SELECT a.attname, t.oid, b.mod, t.typtype, a.attnotnull,"
        "  a.attidentity <> '' OR (seq.objid IS NOT NULL AND"
        "    pg_catalog.pg_get_expr(ad.adbin, ad.adrelid) LIKE 'nextval(%'),"
        "  seq.objid,"
        "  (SELECT pg_catalog.quote_ident(pn.nspname) || '.' || pg_catalog.quote_ident(p.proname)"
        "   FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace pn ON pn.oid = p.pronamespace"
        "   WHERE p.oid = t.typoutput) "
        "FROM pg_catalog.pg_attribute a "
        "JOIN base b ON b.attnum = a.attnum "
        "JOIN pg_catalog.pg_type t ON t.oid = b.typ AND t.typtype <> 'd' "
        "LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
        "LEFT JOIN LATERAL (SELECT d.objid FROM pg_catalog.pg_depend d"
        "  JOIN pg_catalog.pg_class s ON s.oid = d.objid AND s.relkind = 'S'"
        "  WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
        "  AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass"
        "  AND d.refobjid = a.attrelid AND d.refobjsubid = a.attnum"
        "  AND d.deptype IN ('a', 'i') LIMIT 1) seq ON true "
        "WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = '' "
        "ORDER BY a.attnum",
        {std::to_string(desc.oid)}, "cannot read the table's columns");
    if (!cols.ok()) return cols.status();
    const PGresult* res = cols->get();
    for (int i = 0; i < PQntuples(res); ++i) {
        ColumnDesc c;
        c.type = static_cast<Oid>(std::strtoul(PQgetvalue(res, i, 1), nullptr, 10));
        c.typmod = std::atoi(PQgetvalue(res, i, 2));
        c.kind = KindOf(c.type, PQgetvalue(res, i, 3)[0]);
        const bool autoInc = PQgetvalue(res, i, 5)[0] == 't';
        if (autoInc) {
            c.sequence = static_cast<Oid>(std::strtoul(PQgetvalue(res, i, 6), nullptr, 10));
        }
        c.output = PQgetvalue(res, i, 7);
        c.field = FieldFor(PQgetvalue(res, i, 0), c.type, c.typmod, c.kind,
                           PQgetvalue(res, i, 4)[0] == 't', autoInc);
        desc.columns.push_back(std::move(c));
    }
    return desc;
}

}  // namespace corvane::db::pg_detail
