/*
 * The MySQL dialect: it states MySQL's traits (backtick names, type limits, what a restore runs
 * around its loads) and adjusts the base Dialect's column types, key lists and index drops. It
 * reads a database's create scripts, routines, views, triggers, events and AUTO_INCREMENT
 * positions through SHOW CREATE and information_schema. Around a restore's loads it drops each
 * table's triggers after recording their text and sql_mode, remakes them afterwards, and counts
 * the rows that break foreign keys, because the checks are off while loads run. For parallel
 * reads, shareSnapshot holds commits back on an extra connection while each reader starts its
 * consistent snapshot, and release lets them go on.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "db/dialects/dialect_support.h"
#include "db/text_rows.h"

namespace corvane::db::dialects {

using dataset::FieldDef;
using dataset::FieldType;
using dataset::Value;
using Phase = SchemaObject::Phase;

namespace {

// Lower-cases every word that starts with "TB_" (up to and including the
// next blank), everywhere it occurs.
void LowerInHousePrefixes(std::string& text) {
    // Each pass searches from the start again; this ends because the word found is replaced by its
    // lower-cased form, whose "tb_" no longer matches, and ReplaceAll also lowers the word's later
    // occurrences in the same pass.
    for (std::size_t at = text.find("TB_"); at != std::string::npos; at = text.find("TB_")) {
        const std::size_t blank = text.find(' ', at);
        // The word keeps its trailing blank, so "TB_Users " is lowered but "TB_UsersOld " is a
        // different word; at the end of the text, with no blank, the word runs to the end.
        const std::string word =
            text.substr(at, blank == std::string::npos ? std::string::npos : blank - at + 1);
        util::ReplaceAll(text, word, util::AsciiLower(word));
    }
}

// Doubles single and paired backslashes for MySQL string literals; runs of
// three or more stay as they are, and the first character is never doubled.
std::string DoubleBackslashes(std::string_view s) {
    // A text of zero or one character comes back unchanged, since the first character is never
    // doubled.
    if (s.size() <= 1) return std::string(s);
    std::string out(1, s[0]);
    // flag turns false when the next two characters are both backslashes and stays false until a
    // non-backslash is reached, so no backslash in a run of three or more is doubled.
    bool flag = true;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        out += c;
        // Trace for a\\b (a pair): at i=1 the next two are a backslash and b, so flag stays true
        // and both backslashes are doubled, giving four. For a\\\b (three), i=1 sees two
        // backslashes ahead, flag drops, and none of the three is doubled.
        if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == '\\') flag = false;
        if (c != '\\') flag = true;
        if (c == '\\' && flag) out += '\\';
    }
    return out;
}

// Whether the key holds an auto-increment column: MySQL keeps such a
// column only while a key starts with it, so that key cannot be dropped.
bool HoldsAutoIncrement(Connection& conn, const TableRef& table, const IndexInfo& key) {
    // If the columns cannot be read the answer is false, so the key is treated as droppable and
    // the drop's own error shows.
    auto columns = conn.tableColumns(table);
    if (!columns.ok()) return false;
    for (const FieldDef& f : *columns) {
        // Only the key's first column counts, since MySQL needs the auto-increment column to lead
        // a key.
        if (f.type == FieldType::ftAutoInc && !key.columns.empty() &&
            util::EqualsIgnoringAsciiCase(key.columns.front(), f.name)) {
            return true;
        }
    }
    return false;
}

// Handed to the base Dialect as extendedNames: ftWord columns are written as SmallInt Unsigned.
constexpr Dialect::TypeName kMySqlExtendedNames[] = {{FieldType::ftWord, "SmallInt Unsigned"}};

// SET TRANSACTION applies to the next transaction only, so it must come right before START
// TRANSACTION; if it fails, no transaction is started.
Status StartConsistentSnapshot(Connection& connection) {
    if (Status s = connection.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !s.ok()) {
        return s;
    }
    return connection.execute("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
}

// MariaDB cannot hand a snapshot to another connection. Instead commits
// are held back on a connection of its own for the instant in which every
// reader starts its consistent snapshot, so all start from the same
// committed rows; then they go on.
class MySqlSharedSnapshot final : public SharedSnapshot {
public:
    // Owns the connection that holds commits back and the statement that lets them go, both chosen
    // by shareSnapshot.
    MySqlSharedSnapshot(std::unique_ptr<Connection> lock, std::string unlock)
        : lock_(std::move(lock)), unlock_(std::move(unlock)) {}
    // Releases on destruction as well; the status is dropped there.
    ~MySqlSharedSnapshot() override { (void)release(); }

    // On failure the reader's transaction is rolled back if one is open, so a half-started
    // transaction is not left behind.
    Status join(Connection& reader) override {
        if (Status s = StartConsistentSnapshot(reader); !s.ok()) {
            if (reader.inTransaction()) (void)reader.rollback();
            return s;
        }
        return Status::Ok();
    }
    // Safe to call twice: after the first call lock_ is null and later calls return Ok. The unlock
    // statement's status is returned, and the lock connection is dropped whether or not it
    // succeeded.
    Status release() override {
        if (!lock_) return Status::Ok();
        Status s = lock_->execute(unlock_);
        lock_.reset();
        return s;
    }

private:
    std::unique_ptr<Connection> lock_;
    std::string unlock_;
};

class MySqlDialect final : public Dialect {
public:
    // The base Dialect reads these traits; the overrides below change only what the traits cannot
    // express.
    MySqlDialect()
        : Dialect(EngineKind::kMySql,
                  {.quoteOpen = '`',
                   .quoteClose = '`',
                   .text = {.hashComments = true, .backslashEscapes = true, .backtickNames = true},
                   .extendedNames = kMySqlExtendedNames,
                   .longText = "LONGTEXT",
                   .longBinary = "LONGBLOB",
                   .decimal = {.maxPrecision = 65, .maxScale = 30, .otherwise = "LONGTEXT"},
                   .binary = {.fixedMax = 255, .varMax = 65532},
                   .indexUpkeep = IndexUpkeep::kMatch,
                   .readsIndexLines = true,
                   .altersIndexesInOneStatement = true,
                   .serverExport = ServerExport::kOutfile,
                   .writesVolumes = true,
                   .sharesSnapshots = true,
                   // Tables come back one by one in name order, and a table's
                   // script may name tables not made yet: like mysqldump's
                   // files, a restore does not check foreign keys while it
                   // runs (they are checked at the end).
                   .restoreSessionStatement = "SET FOREIGN_KEY_CHECKS = 0",
                   // Only the table made: a flush of every table would
                   // wait for the loads going on beside it.
                   .afterTableMade = "FLUSH TABLES ",
                   .loadsSideBySide = true}) {}

    // Starts from the base type and changes only the field types listed. Example: a blob of size
    // 20000000 is above 16777215 and gets LONGBLOB, while size 16777215 still gets MEDIUMBLOB.
    ColumnType columnType(const FieldDef& f) const override {
        ColumnType c = Dialect::columnType(f);
        // MEDIUMBLOB and MEDIUMTEXT end at 16 MiB; longer values need the LONG types.
        const bool large = f.size > 16777215;
        switch (f.type) {
            case FieldType::ftFloat:
            case FieldType::ftCurrency:
                c.type = " Double";
                break;
            case FieldType::ftTime:
                // MySQL keeps no fractions of a second unless the column asks for them.
                if (f.scale > 0) c.type = "Time(" + N(f.scale) + ")";
                break;
            case FieldType::ftDateTime:
                if (f.scale > 0) c.type = "DateTime(" + N(f.scale) + ")";
                break;
            case FieldType::ftAutoInc:
                // An auto-increment column also becomes the primary key through the suffix, and
                // its null text follows f.required.
                c.type = "INT UNSIGNED ";
                c.nullText = f.required ? " Not Null " : " Null ";
                c.suffix = "AUTO_INCREMENT PRIMARY KEY";
                break;
            case FieldType::ftBlob:
            case FieldType::ftGraphic:
                c.type = large ? "LONGBLOB" : "MEDIUMBLOB";
                break;
            case FieldType::ftMemo:
                c.type = large ? "LONGTEXT" : "MEDIUMTEXT";
                break;
            default:
                break;
        }
        return c;
    }

    // MySQL has no unique constraints apart from unique indexes.
    IndexInfo::Kind wantedKind(const IndexLine& line) const override {
        // Every other kind from the base Dialect passes through unchanged.
        IndexInfo::Kind k = Dialect::wantedKind(line);
        return k == IndexInfo::Kind::kUniqueConstraint ? IndexInfo::Kind::kUnique : k;
    }

    // A prefix length stays outside the quotes: name(10) -> `name`(10).
    std::string keyColumnList(const std::vector<std::string>& columns) const override {
        std::string out;
        for (const std::string& column : columns) {
            out += out.empty() ? "" : ", ";
            if (column.size() > 3 && column.back() == ')') {
                const std::size_t open = column.rfind('(');
                if (open != std::string::npos && open > 0 && open + 2 < column.size() &&
                    std::all_of(column.begin() + static_cast<long>(open) + 1, column.end() - 1,
                                [](unsigned char c) { return std::isdigit(c); })) {
                    out += quoteName(column.substr(0, open)) + column.substr(open);
                    continue;
                }
            }
            out += quoteName(column);
        }
        return out;
    }

    Result<std::string> createScript(Connection& connection,
                                     std::string_view tableName) const override {
        TextRows rows;
        // The table is quoted through quoteTable; the create statement is the second column of the
        // single row returned.
        const std::string sql = "Show Create Table " + quoteTable(tableName);
        if (Status s = connection.query(sql, rows); !s.ok()) return s;
        // No row or fewer than two columns means the table is not there; the error names the
        // connection alias.
        if (rows.rows.empty() || rows.fields.size() < 2) {
            return Status::NotFound(connection.alias() + ": no table " + std::string(tableName));
        }
        return rows.rows.front()[1];
    }

    Result<IndexDrops> dropIndexStatements(Connection& connection,
                                           std::string_view tableName) const override;

    // Only the first column of SHOW TABLES is compared, with letter case ignored; table.schema
    // plays no part.
    Result<bool> hasTable(Connection& connection, const TableRef& table) const override {
        TextRows names;
        // A failing listing is taken as "exists", so a drop is attempted and its error shows.
        if (!connection.query(" Show Tables", names).ok()) return true;
        return ContainsName(names.column(0), table.name);
    }

    std::string inHouseStatement(std::string text) const override {
        // The TB_ words are lowered before backslashes are doubled, so the doubling sees the final
        // text.
        LowerInHousePrefixes(text);
        return DoubleBackslashes(text);
    }

    Status beginSnapshot(Connection& connection) const override {
        return StartConsistentSnapshot(connection);
    }
    Result<int> spareConnections(Connection& connection) const override;
    Result<std::unique_ptr<SharedSnapshot>> shareSnapshot(
        Connection& first, const std::vector<TableRef>& tables,
        const ConnectionOpener& open) const override;

    Result<SetAsideTriggers> setTriggersAside(Connection& connection,
                                              const TableRef& table) const override;
    Status putTriggersBack(Connection& connection, const SetAsideTriggers& triggers) const override;
    Result<std::vector<KeyViolation>> checkForeignKeys(
        Connection& connection, const std::vector<TableRef>& tables) const override;
    Result<std::vector<SchemaObject>> readSchemaObjects(Connection& connection) const override;
    std::string existenceQuery(const SchemaObject& object,
                               std::vector<Value>& params) const override;
    Status makeSchemaObject(Connection& connection, const SchemaObject& object) const override;

protected:
    std::string extendedType(const FieldDef& f) const override {
        switch (f.type) {
            case FieldType::ftFixedChar:
                if (f.size > 255) return "VarChar(" + N(f.size) + ")";
                return Dialect::extendedType(f);
            case FieldType::ftTimeStamp:
                // DATETIME rather than TIMESTAMP: no time-zone shift, no 2038 limit.
                return f.scale > 0 ? "DateTime(" + N(f.scale) + ")" : "DateTime";
            default:
                return Dialect::extendedType(f);
        }
    }
};

// Builds one Alter Table with a clause per index, e.g. "Alter Table `t` Drop Primary Key, Drop
// Index `ix_a`". A table with no droppable index gets no statement at all.
Result<Dialect::IndexDrops> MySqlDialect::dropIndexStatements(Connection& connection,
                                                              std::string_view tableName) const {
    const TableRef table = TableRef::Parse(tableName);
    auto indexes = connection.tableIndexes(table);
    if (!indexes.ok()) return indexes.status();
    // One statement, so the table is rebuilt once.
    std::string clauses;
    for (const IndexInfo& i : *indexes) {
        // A primary key led by the auto-increment column is kept, because MySQL would refuse to
        // drop it.
        if (i.kind == IndexInfo::Kind::kPrimary && HoldsAutoIncrement(connection, table, i)) {
            continue;
        }
        clauses += (clauses.empty() ? " " : ", ") + (i.kind == IndexInfo::Kind::kPrimary
                                                         ? std::string("Drop Primary Key")
                                                         : "Drop Index " + quoteName(i.name));
    }
    IndexDrops drops;
    if (!clauses.empty()) drops.statements.push_back("Alter Table " + quoteTable(table) + clauses);
    return drops;
}

// ---- Around a restore's loads ---------------------------------------------

Result<SetAsideTriggers> MySqlDialect::setTriggersAside(Connection& connection,
                                                        const TableRef& table) const {
    // An empty schema falls back to DATABASE() through NULLIF and COALESCE; triggers are listed in
    // ACTION_ORDER.
    auto names = QueryText(connection,
                           "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS "
                           "WHERE EVENT_OBJECT_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) "
                           "AND EVENT_OBJECT_TABLE = ? ORDER BY ACTION_ORDER",
                           {Value(table.schema), Value(table.name)});
    if (!names.ok()) return names.status();
    std::vector<DroppedTrigger> found;
    for (const auto& r : names->rows) {
        // The trigger is qualified with the schema only when the table ref carries one.
        const std::string trigger = table.schema.empty()
                                        ? quoteName(r[0])
                                        : quoteName(table.schema) + "." + quoteName(r[0]);
        auto shown = QueryText(connection, "SHOW CREATE TRIGGER " + trigger);
        if (!shown.ok()) return shown.status();
        // A trigger that yields no row from SHOW CREATE is skipped rather than failing the whole
        // table.
        if (shown->rows.empty()) continue;
        // Made again later under the sql_mode it was made with.
        found.push_back(DroppedTrigger{trigger, shown->cell(0, "SQL Original Statement"),
                                       shown->cell(0, "sql_mode")});
    }
    return dropTriggers(connection, table, found);
}

Status MySqlDialect::putTriggersBack(Connection& connection,
                                     const SetAsideTriggers& triggers) const {
    // Triggers and sql modes are paired by index, so each statement runs under the mode it was
    // made with.
    return MakeTriggersAgain(triggers, [&](std::size_t i) {
        return ExecuteInSqlMode(connection, triggers.sqlModes[i], triggers.statements[i]);
    });
}

Result<std::vector<KeyViolation>> MySqlDialect::checkForeignKeys(
    Connection& connection, const std::vector<TableRef>& tables) const {
    std::vector<KeyViolation> out;
    // With no tables restored there is nothing to check, and no query is run.
    if (tables.empty()) return out;
    auto restored = [&](const TableRef& t) {
        return std::find(tables.begin(), tables.end(), t) != tables.end();
    };
    auto rows =
        QueryText(connection,
                  "SELECT CONSTRAINT_NAME, TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, "
                  "REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
                  "FROM information_schema.KEY_COLUMN_USAGE "
                  "WHERE TABLE_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME IS NOT NULL "
                  "ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION");
    if (!rows.ok()) return rows.status();
    struct Key {
        std::string name, table, parentSchema, parent;
        std::vector<std::string> columns, parentColumns;
    };
    std::vector<Key> keys;
    for (const auto& r : rows->rows) {
        // Rows of one key arrive together because of the ORDER BY; a new key starts whenever the
        // constraint name or the table changes.
        if (keys.empty() || keys.back().name != r[0] || keys.back().table != r[1]) {
            keys.push_back(Key{r[0], r[1], r[3], r[4], {}, {}});
        }
        keys.back().columns.push_back(r[2]);
        keys.back().parentColumns.push_back(r[5]);
    }
    auto current = QueryText(connection, "SELECT DATABASE()");
    if (!current.ok()) return current.status();
    // No row for the current database leaves it empty, and then no parent counts as being in the
    // same schema.
    const std::string database = current->rows.empty() ? "" : current->rows[0][0];
    for (const Key& k : keys) {
        const TableRef child{"", k.table};
        // A parent in the current database gets an unqualified ref so it compares equal to the
        // unqualified refs in tables; the child is always in the current database.
        const bool sameSchema = database == k.parentSchema;
        const TableRef parent{sameSchema ? "" : k.parentSchema, k.parent};
        // Only keys whose child or parent was restored are checked.
        if (!restored(child) && !restored(parent)) continue;
        std::string notNull, match;
        // For child columns a,b and parent columns x,y this builds "c.`a` IS NOT NULL AND c.`b` IS
        // NOT NULL" and "p.`x` = c.`a` AND p.`y` = c.`b`". Rows with a null in any key column are
        // left out, since MySQL does not enforce the key on them.
        for (std::size_t i = 0; i < k.columns.size(); ++i) {
            const std::string c = "c." + quoteName(k.columns[i]);
            notNull += " AND " + c + " IS NOT NULL";
            match += std::string(i > 0 ? " AND " : "") + "p." + quoteName(k.parentColumns[i]) +
                     " = " + c;
        }
        auto count =
            QueryText(connection, "SELECT COUNT(*) FROM " + quoteTable(child) + " c WHERE 1 = 1" +
                                      notNull + " AND NOT EXISTS (SELECT 1 FROM " +
                                      quoteTable(parent) + " p WHERE " + match + ")");
        if (!count.ok()) return count.status();
        // An empty result counts as zero orphans; one violation per key carries its count.
        const std::uint64_t n =
            count->rows.empty() ? 0 : std::strtoull(count->rows[0][0].c_str(), nullptr, 10);
        if (n > 0) out.push_back(KeyViolation{child.text(), k.name, n});
    }
    return out;
}

// ---- Schema objects -------------------------------------------------------

Result<int> MySqlDialect::spareConnections(Connection& connection) const {
    // SHOW STATUS rather than information_schema.GLOBAL_STATUS, which MySQL 8 dropped.
    auto connected = QueryText(connection, "SHOW GLOBAL STATUS LIKE 'Threads_connected'");
    if (!connected.ok()) return connected.status();
    // Without the PROCESS privilege the list shows the user's own connections only.
    auto limits = QueryText(connection,
                            "SELECT @@max_connections, @@max_user_connections, "
                            "(SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                            " WHERE USER = SUBSTRING_INDEX(CURRENT_USER(), '@', 1))");
    if (!limits.ok()) return limits.status();
    // With either result empty, no spare connections are reported.
    if (connected->rows.empty() || limits->rows.empty()) return 0;
    const auto number = [](const std::string& text) { return std::atoll(text.c_str()); };
    const std::vector<std::string>& l = limits->rows[0];
    // Example: max_connections 151 with 40 connected gives 111; with max_user_connections 10 and 4
    // of the user's own open it becomes min(111, 6) = 6. A per-user limit of 0 means none and is
    // skipped.
    long long spare = number(l[0]) - number(connected->rows[0].back());
    if (const long long perUser = number(l[1]); perUser > 0) {
        spare = std::min(spare, perUser - number(l[2]));
    }
    // A negative result, possible when more are connected than allowed, becomes 0; the top is
    // capped to fit an int.
    return static_cast<int>(std::clamp<long long>(spare, 0, std::numeric_limits<int>::max()));
}

Result<std::unique_ptr<SharedSnapshot>> MySqlDialect::shareSnapshot(
    Connection& first, const std::vector<TableRef>& tables, const ConnectionOpener& open) const {
    // The first reader's snapshot starts again inside the instant, with the others'.
    if (first.inTransaction()) (void)first.rollback();
    // Fallback: the first reader starts a snapshot of its own and the call returns the reason
    // sharing failed, or the error from that snapshot if it too fails.
    const auto alone = [&](Status why) -> Status {
        if (Status s = beginSnapshot(first); !s.ok()) return s;
        return why;
    };
    // The lock is held on a new connection, so the readers stay free to start their snapshots.
    auto opened = open();
    if (!opened.ok()) return alone(opened.status());
    std::unique_ptr<Connection> lock = std::move(*opened);
    // Writers queue behind a lock that waits for a long transaction: better
    // to give up and read with one reader.
    (void)lock->execute("SET SESSION lock_wait_timeout = 30");
    // The lightest hold first: BACKUP STAGE blocks commits only; FLUSH TABLES
    // WITH READ LOCK blocks every write. Both need the RELOAD privilege;
    // without it, LOCK TABLES ... READ of the backed-up tables (which a
    // writer's transaction on them must end before) blocks writes to them.
    std::string unlock;
    // Holds the latest refusal, so the fallback reports why the last way tried failed.
    Status refused;
    // If BLOCK_COMMIT is refused after START succeeded, BACKUP STAGE END leaves the backup stage
    // before FLUSH TABLES is tried.
    if (lock->execute("BACKUP STAGE START").ok()) {
        refused = lock->execute("BACKUP STAGE BLOCK_COMMIT");
        if (refused.ok()) {
            unlock = "BACKUP STAGE END";
        } else {
            (void)lock->execute("BACKUP STAGE END");
        }
    }
    if (unlock.empty()) {
        refused = lock->execute("FLUSH TABLES WITH READ LOCK");
        if (refused.ok()) unlock = "UNLOCK TABLES";
    }
    // LOCK TABLES needs tables to name; with an empty list the FLUSH refusal is the one reported.
    if (unlock.empty() && !tables.empty()) {
        std::string sql = "LOCK TABLES ";
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (i > 0) sql += ", ";
            sql += quoteTable(tables[i]) + " READ";
        }
        refused = lock->execute(sql);
        if (refused.ok()) unlock = "UNLOCK TABLES";
    }
    if (unlock.empty()) return alone(refused);
    // From here the snapshot owns the lock; commits stay blocked until release runs, so every
    // reader must join before then.
    auto shared = std::make_unique<MySqlSharedSnapshot>(std::move(lock), std::move(unlock));
    // The first reader joins like the others; if it cannot, the lock is freed at once and the
    // first reader goes on alone.
    if (Status s = shared->join(first); !s.ok()) {
        (void)shared->release();
        return alone(s);
    }
    return std::unique_ptr<SharedSnapshot>(std::move(shared));
}

Result<std::vector<SchemaObject>> MySqlDialect::readSchemaObjects(Connection& c) const {
    std::vector<SchemaObject> out;
    // SHOW CREATE of each object, in this order: routines (views and
    // triggers may call them), views, triggers, events.
    struct Step {
        const char* kind;
        const char* list;  // columns: name, table
        const char* show;  // SHOW CREATE ... prefix
        const char* column;
    };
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
    // A failure in any list or SHOW CREATE ends the whole read with that error, and no objects are
    // returned.
    for (const Step& step : steps) {
        auto names = QueryText(c, step.list);
        if (!names.ok()) return names.status();
        for (const auto& r : names->rows) {
            // Names are quoted without a schema, so each SHOW CREATE reads from the current
            // database, as each listing does.
            auto shown = QueryText(c, step.show + quoteName(r[0]));
            if (!shown.ok()) return shown.status();
            if (shown->rows.empty()) continue;
            SchemaObject o;
            // Every object read here is marked to be made after the rows are loaded.
            o.phase = Phase::kAfterRows;
            o.kind = step.kind;
            o.name = r[0];
            // Only triggers carry a table; the other listings select an empty second column.
            o.table = r[1];
            o.sql = shown->cell(0, step.column);
            // The sql_mode is kept so makeSchemaObject can make the object again under the same
            // mode.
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
    // A table whose counter stands at 42 gives "ALTER TABLE `t` AUTO_INCREMENT = 42" as a setval
    // object.
    for (const auto& r : counters->rows) {
        out.push_back(
            CounterPosition(r[0], "ALTER TABLE " + quoteName(r[0]) + " AUTO_INCREMENT = " + r[1]));
    }
    return out;
}

std::string MySqlDialect::existenceQuery(const SchemaObject& object,
                                         std::vector<Value>& params) const {
    // The name is always the first parameter; routines add the upper-cased kind as the second,
    // matching ROUTINE_TYPE's FUNCTION or PROCEDURE.
    params.emplace_back(object.name);
    if (object.kind == "function" || object.kind == "procedure") {
        params.emplace_back(util::AsciiUpper(object.kind));
        return "SELECT 1 FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
               "AND ROUTINE_NAME = ? AND ROUTINE_TYPE = ?";
    }
    if (object.kind == "view") {
        // Views are looked up in information_schema.TABLES, which lists them alongside base
        // tables.
        return "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
               "TABLE_NAME = ?";
    }
    if (object.kind == "trigger") {
        return "SELECT 1 FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() "
               "AND TRIGGER_NAME = ?";
    }
    // Every kind not matched above gets the events query.
    return "SELECT 1 FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() AND "
           "EVENT_NAME = ?";
}

Status MySqlDialect::makeSchemaObject(Connection& connection, const SchemaObject& object) const {
    // With a recorded sql_mode the statement runs under that mode; without one it runs as it
    // stands.
    if (!object.sqlMode.empty()) return ExecuteInSqlMode(connection, object.sqlMode, object.sql);
    // The client runs one statement unless told otherwise, and cannot
    // prepare CREATE TRIGGER.
    return connection.execute(object.sql);
}

}  // namespace

const Dialect& MySql() {
    // A function-local static: built once on the first call, with thread-safe initialisation, and
    // the same object is returned for the rest of the program.
    static const MySqlDialect dialect;
    return dialect;
}

}  // namespace corvane::db::dialects
