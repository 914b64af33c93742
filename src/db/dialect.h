#pragma once

// The SQL of one engine kind: how it quotes names, which column types the
// program's field types become, how a column line and an index statement
// are laid out, and how its catalogue answers "does this table exist".
// One object per kind, chosen once (Dialect::For) when a connection is
// opened; the structure code asks it instead of testing the kind.
//
// The dialects only build text, apart from hasTable, which asks the
// connection it is given; so the SQL of engines that cannot run on this
// machine (SQL Server, Oracle, Access) can be checked as it is written.
// Dialects are immutable and shared: safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/field.h"
#include "db/connection.h"
#include "db/engine_kind.h"
#include "util/status.h"

namespace corvane::db {

// The column type of a field, with the null-ness text and suffix that go
// with it. An empty type means the field gets no column.
struct ColumnType {
    std::string type;
    std::string nullText;  // " Not Null ", " Null ", or "" for Paradox
    std::string suffix;    // MySQL auto-increment: "AUTO_INCREMENT PRIMARY KEY"
};

// One index definition line ("NAME,F1;F2,[IxPri]") taken apart.
struct IndexLine {
    std::string name;                  // text before the first comma
    std::string fieldPart;             // text between the first and second comma
    std::vector<std::string> columns;  // fieldPart split at ";" (empty parts dropped)
    bool primary = false;              // "ixPri" in the kind part (case-insensitive)
    bool uniqueConstraint = false;     // "ixUni"
    bool uniqueIndex = false;          // "ixABS"
    bool descending = false;           // "ixDes"
    bool expression = false;           // "ixExp"

    bool unique() const { return primary || uniqueConstraint || uniqueIndex; }
};

class Dialect {
public:
    // How the indexes of an existing table are brought in line with index lines.
    enum class IndexUpkeep {
        kNone,           // Oracle, dBase: left as they are
        kDropAndCreate,  // every index dropped, the lines' statements run
        kMatch,          // indexes that already match a line are kept
    };

    // The dialect of the kind; it lives as long as the program.
    static const Dialect& For(EngineKind kind);

    virtual ~Dialect() = default;
    Dialect(const Dialect&) = delete;
    Dialect& operator=(const Dialect&) = delete;

    EngineKind kind() const { return kind_; }
    std::string_view name() const { return EngineKindName(kind_); }

    // The identifier quoted for this engine: `name` for MySQL, [name] for
    // SQL Server and Access, "name" for the others; the closing quote doubled
    // inside.
    std::string quoteName(std::string_view name) const {
        return QuoteIdentifier(name, quoteOpen_, quoteClose_);
    }
    char quoteOpen() const { return quoteOpen_; }
    char quoteClose() const { return quoteClose_; }
    // The table quoted, schema-qualified when it has a schema.
    std::string quoteTable(const TableRef& table) const;
    // The same for a table's text ("name" or "schema.name", TableRef::text form).
    std::string quoteTable(std::string_view tableText) const;

    // Field type -> column type.
    virtual ColumnType columnType(const dataset::FieldDef& field) const;

    // The column line of a CREATE TABLE statement for field: its quoted
    // name, type, null-ness and suffix after prefix, "," appended unless
    // last. fieldList asks for the field-list form (only Paradox has one).
    // "" when the field's type has no column.
    virtual std::string columnLine(const dataset::FieldDef& field, bool fieldList,
                                   std::string_view prefix, bool last) const;

    // The catalogue kind an index line asks for on this engine.
    virtual IndexInfo::Kind wantedKind(const IndexLine& line) const;
    // Whether an existing key matches an index line: same kind and columns,
    // and the same name where the engine lets the user choose it.
    virtual bool matches(const IndexInfo& have, const IndexLine& want) const;
    // A key's columns, quoted, separated by ", ".
    virtual std::string keyColumnList(const std::vector<std::string>& columns) const;

    virtual IndexUpkeep indexUpkeep() const { return IndexUpkeep::kDropAndCreate; }
    // Whether the engine's indexes can be read back as index lines.
    virtual bool readsIndexLines() const { return false; }
    // The statements that make the lines' indexes on a table whose indexes
    // were all dropped (IndexUpkeep::kDropAndCreate). fields are the table
    // object's fields.
    virtual std::vector<std::string> createIndexStatements(
        std::string_view tableName, const dataset::FieldDefs& fields,
        const std::vector<std::string>& indexLines) const;
    // The statement that drops one index of a table.
    virtual std::string dropIndexStatement(std::string_view tableName,
                                           std::string_view indexName) const;

    // The statement that drops one key or index the catalogue listed, or ""
    // when it cannot be dropped on its own (a key kept in the table's
    // definition).
    virtual std::string dropKeyStatement(const TableRef& table, const IndexInfo& key) const;
    // A key as the matching rules see it (SQLite's catalogue reports the
    // index of a UNIQUE constraint as a unique index).
    virtual IndexInfo catalogueKey(IndexInfo key) const;
    // MySQL: every index change of a table in one ALTER TABLE, so the table
    // is rebuilt once.
    virtual bool altersIndexesInOneStatement() const { return false; }
    // SQLite: primary keys and unique constraints can only be added by
    // rebuilding the table.
    virtual bool addsKeysByRebuild() const { return false; }

    // Catalogue reads.

    // The CREATE TABLE text of an existing table, as a backup keeps it.
    virtual Result<std::string> createScript(Connection& connection,
                                             std::string_view tableName) const;
    // Replaces list with the index lines of an existing table; leaves it
    // empty where readsIndexLines() is false.
    virtual Status readIndexLines(Connection& connection, std::string_view tableName,
                                  std::vector<std::string>& list) const;
    // false: DropIndexes drops nothing (Paradox files keep theirs; Oracle, dBase).
    virtual bool dropsIndexes() const { return true; }
    struct IndexDrops {
        std::vector<std::string> statements;
        bool bestEffort = false;  // a failing statement does not stop the others
    };
    // The statements that drop an existing table's indexes and keys, as far
    // as the engine can.
    virtual Result<IndexDrops> dropIndexStatements(Connection& connection,
                                                   std::string_view tableName) const;
    // false: the catalogue is not read (Oracle, dBase), every table is taken to exist.
    virtual bool readsTableCatalogue() const { return true; }
    // true: a database file that could not be opened simply has no tables
    // (Access), rather than the question being an error.
    virtual bool unopenedDatabaseHasNoTables() const { return false; }
    // Whether a table of that name exists, as the engine's catalogue says.
    virtual Result<bool> hasTable(Connection& connection, const TableRef& table) const;

protected:
    Dialect(EngineKind kind, char quoteOpen, char quoteClose)
        : kind_(kind), quoteOpen_(quoteOpen), quoteClose_(quoteClose) {}

    // The column types of field types that this engine names otherwise than
    // the standard mapping (columnType), where the name alone differs.
    struct TypeName {
        dataset::FieldType type;
        const char* name;
    };
    virtual std::span<const TypeName> typeNames() const { return {}; }
    // The same for the types extendedType maps.
    virtual std::span<const TypeName> extendedNames() const { return {}; }
    // Types for values without a length limit.
    virtual std::string longText() const { return "Text"; }
    virtual std::string longBinary() const { return "Blob"; }
    // The types that the classic mapping leaves open: wide, fixed and binary
    // strings, decimals, GUIDs, time stamps, auto-increment... Each holds
    // every value of its field exactly.
    virtual std::string extendedType(const dataset::FieldDef& field) const;
    virtual std::string decimalType(unsigned precision, unsigned scale) const;
    virtual std::string binaryType(bool fixed, std::uint32_t size) const;
    // Same kind and the same columns (letter case aside).
    bool sameKindAndColumns(const IndexInfo& have, const IndexLine& want) const;

private:
    EngineKind kind_;
    char quoteOpen_;
    char quoteClose_;
};

// One index definition line taken apart; kind words count only after the
// second comma.
IndexLine ParseIndexLine(std::string_view line);

}  // namespace corvane::db
