// What the catalogue says about tables: their list, columns (with the fields
// their declared types ask for), indexes, definitions and row estimates,
// from the pragma table functions and sqlite_master.

#include <exception>
#include <string>
#include <vector>

#include "db/sqlite/sqlite_connection.h"
#include "util/text.h"

namespace corvane::db::sqlite_detail {

// Only ordinary tables of the main database, sorted by name.
Result<std::vector<TableRef>> SqliteConnection::listTables() {
    Stmt stmt;
    // The escaped underscore drops only names beginning with "sqlite_", keeping names such as
    // "sqliteX".
    if (Status s =
            prepare("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                    "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                    &stmt);
        !s.ok()) {
        return s;
    }
    std::vector<TableRef> out;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        // The schema stays empty, which the other lookups read as main.
        out.push_back(TableRef{{}, columnText(stmt.get(), 0)});
    }
    if (rc != SQLITE_DONE) return fail("listing the tables failed");
    return out;
}

// The primary key, when the table has one, comes first, then the other usable indexes sorted by
// name.
Result<std::vector<IndexInfo>> SqliteConnection::tableIndexes(const TableRef& table) {
    const dataset::Value schema(table.schema.empty() ? std::string("main") : table.schema);
    std::vector<std::vector<std::string>> rows;
    const std::vector<dataset::Value> args{dataset::Value(table.name), schema};
    if (Status s =
            textRows("SELECT name, pk FROM pragma_table_info(?1, ?2) ORDER BY pk", args, &rows);
        !s.ok()) {
        return s;
    }
    // No columns at all means no such table, not a table without indexes.
    if (rows.empty()) return Status::NotFound(alias() + ": no table " + table.text());
    std::vector<IndexInfo> out;
    IndexInfo primary{{}, {}, IndexInfo::Kind::kPrimary};
    for (const auto& r : rows) {
        if (r[1] != "0") primary.columns.push_back(r[0]);
    }
    if (!primary.columns.empty()) out.push_back(std::move(primary));

    std::vector<std::vector<std::string>> indexes;
    if (Status s = textRows("SELECT name, \"unique\", origin, partial "
                            "FROM pragma_index_list(?1, ?2) ORDER BY name",
                            args, &indexes);
        !s.ok()) {
        return s;
    }
    for (const auto& ix : indexes) {
        // The primary key came from the columns; partial indexes cannot be written as lines.
        if (ix[2] == "pk" || ix[3] != "0") continue;
        std::vector<std::vector<std::string>> cols;
        const std::vector<dataset::Value> ixArgs{dataset::Value(ix[0]), schema};
        if (Status s = textRows("SELECT cid, name FROM pragma_index_info(?1, ?2) ORDER BY seqno",
                                ixArgs, &cols);
            !s.ok()) {
            return s;
        }
        IndexInfo info{ix[0], {}, IndexInfo::Kind::kPlain};
        // Origin "u" is an index made for a UNIQUE constraint; the unique flag alone marks a
        // CREATE UNIQUE INDEX.
        if (ix[2] == "u") {
            info.kind = IndexInfo::Kind::kUniqueConstraint;
        } else if (ix[1] != "0") {
            info.kind = IndexInfo::Kind::kUnique;
        }
        bool expression = false;
        for (const auto& c : cols) {
            // cid -2 is an expression and -1 the rowid: neither names a column, so the whole index
            // is left out.
            if (c[0] == "-2" || c[0] == "-1") expression = true;
            info.columns.push_back(c[1]);
        }
        if (!expression && !info.columns.empty()) out.push_back(std::move(info));
    }
    return out;
}

// Rows 1 to 10 with three deleted still give 10.
Result<std::uint64_t> SqliteConnection::estimatedRowCount(const TableRef& table) {
    // The largest rowid: one b-tree descent, and the row count unless
    // rows were deleted. WITHOUT ROWID tables have none: no guess.
    std::vector<std::vector<std::string>> rows;
    if (Status s = textRows("SELECT max(rowid) FROM " + quoteTable(table), {}, &rows); !s.ok()) {
        return s;
    }
    // A statement that gives no row leaves the estimate at 0.
    if (rows.empty() || rows.front().empty()) return std::uint64_t{0};
    try {
        return static_cast<std::uint64_t>(std::stoull(rows.front()[0]));
    } catch (const std::exception&) {
        return std::uint64_t{0};  // NULL: an empty table
    }
}

namespace {

// An empty schema means main, named without a prefix.
std::string SchemaPrefix(const SqliteConnection& c, const std::string& schema) {
    return schema.empty() ? std::string() : c.quoteIdentifier(schema) + ".";
}

}  // namespace

// The empty schema gets a cached statement; a named schema is read with a statement of its own
// each time.
Result<std::string> SqliteConnection::schemaVersion(const std::string& schema) {
    if (schema.empty()) {
        // Asked before every answer from the catalogue: prepared once.
        if (!versionStmt_) {
            if (Status s = prepare("PRAGMA schema_version", &versionStmt_); !s.ok()) return s;
        }
        sqlite3_stmt* v = versionStmt_.get();
        const int rc = sqlite3_step(v);
        std::string version = rc == SQLITE_ROW ? columnText(v, 0) : std::string();
        // Reset so the cached statement can run again on the next call.
        sqlite3_reset(v);
        if (rc != SQLITE_ROW) return fail("reading the schema version failed");
        return version;
    }
    std::vector<std::vector<std::string>> rows;
    if (Status s = textRows("PRAGMA " + SchemaPrefix(*this, schema) + "schema_version", {}, &rows);
        !s.ok()) {
        return s;
    }
    return rows.empty() || rows[0].empty() ? std::string() : std::move(rows[0][0]);
}

// The cached catalogue of a schema, or nullptr when there is none or it was read under another
// schema version.
const SqliteConnection::SchemaCatalogue* SqliteConnection::schemaCatalogue(
    const std::string& schema, const std::string& version) {
    const auto found = catalogues_.find(schema);
    if (found == catalogues_.end()) return nullptr;
    if (found->second.version != version) {
        // A stale entry is dropped, so the caller reads that table directly.
        catalogues_.erase(found);
        return nullptr;
    }
    return &found->second;
}

// Reads a schema's CREATE TABLE scripts, the kind of each table and all columns at once, stamped
// with the schema version they were read under.
Status SqliteConnection::readSchemaCatalogue(const std::string& schema) {
    const std::string prefix = SchemaPrefix(*this, schema);
    // Erased first, so a failure below leaves no catalogue and lookups go to the catalogue tables
    // one table at a time.
    catalogues_.erase(schema);
    SchemaCatalogue c;
    auto version = schemaVersion(schema);
    if (!version.ok()) return version.status();
    c.version = std::move(*version);
    std::vector<std::vector<std::string>> rows;
    if (Status s = textRows(
            "SELECT name, sql FROM " + prefix + "sqlite_master WHERE type = 'table'", {}, &rows);
        !s.ok()) {
        return s;
    }
    for (auto& row : rows) {
        // Scripts keep the name's letter case as stored, so createTableScript's lookup needs the
        // exact name.
        if (row.size() == 2) c.scripts.emplace(row[0], std::move(row[1]));
    }
    rows.clear();
    const dataset::Value args[] = {dataset::Value(schema.empty() ? "main" : schema)};
    if (Status s =
            textRows("SELECT name, type, wr FROM pragma_table_list WHERE schema = ?1", args, &rows);
        !s.ok()) {
        return s;
    }
    for (const auto& row : rows) {
        // Kinds are keyed by lower-cased name: isTable is true only for ordinary tables, the
        // second flag when the table has no rowid.
        if (row.size() == 3) c.kinds[util::AsciiLower(row[0])] = {row[1] == "table", row[2] != "0"};
    }
    // Its failures are not returned: the catalogue then holds no columns and readColumnsNow reads
    // each table on its own.
    readAllColumns(schema, c);
    catalogues_.emplace(schema, std::move(c));
    return Status::Ok();
}

void SqliteConnection::readAllColumns(const std::string& schema, SchemaCatalogue& c) {
    const std::string prefix = SchemaPrefix(*this, schema);
    const dataset::Value args[] = {dataset::Value(schema.empty() ? "main" : schema)};
    // Holds the text forms that prepareBound binds without copying, so it must live as long as the
    // statement.
    std::vector<std::array<char, kNumberBuffer>> scratch;
    std::map<std::string, RawColumns> all;
    Stmt info;
    if (!prepareBound("SELECT m.name, p.name, p.type, p.\"notnull\", p.pk, p.hidden FROM " +
                          prefix +
                          "sqlite_master AS m JOIN pragma_table_xinfo(m.name, ?1) AS p "
                          "WHERE m.type = 'table' ORDER BY m.name, p.cid",
                      args, &info, &scratch)
             .ok()) {
        return;
    }
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
        // An entry is made on the first column seen, hidden or not.
        RawColumns& table = all[util::AsciiLower(columnText(info.get(), 0))];
        // Hidden columns, such as a virtual table's, are not listed.
        if (sqlite3_column_int(info.get(), 5) != 0) continue;
        table.columns.push_back(RawColumn{columnText(info.get(), 1), columnText(info.get(), 2),
                                          sqlite3_column_int(info.get(), 3) != 0,
                                          sqlite3_column_int(info.get(), 4)});
    }
    if (rc != SQLITE_DONE) return;
    Stmt pk;
    if (!prepareBound("SELECT DISTINCT m.name FROM " + prefix +
                          "sqlite_master AS m JOIN pragma_index_list(m.name, ?1) AS i "
                          "WHERE m.type = 'table' AND i.origin = 'pk'",
                      args, &pk, &scratch)
             .ok()) {
        return;
    }
    while ((rc = sqlite3_step(pk.get())) == SQLITE_ROW) {
        const auto found = all.find(util::AsciiLower(columnText(pk.get(), 0)));
        // Marks the tables whose primary key has an index of its own, which stops an INTEGER key
        // from being taken for the rowid.
        if (found != all.end()) found->second.pkHasIndex = true;
    }
    if (rc != SQLITE_DONE) return;
    // Assigned only when both queries ran to the end, so the columns are either all there or
    // absent.
    c.columns = std::move(all);
}

// Reads the main database's catalogue, which later lookups use while its schema version stays the
// same.
Status SqliteConnection::prefetchCatalogue() {
    return readSchemaCatalogue("");
}

Result<std::string> SqliteConnection::createTableScript(const TableRef& table) {
    auto version = schemaVersion(table.schema);
    if (!version.ok()) return version.status();
    // With a current catalogue a missing name is final; without one the script is read directly.
    if (const SchemaCatalogue* catalogue = schemaCatalogue(table.schema, *version)) {
        const auto found = catalogue->scripts.find(table.name);
        if (found != catalogue->scripts.end()) return found->second;
    } else {
        const std::string prefix = SchemaPrefix(*this, table.schema);
        const dataset::Value args[] = {dataset::Value(table.name)};
        std::vector<std::vector<std::string>> rows;
        if (Status s = textRows(
                "SELECT sql FROM " + prefix + "sqlite_master WHERE type = 'table' AND name = ?1",
                args, &rows);
            !s.ok()) {
            return s;
        }
        if (!rows.empty() && !rows[0].empty()) return std::move(rows[0][0]);
    }
    return Status::NotFound(alias() + ": no table " + table.text());
}

Result<FieldDefs> SqliteConnection::tableColumns(const TableRef& table) {
    std::vector<Column> columns;
    if (Status s = readColumns(table, &columns); !s.ok()) return s;
    FieldDefs out;
    out.reserve(columns.size());
    for (Column& c : columns) out.push_back(std::move(c.field));
    return out;
}

// Runs one statement and returns each row's values as text, with parameters bound by prepareBound.
Status SqliteConnection::textRows(std::string_view sql, std::span<const dataset::Value> params,
                                  std::vector<std::vector<std::string>>* out) {
    Stmt stmt;
    std::vector<std::array<char, kNumberBuffer>> scratch;
    if (Status s = prepareBound(sql, params, &stmt, &scratch); !s.ok()) return s;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
            row.push_back(columnText(stmt.get(), i));
        }
        out->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return fail("the catalogue query failed");
    return Status::Ok();
}

Status SqliteConnection::readColumns(const TableRef& table, std::vector<Column>* out) {
    auto version = schemaVersion(table.schema);
    if (!version.ok()) return version.status();
    // One-entry cache: the same table under the same schema version gets a copy of the last
    // answer.
    if (lastColumns_ && lastColumns_->table == table && lastColumns_->version == *version) {
        *out = lastColumns_->columns;
        return Status::Ok();
    }
    if (Status s = readColumnsNow(table, *version, out); !s.ok()) return s;
    // Replaces the previous entry, whatever table it held.
    lastColumns_ = LastColumns{table, std::move(*version), *out};
    return Status::Ok();
}

Status SqliteConnection::readColumnsNow(const TableRef& table, const std::string& version,
                                        std::vector<Column>* out) {
    const std::string schema = table.schema.empty() ? "main" : table.schema;
    const std::string what = "reading the columns of " + table.text() + " failed";
    const dataset::Value args[] = {dataset::Value(schema), dataset::Value(table.name)};

    std::vector<std::array<char, kNumberBuffer>> scratch;
    int rc;
    bool hasRowid = false;
    RawColumns read;
    const RawColumns* raw = nullptr;
    // A current catalogue settles whether the table exists and has a rowid; its columns are used
    // when present.
    if (const SchemaCatalogue* catalogue = schemaCatalogue(table.schema, version)) {
        const std::string key = util::AsciiLower(table.name);
        const auto kind = catalogue->kinds.find(key);
        if (kind == catalogue->kinds.end()) {
            return DriverError(params_, what, "no such table: " + table.text());
        }
        // A view or a table without a rowid gets no rowid alias.
        hasRowid = kind->second.isTable && !kind->second.withoutRowid;
        if (const auto found = catalogue->columns.find(key); found != catalogue->columns.end()) {
            raw = &found->second;
        }
    } else {
        // Not asked of pragma_table_list, which goes through every table of
        // the schema: a table without a rowid always has an index for its
        // primary key (below), and a view or virtual table has no key.
        hasRowid = true;
    }

    if (raw == nullptr) {
        // An INTEGER PRIMARY KEY is the rowid unless SQLite gave it an index
        // of its own (the "PRIMARY KEY DESC" quirk, WITHOUT ROWID tables):
        // asked in the same statement, on every row.
        Stmt info;
        if (Status s = prepareBound(
                "SELECT name, type, \"notnull\", pk, hidden, (SELECT count(*) FROM "
                "pragma_index_list(?2, ?1) WHERE origin = 'pk') FROM pragma_table_xinfo(?2, ?1)",
                args, &info, &scratch);
            !s.ok()) {
            return s;
        }
        bool listed = false;
        while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
            listed = true;
            // The subquery gives the same count on every row, so the last row's value stands for
            // all.
            read.pkHasIndex = sqlite3_column_int64(info.get(), 5) > 0;
            if (sqlite3_column_int(info.get(), 4) != 0) continue;
            read.columns.push_back(RawColumn{columnText(info.get(), 0), columnText(info.get(), 1),
                                             sqlite3_column_int(info.get(), 2) != 0,
                                             sqlite3_column_int(info.get(), 3)});
        }
        if (rc != SQLITE_DONE) return fail(what);
        if (!listed) return DriverError(params_, what, "no such table: " + table.text());
        raw = &read;
    }
    const std::vector<RawColumn>& raws = raw->columns;
    const bool pkHasIndex = raw->pkHasIndex;
    int pkColumns = 0;
    for (const RawColumn& r : raws) {
        if (r.pk > 0) ++pkColumns;
    }
    // Possible when every column is hidden.
    if (raws.empty()) return DriverError(params_, what, "the table has no columns");
    out->clear();
    for (const RawColumn& r : raws) {
        // "id INTEGER PRIMARY KEY" in a rowid table is the rowid: exactly one key column, declared
        // INTEGER in any letter case and with blanks around it, and no index for the key.
        const bool rowidAlias = hasRowid && !pkHasIndex && pkColumns == 1 && r.pk == 1 &&
                                EqualsNoCase(Trimmed(r.type), "INTEGER");
        out->push_back(DeclaredColumn(r.name, r.type, r.notNull, rowidAlias));
    }
    return Status::Ok();
}

}  // namespace corvane::db::sqlite_detail
