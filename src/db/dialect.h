#pragma once

// The SQL of one engine kind: how it quotes names and marks strings, which
// column types the program's field types become, how a column line and an
// index statement are laid out, and what its catalogue is asked: does a
// table exist, which keys, triggers and schema objects a restore must work
// around or make. One object per kind, chosen once (Dialect::For) when a
// connection is opened; the structure, backup and restore code ask it
// instead of testing the kind. Each engine's dialect lives in its own file
// under db/dialects/.
//
// The text builders run no SQL, so the SQL of engines that cannot run on
// this machine (SQL Server, Oracle, Access) can be checked as it is
// written; the catalogue reads run on the connection they are given, on the
// thread that owns it. Dialects are immutable and shared: safe from any
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/field.h"
#include "db/connection.h"
#include "db/engine_kind.h"
#include "db/restore_steps.h"
#include "db/schema_objects.h"
#include "db/sql_text.h"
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

// One point in time that several connections of a backup read together,
// made by Dialect::shareSnapshot on the first reader's connection. Used on
// the thread that made it.
class SharedSnapshot {
public:
    virtual ~SharedSnapshot() = default;
    // Starts the reader's read-only transaction in the shared point in time.
    // On an error the reader is in no transaction.
    virtual Status join(Connection& reader) = 0;
    // Every reader has joined: whatever held the point in time for them
    // lets go (the readers' transactions stay open). The destructor does it
    // too when it was not done.
    virtual Status release() = 0;
};

// Opens one more connection to the same database with the same credentials.
using ConnectionOpener = std::function<Result<std::unique_ptr<Connection>>()>;

class Dialect {
public:
    // How the indexes of an existing table are brought in line with index lines.
    enum class IndexUpkeep {
        kNone,           // Oracle, dBase: left as they are
        kDropAndCreate,  // every index dropped, the lines' statements run
        kMatch,          // indexes that already match a line are kept
    };

    // How a server-mode backup has the engine write its tables' files.
    enum class ServerExport {
        kNone,         // no server mode: the program reads the rows
        kOutfile,      // MySQL: SELECT ... INTO OUTFILE, loaded back with LOAD DATA INFILE
        kBulkCopy,     // SQL Server: the bulk-copy tool
        kPackedFiles,  // Paradox: each table's files packed into an archive
    };

    // A field type's column type where the engine names it otherwise than
    // the standard mapping, and the name alone differs.
    struct TypeName {
        dataset::FieldType type;
        const char* name;
    };
    // Decimal columns: name(precision,scale) for a precision from 1 to
    // maxPrecision and a scale up to maxScale; otherwise the type otherwise.
    struct DecimalRule {
        const char* name = "Decimal";
        unsigned maxPrecision = ~0u;
        unsigned maxScale = ~0u;
        const char* otherwise = "Numeric";
    };
    // Binary columns of a known size: fixedName(size) for fixed sizes up to
    // fixedMax, varName(size) for any size up to varMax; otherwise the long
    // binary type.
    struct BinaryRule {
        std::uint32_t fixedMax = 0;
        const char* fixedName = "Binary";
        std::uint32_t varMax = 0;
        const char* varName = "VarBinary";
    };

    // What an engine's dialect states rather than computes; the accessor of
    // each field says what it means.
    struct Traits {
        char quoteOpen = '"';
        char quoteClose = '"';
        SqlTextRules text;
        // Column types.
        std::span<const TypeName> typeNames;
        std::span<const TypeName> extendedNames;
        const char* longText = "Text";
        const char* longBinary = "Blob";
        DecimalRule decimal;
        BinaryRule binary;
        // Indexes.
        IndexUpkeep indexUpkeep = IndexUpkeep::kDropAndCreate;
        bool readsIndexLines = false;
        bool altersIndexesInOneStatement = false;
        bool addsKeysByRebuild = false;
        bool dropsIndexes = true;
        // Catalogue.
        bool readsTableCatalogue = true;
        bool unopenedDatabaseHasNoTables = false;
        bool namesIgnoreCase = false;
        // Backup.
        ServerExport serverExport = ServerExport::kNone;
        bool writesVolumes = false;
        bool listsOwnerPrefix = false;
        bool sharesSnapshots = false;
        // Restore.
        bool loadsRows = true;
        const char* restoreSessionStatement = "";
        bool undoesDefinitions = false;
        bool failureAbortsTransaction = false;
        bool makesSchemas = false;
        bool keysAfterRows = false;
        const char* afterTableMade = "";
        bool loadsSideBySide = false;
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
        return QuoteIdentifier(name, traits_.quoteOpen, traits_.quoteClose);
    }
    char quoteOpen() const { return traits_.quoteOpen; }
    char quoteClose() const { return traits_.quoteClose; }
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

    IndexUpkeep indexUpkeep() const { return traits_.indexUpkeep; }
    // Whether the engine's indexes can be read back as index lines.
    bool readsIndexLines() const { return traits_.readsIndexLines; }
    // The statements that make the lines' indexes on a table whose indexes
    // were all dropped (IndexUpkeep::kDropAndCreate). fields are the table
    // object's fields.
    std::vector<std::string> createIndexStatements(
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
    bool altersIndexesInOneStatement() const { return traits_.altersIndexesInOneStatement; }
    // SQLite: primary keys and unique constraints can only be added by
    // rebuilding the table.
    bool addsKeysByRebuild() const { return traits_.addsKeysByRebuild; }

    // Catalogue reads.

    // The CREATE TABLE text of an existing table, as a backup keeps it.
    virtual Result<std::string> createScript(Connection& connection,
                                             std::string_view tableName) const;
    // Replaces list with the index lines of an existing table; leaves it
    // empty where readsIndexLines() is false.
    virtual Status readIndexLines(Connection& connection, std::string_view tableName,
                                  std::vector<std::string>& list) const;
    // false: DropIndexes drops nothing (Paradox files keep theirs; Oracle, dBase).
    bool dropsIndexes() const { return traits_.dropsIndexes; }
    struct IndexDrops {
        std::vector<std::string> statements;
        bool bestEffort = false;  // a failing statement does not stop the others
    };
    // The statements that drop an existing table's indexes and keys, as far
    // as the engine can.
    virtual Result<IndexDrops> dropIndexStatements(Connection& connection,
                                                   std::string_view tableName) const;
    // false: the catalogue is not read (Oracle, dBase), every table is taken to exist.
    bool readsTableCatalogue() const { return traits_.readsTableCatalogue; }
    // true: a database file that could not be opened simply has no tables
    // (Access), rather than the question being an error.
    bool unopenedDatabaseHasNoTables() const { return traits_.unopenedDatabaseHasNoTables; }
    // Whether a table of that name exists, as the engine's catalogue says.
    virtual Result<bool> hasTable(Connection& connection, const TableRef& table) const;

    // How the engine's SQL text marks strings, quoted names and comments.
    const SqlTextRules& textRules() const { return traits_.text; }
    // An in-house statement's text as the engine takes it (MySQL: the
    // in-house table prefixes in lower case, backslashes doubled).
    virtual std::string inHouseStatement(std::string text) const { return text; }

    // How a backup reads and writes.

    // How a server-mode backup has the engine write its tables' files.
    ServerExport serverExport() const { return traits_.serverExport; }
    // Starts the read snapshot every table of a backup is read in. Engines
    // without one read each table in a consistent read of its own.
    virtual Status beginSnapshot(Connection&) const { return Status::Ok(); }
    // Whether other connections can join a backup's snapshot
    // (shareSnapshot), so that its tables can be read by several readers.
    bool sharesSnapshots() const { return traits_.sharesSnapshots; }
    // How many more connections the server would take now from this user
    // (the least of the server's, the user's and the database's limits, less
    // the connections open), for a backup that opens readers of its own.
    // Engines without such limits: 0.
    virtual Result<int> spareConnections(Connection&) const { return 0; }
    // Makes the snapshot of first, begun with beginSnapshot, one that other
    // connections can join, all reading the same committed rows of tables
    // (what the readers will read). Anything the engine needs besides first
    // (MariaDB: a connection that holds the tables still while the readers
    // join) comes from open. An error says why the snapshot cannot be
    // shared (a lock the user may not take); first is then in a snapshot of
    // its own again, for a backup that reads with it alone.
    virtual Result<std::unique_ptr<SharedSnapshot>> shareSnapshot(
        Connection& first, const std::vector<TableRef>& tables, const ConnectionOpener& open) const;
    // MySQL: a table's data file is cut into volumes.
    bool writesVolumes() const { return traits_.writesVolumes; }
    // SQL Server: the catalogue lists tables under their owner ("dbo.t"),
    // which a set leaves out.
    bool listsOwnerPrefix() const { return traits_.listsOwnerPrefix; }
    // false: rows cannot be loaded into this engine's tables (Access).
    bool loadsRows() const { return traits_.loadsRows; }

    // How a restore runs.

    // Prepares a restore's session (MySQL: foreign keys are not checked
    // while tables come back one by one; they are checked at the end).
    Status beginRestore(Connection& connection) const;
    // Whether table definitions made or dropped inside a transaction are
    // undone with it, so a whole restore can run as one transaction.
    bool undoesDefinitions() const { return traits_.undoesDefinitions; }
    // Whether a failed statement aborts the transaction it ran in, so work
    // that may fail runs under a savepoint (PostgreSQL).
    bool failureAbortsTransaction() const { return traits_.failureAbortsTransaction; }
    // Whether two table names name the same table, as the engine compares
    // them (SQLite: letter case aside).
    bool sameTable(const TableRef& a, const TableRef& b) const;
    // The statement that makes a table's schema when it is missing, or ""
    // where schemas are not made (all but PostgreSQL) or schema is "".
    std::string createSchemaStatement(std::string_view schema) const;
    // PostgreSQL: a table made from its script gets its keys after its rows
    // (their indexes built once) and its foreign keys after every table's.
    bool keysAfterRows() const { return traits_.keysAfterRows; }
    // A statement run after a table is made, followed by the table's quoted
    // name (MySQL: "FLUSH TABLES "), or "".
    std::string_view afterTableMade() const { return traits_.afterTableMade; }
    // Whether a restore that takes the tables one by one, each in a
    // transaction of its own, may load several at once on connections of
    // their own (MySQL).
    bool loadsSideBySide() const { return traits_.loadsSideBySide; }

    // Around a restore's loads (db/restore_steps.h). Engines that have
    // nothing to do for a step do nothing and succeed.

    // Every foreign key that belongs to or references one of tables
    // (existing ones; a missing table has none), to be dropped before the
    // loads and added back after them. PostgreSQL only; others: none.
    virtual Result<std::vector<ForeignKey>> foreignKeysTouching(
        Connection& connection, const std::vector<TableRef>& tables) const;
    // Empties a table before its rows are loaded, and only that table:
    // DELETE FROM; PostgreSQL TRUNCATE ONLY (a partitioned table: TRUNCATE,
    // which empties its partitions, where its rows live), falling back to
    // DELETE FROM ONLY inside a savepoint when TRUNCATE is not allowed.
    virtual Status clearTable(Connection& connection, const TableRef& table) const;
    // Sets the table's triggers aside for its load. PostgreSQL: its enabled
    // user triggers are disabled (inside the caller's transaction). SQLite
    // and MySQL: each trigger's CREATE statement is read, then the trigger
    // dropped. On an error the triggers already set aside are put back
    // before returning.
    virtual Result<SetAsideTriggers> setTriggersAside(Connection& connection,
                                                      const TableRef& table) const;
    // Puts them back: enabled again, or made again from their statements.
    // Every trigger is tried; the error names each one that could not be
    // put back.
    virtual Status putTriggersBack(Connection& connection, const SetAsideTriggers& triggers) const;
    // The rows that break a foreign key of tables, or of tables that
    // reference them, after a load. MySQL: a query per key; SQLite: PRAGMA
    // foreign_key_check. Others: none (PostgreSQL checks its keys itself
    // when they are added back).
    virtual Result<std::vector<KeyViolation>> checkForeignKeys(
        Connection& connection, const std::vector<TableRef>& tables) const;

    // Every schema object of the connection's database (db/schema_objects.h;
    // PostgreSQL: of every schema but the system's, less what extensions
    // own), in the order they can be made. Engines without such a catalogue
    // read: none.
    virtual Result<std::vector<SchemaObject>> readSchemaObjects(Connection& connection) const;
    // Whether the object is already in the database (by its kind and name; a
    // sequence position always answers false: it is always set).
    Result<bool> schemaObjectExists(Connection& connection, const SchemaObject& object) const;
    // Runs the object's statement, as exactly one statement: a text holding
    // more is refused by the engine (MySQL: under its sql_mode; PostgreSQL
    // functions without checking their bodies, as the tables they name may
    // come later). Inside a transaction, a failure is rolled back to before
    // the statement, so the transaction goes on.
    virtual Status makeSchemaObject(Connection& connection, const SchemaObject& object) const;

protected:
    Dialect(EngineKind kind, const Traits& traits) : kind_(kind), traits_(traits) {}

    // The types that the classic mapping leaves open: wide, fixed and binary
    // strings, decimals, GUIDs, time stamps, auto-increment... Each holds
    // every value of its field exactly.
    virtual std::string extendedType(const dataset::FieldDef& field) const;
    // The query whose rows say that object exists, its values appended to
    // params; "" where the catalogue is not asked (taken as missing).
    virtual std::string existenceQuery(const SchemaObject& object,
                                       std::vector<dataset::Value>& params) const;
    // Drops each trigger and records it in a SetAsideTriggers of table. On
    // an error the ones already dropped are made again before returning.
    Result<SetAsideTriggers> dropTriggers(Connection& connection, const TableRef& table,
                                          const std::vector<DroppedTrigger>& triggers) const;
    // Appends the statements that make one index line's index to out:
    // CREATE [UNIQUE] INDEX name ON table(columns).
    virtual void addIndexStatements(std::string_view tableName, const dataset::FieldDefs& fields,
                                    const IndexLine& line, std::vector<std::string>& out) const;
    // The index's columns quoted and separated by ",".
    std::string indexColumns(const IndexLine& line) const;
    // Types for values without a length limit.
    std::string longText() const { return traits_.longText; }
    std::string longBinary() const { return traits_.longBinary; }
    // Same kind and the same columns (letter case aside).
    bool sameKindAndColumns(const IndexInfo& have, const IndexLine& want) const;

private:
    EngineKind kind_;
    Traits traits_;
};

// One index definition line taken apart; kind words count only after the
// second comma.
IndexLine ParseIndexLine(std::string_view line);

}  // namespace corvane::db
