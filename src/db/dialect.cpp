/*
 * Holds the behaviour that every engine's dialect shares unless it overrides it: picking the
 * dialect of a kind, turning field definitions into column types and CREATE TABLE lines, building,
 * matching and dropping indexes, and the catalogue and restore steps. Engine dialects mostly
 * change the output through their Traits (type names, decimal and binary limits, quoting, flags),
 * which these methods read from traits_. columnLine goes through columnType, which falls back to
 * extendedType. createIndexStatements parses each line with ParseIndexLine before
 * addIndexStatements. dropIndexStatements passes each catalogue key through catalogueKey before
 * dropKeyStatement. Several restore steps here answer "nothing to do" and succeed.
 */
#include "db/dialect.h"

#include <algorithm>
#include <span>

#include "db/dialects/dialect_support.h"
#include "db/structure.h"
#include "db/text_rows.h"
#include "util/text.h"

namespace corvane::db {

using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dialects::DecimalWith;
using dialects::N;

namespace {

// Both sides are upper-cased before a plain substring search, so "[IxPri]" contains "ixPri"; an
// empty word is found in any text.
bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
    return util::AsciiUpper(text).find(util::AsciiUpper(word)) != std::string::npos;
}

}  // namespace

const Dialect& Dialect::For(EngineKind kind) {
    using Get = const Dialect& (*)();
    // In the order of the kinds' numbers.
    static constexpr Get kDialects[] = {dialects::Paradox, dialects::MsSql,  dialects::SqlServer,
                                        dialects::MySql,   dialects::Sqlite, dialects::PostgreSql,
                                        dialects::Oracle,  dialects::Dbase,  dialects::Access};
    // Only the count is checked: a kind added to EngineKind fails to compile until it gets an
    // entry, but entries listed out of order would still compile.
    static_assert(std::size(kDialects) == static_cast<std::size_t>(EngineKind::kAccess) + 1);
    const auto i = static_cast<std::size_t>(kind);
    // A number outside the table, from a cast, gets the Paradox dialect rather than reading past
    // the array.
    return i < std::size(kDialects) ? kDialects[i]() : dialects::Paradox();
}

std::string Dialect::quoteTable(const TableRef& table) const {
    // A table without a schema is quoted as its bare name, so no leading "." appears.
    if (table.schema.empty()) return quoteName(table.name);
    return quoteName(table.schema) + "." + quoteName(table.name);
}

std::string Dialect::quoteTable(std::string_view tableText) const {
    return quoteTable(TableRef::Parse(tableText));
}

ColumnType Dialect::columnType(const FieldDef& f) const {
    // The standard column of each field type whose column is a name alone.
    static constexpr TypeName kStandard[] = {
        {FieldType::ftSmallint, "Int"},
        {FieldType::ftInteger, "Int"},
        {FieldType::ftBoolean, " Smallint"},
        {FieldType::ftFloat, "Float"},
        {FieldType::ftCurrency, "Money"},
        {FieldType::ftDate, "Date"},
        {FieldType::ftTime, "Time"},
        {FieldType::ftDateTime, "DateTime"},
        {FieldType::ftBlob, "Blob"},
        {FieldType::ftParadoxOle, "Blob"},
        {FieldType::ftGraphic, "Image"},
        // PostgreSQL too: a bytea column would hand text back as bytes.
        {FieldType::ftMemo, "Text"}};
    // nullText is set from the field first; only the auto-increment branch overrides it, and
    // suffix is left empty here.
    ColumnType c;
    c.nullText = f.required ? " Not Null " : " Null ";
    std::string& t = c.type;
    // Example: a string of size 40 becomes "VarChar(40)"; size 0 becomes the engine's longText().
    if (f.type == FieldType::ftString) {
        // A string without a declared length holds text of any length.
        t = f.size > 0 ? "VarChar(" + N(f.size) + ")" : longText();
    } else if (f.type == FieldType::ftAutoInc) {
        t = extendedType(f);
        // Identity and rowid columns never hold NULL.
        c.nullText = " Not Null ";
    } else if (f.type == FieldType::ftVariant) {
        t = longText();  // the values' text, where no column keeps each value's class
    } else {
        const auto standard = std::find_if(std::begin(kStandard), std::end(kStandard),
                                           [&](const TypeName& n) { return n.type == f.type; });
        // Types missing from kStandard go to extendedType, which returns "" for types it does not
        // know, and columnLine then leaves the column out.
        t = standard != std::end(kStandard) ? std::string(standard->name) : extendedType(f);
    }
    // The engine's typeNames are checked last and replace whatever type was chosen above for that
    // field type, the string and auto-increment branches included.
    for (const TypeName& n : traits_.typeNames) {
        if (n.type == f.type) {
            t = n.name;
            break;
        }
    }
    return c;
}

std::string Dialect::extendedType(const FieldDef& f) const {
    // Names stated by the engine win over every case of the switch below.
    for (const TypeName& n : traits_.extendedNames) {
        if (n.type == f.type) return n.name;
    }
    switch (f.type) {
        case FieldType::ftWord:
            return "Int";
        case FieldType::ftLargeint:
            return "BigInt";
        case FieldType::ftBCD:
        case FieldType::ftFMTBcd: {
            const DecimalRule& d = traits_.decimal;
            // With the default rule (maxPrecision and maxScale all ones), any precision of at
            // least 1 gets the rule's name with precision and scale; precision 0 gets d.otherwise,
            // "Numeric" by default.
            if (f.precision >= 1 && f.precision <= d.maxPrecision && f.scale <= d.maxScale) {
                return DecimalWith(d.name, f.precision, f.scale);
            }
            return d.otherwise;
        }
        case FieldType::ftWideString:
            return f.size == 0 ? longText() : "VarChar(" + N(f.size) + ")";
        case FieldType::ftFixedChar:
            return f.size == 0 ? longText() : "Char(" + N(f.size) + ")";
        case FieldType::ftBytes:
        case FieldType::ftVarBytes: {
            const BinaryRule& b = traits_.binary;
            // Order matters: size 0 means no limit, so it goes to the long binary type before any
            // size limit is tested. With the default rule (both limits 0), every sized field also
            // ends in longBinary().
            if (f.size == 0) return longBinary();
            // Only ftBytes can take the fixed-size name; with fixedMax 255, an ftBytes field of
            // size 16 becomes fixedName + "(16)", while ftVarBytes of size 16 goes to varName.
            if (f.type == FieldType::ftBytes && f.size <= b.fixedMax) {
                return std::string(b.fixedName) + "(" + N(f.size) + ")";
            }
            if (f.size <= b.varMax) {
                return std::string(b.varName) + "(" + N(f.size) + ")";
            }
            return longBinary();
        }
        case FieldType::ftFmtMemo:
            return longText();
        case FieldType::ftTypedBinary:
        case FieldType::ftDBaseOle:
            return longBinary();
        case FieldType::ftGuid:
            // A GUID without a size gets 38 characters.
            return "Char(" + N(f.size > 0 ? f.size : 38) + ")";
        case FieldType::ftTimeStamp:
            return "Timestamp";
        case FieldType::ftAutoInc:
            return "Integer";
        default:
            return {};
    }
}

// The fieldList flag is not used by this base layout. The line reads prefix, quoted name, type,
// null text and suffix, separated by spaces.
std::string Dialect::columnLine(const FieldDef& f, bool, std::string_view prefix, bool last) const {
    const ColumnType c = columnType(f);
    if (c.type.empty()) return {};
    std::string line =
        " " + std::string(prefix) + " " + quoteName(f.name) + " " + c.type + c.nullText + c.suffix;
    if (!last) line += ",";
    return line;
}

IndexInfo::Kind Dialect::wantedKind(const IndexLine& line) const {
    // Checks run from the strongest kind down, so a line flagged both primary and unique is taken
    // as a primary key.
    if (line.primary) return IndexInfo::Kind::kPrimary;
    if (line.uniqueConstraint) return IndexInfo::Kind::kUniqueConstraint;
    if (line.uniqueIndex) return IndexInfo::Kind::kUnique;
    return IndexInfo::Kind::kPlain;
}

bool Dialect::sameKindAndColumns(const IndexInfo& have, const IndexLine& want) const {
    // The size test comes first because this form of std::equal reads as many columns of want as
    // have holds.
    return have.kind == wantedKind(want) && have.columns.size() == want.columns.size() &&
           std::equal(have.columns.begin(), have.columns.end(), want.columns.begin(),
                      [](const std::string& x, const std::string& y) {
                          return util::EqualsIgnoringAsciiCase(x, y);
                      });
}

bool Dialect::matches(const IndexInfo& have, const IndexLine& want) const {
    if (!sameKindAndColumns(have, want)) return false;
    // A primary key carries a name of the engine's choosing.
    if (have.kind == IndexInfo::Kind::kPrimary) return true;
    return util::EqualsIgnoringAsciiCase(have.name, want.name);
}

std::string Dialect::keyColumnList(const std::vector<std::string>& columns) const {
    std::string out;
    // Columns are joined with ", ", unlike indexColumns, which joins with ",".
    for (const std::string& c : columns) out += (out.empty() ? "" : ", ") + quoteName(c);
    return out;
}

std::vector<std::string> Dialect::createIndexStatements(
    std::string_view tableName, const FieldDefs& fields,
    const std::vector<std::string>& indexLines) const {
    std::vector<std::string> out;
    for (const std::string& text : indexLines) {
        // Empty lines are skipped; every other line may append any number of statements.
        if (!text.empty()) addIndexStatements(tableName, fields, ParseIndexLine(text), out);
    }
    return out;
}

void Dialect::addIndexStatements(std::string_view tableName, const FieldDefs&,
                                 const IndexLine& line, std::vector<std::string>& out) const {
    out.push_back((line.unique() ? " CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                  quoteName(line.name) + " ON " + quoteTable(tableName) + "(" + indexColumns(line) +
                  ")");
}

std::string Dialect::indexColumns(const IndexLine& line) const {
    std::string columns;
    for (const std::string& c : line.columns)
        columns += (columns.empty() ? "" : ",") + quoteName(c);
    return columns;
}

std::string Dialect::dropIndexStatement(std::string_view tableName,
                                        std::string_view indexName) const {
    // The index is named through the quoted table, as table.index.
    return "Drop Index  " + quoteTable(tableName) + "." + quoteName(indexName);
}

std::string Dialect::dropKeyStatement(const TableRef& table, const IndexInfo& key) const {
    // The base drops every catalogue key as an index, so it never returns "" for a key.
    return dropIndexStatement(table.text(), key.name);
}

IndexInfo Dialect::catalogueKey(IndexInfo key) const {
    // The base sees keys exactly as the catalogue reports them.
    return key;
}

Result<std::string> Dialect::createScript(Connection& connection,
                                          std::string_view tableName) const {
    return connection.createTableScript(TableRef::Parse(tableName));
}

Status Dialect::readIndexLines(Connection& connection, std::string_view tableName,
                               std::vector<std::string>& list) const {
    // Cleared first, so the list is empty both where the engine does not read index lines and when
    // the catalogue read fails.
    list.clear();
    if (!readsIndexLines()) return Status::Ok();
    auto indexes = connection.tableIndexes(TableRef::Parse(tableName));
    if (!indexes.ok()) return indexes.status();
    for (const IndexInfo& index : *indexes) list.push_back(IndexLineFor(index));
    return Status::Ok();
}

Result<Dialect::IndexDrops> Dialect::dropIndexStatements(Connection& connection,
                                                         std::string_view tableName) const {
    const TableRef table = TableRef::Parse(tableName);
    auto indexes = connection.tableIndexes(table);
    if (!indexes.ok()) return indexes.status();
    IndexDrops drops;
    for (const IndexInfo& i : *indexes) {
        // Keys are normalised before the drop statement is chosen; an empty statement means the
        // key stays with the table and is not listed. bestEffort stays false.
        std::string sql = dropKeyStatement(table, catalogueKey(i));
        if (!sql.empty()) drops.statements.push_back(std::move(sql));
    }
    return drops;
}

Result<bool> Dialect::hasTable(Connection& connection, const TableRef& table) const {
    // The connection's table list, schema and name.
    auto tables = connection.listTables();
    if (!tables.ok()) return tables.status();
    // Schema and name are compared letter case aside here whatever namesIgnoreCase says, unlike
    // sameTable.
    return std::any_of(tables->begin(), tables->end(), [&](const TableRef& t) {
        return util::EqualsIgnoringAsciiCase(t.schema, table.schema) &&
               util::EqualsIgnoringAsciiCase(t.name, table.name);
    });
}

// ---- Backup ----------------------------------------------------------------

Result<std::unique_ptr<SharedSnapshot>> Dialect::shareSnapshot(Connection& first,
                                                               const std::vector<TableRef>&,
                                                               const ConnectionOpener&) const {
    // The error names the connection's alias and the engine, so a backup can fall back to reading
    // with the first connection alone.
    return Status::Unsupported(first.alias() + ": " + std::string(name()) +
                               " connections cannot share a snapshot");
}

// ---- Restore ---------------------------------------------------------------

Status Dialect::beginRestore(Connection& connection) const {
    // An empty session statement means there is nothing to run.
    if (!*traits_.restoreSessionStatement) return Status::Ok();
    return connection.execute(traits_.restoreSessionStatement);
}

bool Dialect::sameTable(const TableRef& a, const TableRef& b) const {
    // Engines whose names keep their case compare schema and name exactly through TableRef's own
    // equality.
    if (!traits_.namesIgnoreCase) return a == b;
    return util::EqualsIgnoringAsciiCase(a.schema, b.schema) &&
           util::EqualsIgnoringAsciiCase(a.name, b.name);
}

std::string Dialect::createSchemaStatement(std::string_view schema) const {
    // "" where the engine does not make schemas or the table has none; the caller then runs
    // nothing.
    if (!traits_.makesSchemas || schema.empty()) return {};
    return "CREATE SCHEMA IF NOT EXISTS " + quoteName(schema);
}

// ---- Around a restore's loads ---------------------------------------------

Result<std::vector<ForeignKey>> Dialect::foreignKeysTouching(Connection&,
                                                             const std::vector<TableRef>&) const {
    return std::vector<ForeignKey>{};
}

Status Dialect::clearTable(Connection& connection, const TableRef& table) const {
    // The table is quoted by the connection, not through this dialect's quoteTable.
    return connection.execute("DELETE FROM " + connection.quoteTable(table));
}

Result<SetAsideTriggers> Dialect::setTriggersAside(Connection&, const TableRef& table) const {
    // An empty set for the table, so putTriggersBack later has no statement to run.
    SetAsideTriggers none;
    none.table = table;
    return none;
}

Status Dialect::putTriggersBack(Connection& connection, const SetAsideTriggers& triggers) const {
    // The callback runs the i-th recorded CREATE statement, so statements must stay in step with
    // names.
    return MakeTriggersAgain(
        triggers, [&](std::size_t i) { return connection.execute(triggers.statements[i]); });
}

Result<std::vector<KeyViolation>> Dialect::checkForeignKeys(Connection&,
                                                            const std::vector<TableRef>&) const {
    return std::vector<KeyViolation>{};
}

Result<std::vector<SchemaObject>> Dialect::readSchemaObjects(Connection&) const {
    return std::vector<SchemaObject>{};
}

Result<bool> Dialect::schemaObjectExists(Connection& connection, const SchemaObject& object) const {
    // A sequence position is always treated as missing, so its statement is always run.
    if (object.kind == "setval") return false;
    std::vector<dataset::Value> params;
    const std::string sql = existenceQuery(object, params);
    // Without a query the object counts as missing and is made.
    if (sql.empty()) return false;
    auto rows = QueryText(connection, sql, params);
    if (!rows.ok()) return rows.status();
    // Any row at all means the object exists; the row's values are not read.
    return !rows->rows.empty();
}

std::string Dialect::existenceQuery(const SchemaObject&, std::vector<dataset::Value>&) const {
    return {};
}

Result<SetAsideTriggers> Dialect::dropTriggers(Connection& connection, const TableRef& table,
                                               const std::vector<DroppedTrigger>& triggers) const {
    SetAsideTriggers aside;
    aside.table = table;
    for (const DroppedTrigger& t : triggers) {
        // A trigger is recorded only after its drop succeeded, so the put-back on failure remakes
        // only triggers that are really gone.
        if (Status s = connection.execute("DROP TRIGGER " + t.name); !s.ok()) {
            (void)putTriggersBack(connection, aside);
            return s;
        }
        // The three lists grow together, one entry per dropped trigger, so index i of each refers
        // to the same trigger.
        aside.names.push_back(t.name);
        aside.statements.push_back(t.statement);
        aside.sqlModes.push_back(t.sqlMode);
    }
    return aside;
}

Status Dialect::makeSchemaObject(Connection& connection, const SchemaObject& object) const {
    // The bound form takes exactly one statement.
    return connection.execute(object.sql, std::vector<dataset::Value>{});
}

// ---- Index lines ----------------------------------------------------------

IndexLine ParseIndexLine(std::string_view line) {
    IndexLine out;
    // A line without a comma is all name, with no columns and no kind words.
    const std::size_t c1 = line.find(',');
    out.name = std::string(line.substr(0, c1));
    std::string_view kindPart;
    if (c1 != std::string_view::npos) {
        const std::size_t c2 = line.find(',', c1 + 1);
        // The field part and kind part are taken only when a second comma exists. Example:
        // "IDX,A;B,[IxPri]" gives name "IDX", columns A and B, primary; "IDX,A;B" gives no
        // columns.
        if (c2 != std::string_view::npos) {
            out.fieldPart = std::string(line.substr(c1 + 1, c2 - c1 - 1));
            kindPart = line.substr(c2 + 1);
        }
    }
    std::size_t start = 0;
    // The loop runs once past the last ";", so a final part without a trailing ";" is kept; empty
    // parts are skipped, so "A;;B;" gives A and B.
    while (start <= out.fieldPart.size()) {
        std::size_t end = out.fieldPart.find(';', start);
        if (end == std::string::npos) end = out.fieldPart.size();
        if (end > start) out.columns.push_back(out.fieldPart.substr(start, end - start));
        start = end + 1;
    }
    // Kind words count only in the kind part, so an index or column named
    // like "FIXPRICE" or "SIXUNITS" does not turn into a key.
    out.primary = ContainsIgnoringCase(kindPart, "ixPri");
    out.uniqueConstraint = ContainsIgnoringCase(kindPart, "ixUni");
    out.uniqueIndex = ContainsIgnoringCase(kindPart, "ixABS");
    out.descending = ContainsIgnoringCase(kindPart, "ixDes");
    out.expression = ContainsIgnoringCase(kindPart, "ixExp");
    return out;
}

}  // namespace corvane::db
