/*
 * Runs the kinds pass, a single aggregate query over a table that records, for each scanned
 * column, which storage classes its values have and whether they pass that column's mode check: 0
 * or 1 for booleans, finite reals, canonical date and time text, or the longest text length.
 * scanColumns builds the query and puts the ScanPlan in scanPlan_ for as long as the statement
 * lives. KindsStep reads each argument's mode from that plan and folds each row into a per-call
 * ScanState. KindsFinal returns that state as a blob of Seen records, which scanColumns copies to
 * its per-column output before running an infinity check on some columns.
 */
#include "db/sqlite/sqlite_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "db/sqlite/sqlite_connection.h"
#include "db/sqlite/sqlite_text_forms.h"

namespace corvane::db::sqlite_detail {

namespace {

// The storage class typeof() names: "integer", "real", "text", "blob" or "null".
int TypeNamed(const unsigned char* name) {
    // Only the first letter is read, since each of the five names typeof() returns starts with a
    // different one; a null pointer counts as null.
    switch (name ? name[0] : 'n') {
        case 'i':
            return SQLITE_INTEGER;
        case 'r':
            return SQLITE_FLOAT;
        case 't':
            return SQLITE_TEXT;
        case 'b':
            return SQLITE_BLOB;
        default:
            return SQLITE_NULL;
    }
}

}  // namespace

void KindsStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const auto* plan = static_cast<const ScanPlan*>(sqlite3_user_data(ctx));
    // offset is the index in plan->modes of this call's first column argument; the check rejects a
    // missing plan, too many arguments, and columns that run past the plan, which is what calls
    // that pass columns meet once scanColumns has cleared the modes.
    const sqlite3_int64 offset = argc > 0 ? sqlite3_value_int64(argv[0]) : -1;
    if (plan == nullptr || argc < 1 || argc - 1 > kScanArgsPerCall || offset < 0 ||
        static_cast<std::size_t>(offset) + static_cast<std::size_t>(argc - 1) >
            plan->modes.size()) {
        sqlite3_result_error(ctx, "corvane_kinds() is for the driver's own use", -1);
        return;
    }
    // SQLite zeroes this block when it first allocates it for the query and hands the same block
    // back on later rows, so every Seen starts with no flags and gathers across rows.
    auto* st = static_cast<ScanState*>(sqlite3_aggregate_context(ctx, sizeof(ScanState)));
    if (st == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    // This is rewritten on each row with the same value; KindsFinal uses it to size the blob.
    st->count = argc - 1;
    for (int a = 1; a < argc; ++a) {
        Seen& seen = st->seen[a - 1];
        const int mode = plan->modes[static_cast<std::size_t>(offset + a - 1)];
        sqlite3_value* v = argv[a];
        // A kinds-only argument is the text of typeof(column), so it is mapped back to a storage
        // class, and the loop stops after noting that class; other modes get the value itself.
        const int type =
            mode == kScanKinds ? TypeNamed(sqlite3_value_text(v)) : sqlite3_value_type(v);
        if (type != SQLITE_NULL) seen.flags |= SeenKindOf(type);
        if (mode == kScanKinds) continue;
        switch (type) {
            case SQLITE_INTEGER:
                if (mode == kScanBool) {
                    const sqlite3_int64 i = sqlite3_value_int64(v);
                    // In a BOOL column, 0 and 1 pass, while 2 or -1 sets kIntegerNotBool, and
                    // ChooseField then drops the boolean field.
                    if (i != 0 && i != 1) seen.flags |= kIntegerNotBool;
                }
                break;
            case SQLITE_FLOAT:
                if (!std::isfinite(sqlite3_value_double(v))) seen.flags |= kRealNotFinite;
                break;
            case SQLITE_TEXT: {
                // Only the date, time and date-time modes parse text, and only the length mode
                // measures it; text that is not byte for byte in toString() form, such as a
                // missing leading zero, sets kTextNotTyped.
                if (mode == kScanFinite || mode == kScanBool) break;
                const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
                const std::string_view s(p ? p : "",
                                         static_cast<std::size_t>(sqlite3_value_bytes(v)));
                Date d;
                Time t;
                DateTime dt;
                if ((mode == kScanDate && !ParseCanonicalDate(s, &d)) ||
                    (mode == kScanTime && !ParseCanonicalTime(s, &t)) ||
                    (mode == kScanDateTime && !ParseCanonicalDateTime(s, &dt))) {
                    seen.flags |= kTextNotTyped;
                }
                if (mode == kScanLength) {
                    // The length is in characters, counted as UTF-8 lead bytes, so a two-byte
                    // character counts once, as the declared length does.
                    seen.maxChars = std::max(seen.maxChars, Utf8Chars(s));
                }
                break;
            }
            default:
                break;
        }
    }
}

void KindsFinal(sqlite3_context* ctx) {
    auto* st = static_cast<ScanState*>(sqlite3_aggregate_context(ctx, 0));
    if (st == nullptr) {
        // With no rows the step never ran, so asking for zero bytes returns null instead of
        // allocating, and scanColumns leaves those columns as default Seen.
        sqlite3_result_null(ctx);  // no rows
        return;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since the aggregate context is freed after
    // this call.
    sqlite3_result_blob(ctx, st->seen, st->count * static_cast<int>(sizeof(Seen)),
                        SQLITE_TRANSIENT);
}

Status SqliteConnection::scanColumns(const TableRef& table, const std::vector<Column>& columns,
                                     std::vector<Seen>* out) {
    const std::string what = "reading " + table.text() + " failed";
    ScanPlan plan;
    std::vector<std::size_t> argColumn;  // the column of each argument
    std::string sql = "SELECT ";
    int calls = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const int mode = columns[i].scan;
        if (mode == kScanNone) continue;
        const std::string q = quoteIdentifier(columns[i].field.name);
        // A new call starts every kScanArgsPerCall arguments, its first argument being that
        // offset: with 250 scanned columns the query holds three calls, with offsets 0, 100 and
        // 200.
        if (plan.modes.size() % kScanArgsPerCall == 0) {
            sql += calls++ > 0 ? "),corvane_kinds(" : "corvane_kinds(";
            sql += std::to_string(plan.modes.size());
        }
        sql += mode == kScanKinds ? ",typeof(" + q + ")" : "," + q;
        plan.modes.push_back(mode);
        argColumn.push_back(i);
    }
    out->assign(columns.size(), Seen{});
    if (calls == 0) return Status::Ok();
    sql += ") FROM " + quoteTable(table);

    // The function takes its modes from this plan, so the plan must be set before prepare and
    // step. The inner block finalizes the statement before the modes are cleared.
    scanPlan_ = std::move(plan);
    Status result;
    {
        Stmt stmt;
        result = prepare(sql, &stmt);
        // An aggregate query with no GROUP BY returns one row even for an empty table, so anything
        // else is a failure.
        if (result.ok() && sqlite3_step(stmt.get()) != SQLITE_ROW) result = fail(what);
        for (int c = 0; result.ok() && c < calls; ++c) {
            const auto* seen = static_cast<const Seen*>(sqlite3_column_blob(stmt.get(), c));
            const int n = sqlite3_column_bytes(stmt.get(), c) / static_cast<int>(sizeof(Seen));
            for (int k = 0; seen != nullptr && k < n; ++k) {
                Seen v;
                // Copied with memcpy because the blob pointer promises no alignment for Seen.
                std::memcpy(&v, seen + k, sizeof v);
                (*out)[argColumn[static_cast<std::size_t>(c * kScanArgsPerCall + k)]] = v;
            }
        }
    }
    scanPlan_.modes.clear();
    if (!result.ok()) return result;

    // A kinds-only column holding integers and reals (a rare mix) would
    // go out as exact decimals; that needs to know whether a real is
    // infinite, which typeof() does not tell.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        Seen& seen = (*out)[i];
        if (columns[i].scan != kScanKinds || columns[i].loose ||
            (seen.flags & 15) != (kSeenInteger | kSeenReal)) {
            continue;
        }
        const std::string q = quoteIdentifier(columns[i].field.name);
        Stmt stmt;
        // SQLite reads 9e999 as infinity, so abs() equal to it finds either sign of infinity, and
        // EXISTS stops at the first match.
        if (Status s = prepare("SELECT EXISTS (SELECT 1 FROM " + quoteTable(table) +
                                   " WHERE typeof(" + q + ") = 'real' AND abs(" + q + ") = 9e999)",
                               &stmt);
            !s.ok()) {
            return s;
        }
        if (sqlite3_step(stmt.get()) != SQLITE_ROW) return fail(what);
        if (sqlite3_column_int(stmt.get(), 0) != 0) seen.flags |= kRealNotFinite;
    }
    return Status::Ok();
}

}  // namespace corvane::db::sqlite_detail
