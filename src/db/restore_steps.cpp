/*
 * Runs the statements a restore needs around its loads: dropping and re-adding a foreign key,
 * making set-aside triggers again through a caller's callback, and running one MySQL statement
 * under a chosen session sql_mode. Each returns the Status of the work asked for. Only the
 * restoring of the old sql_mode has its result ignored.
 */
#include "db/restore_steps.h"

#include "db/text_rows.h"

namespace corvane::db {

using dataset::Value;

Status DropForeignKey(Connection& connection, const ForeignKey& key) {
    return connection.execute("ALTER TABLE " + connection.quoteTable(key.table) +
                              " DROP CONSTRAINT " + connection.quoteIdentifier(key.name));
}

Status AddForeignKey(Connection& connection, const ForeignKey& key) {
    // An empty name means the definition already carries its own CONSTRAINT clause, so nothing is
    // prefixed.
    const std::string named =
        key.name.empty() ? "" : "CONSTRAINT " + connection.quoteIdentifier(key.name) + " ";
    Status s = connection.execute("ALTER TABLE " + connection.quoteTable(key.table) + " ADD " +
                                  named + key.definition);
    if (s.ok()) return s;
    // Names the key, or quotes its definition when it has no name, and adds the table's text to
    // the server's message.
    return Status::Failed((key.name.empty() ? key.definition : "the foreign key " + key.name) +
                          " of " + key.table.text() + " cannot be made: " + s.message());
}

Status MakeTriggersAgain(const SetAsideTriggers& triggers,
                         const std::function<Status(std::size_t)>& run) {
    std::string failed;
    // Does not stop at the first failure: each index is run, and the failures are joined with ";
    // ".
    for (std::size_t i = 0; i < triggers.names.size(); ++i) {
        if (Status s = run(i); !s.ok()) {
            failed += (failed.empty() ? "" : "; ") + triggers.names[i] + ": " + s.message();
        }
    }
    if (failed.empty()) return Status::Ok();
    return Status::Failed("the triggers of " + triggers.table.text() +
                          " cannot be put back: " + failed);
}

Status ExecuteInSqlMode(Connection& connection, const std::string& mode, std::string_view sql) {
    // The old mode is read first so it can be put back afterwards; if that read fails, nothing is
    // changed.
    auto old = QueryText(connection, "SELECT @@SESSION.sql_mode");
    if (!old.ok()) return old.status();
    Status s = connection.execute("SET SESSION sql_mode = ?", std::vector<Value>{Value(mode)});
    if (s.ok()) s = connection.execute(sql);
    // The old mode is put back whether or not the statement ran, and its own failure is ignored so
    // that s still reports the statement.
    if (!old->rows.empty()) {
        (void)connection.execute("SET SESSION sql_mode = ?",
                                 std::vector<Value>{Value(old->rows[0][0])});
    }
    return s;
}

}  // namespace corvane::db
