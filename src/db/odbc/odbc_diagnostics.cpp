/*
 * Reads the diagnostic records an ODBC call left on a handle into DiagRecord values holding the
 * SQLSTATE, a one-line message and, for statements, a row number. It then joins such a vector into
 * one message text, or tests it for SQLSTATE classes. ReadDiagnostics must run right after the
 * failing call, before another call on the handle replaces its records. DiagText, ConnectionLost
 * and TransactionLost only read the vector it returns.
 */
#include "db/odbc/odbc_diagnostics.h"

#include <algorithm>

#include "db/driver_support/error_text.h"
#include "db/odbc/odbc_text.h"

namespace corvane::db::odbc_detail {

using driver_support::OneLine;

std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<DiagRecord> records;
    if (handle == SQL_NULL_HANDLE) return records;
    // Record numbers start at 1; the loop ends at the first number the call does not succeed for,
    // which includes the SQL_NO_DATA past the last record.
    for (SQLSMALLINT i = 1; i <= 50; ++i) {
        std::u16string state(6, u'\0');
        std::u16string message(1024, u'\0');
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(type, handle, i, W(state), &native, W(message),
                                      static_cast<SQLSMALLINT>(message.size()), &length);
        // A message longer than the buffer comes back cut, with its full length in length; the
        // record is read again into length + 1 units so the terminator fits.
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
            message.assign(static_cast<std::size_t>(length) + 1, u'\0');
            rc = SQLGetDiagRecW(type, handle, i, W(state), &native, W(message),
                                static_cast<SQLSMALLINT>(message.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        message.resize(std::min<std::size_t>(std::max<SQLSMALLINT>(length, 0), message.size()));
        // The state buffer holds five characters and a terminator; cutting at the first NUL keeps
        // a short or missing state free of padding.
        state.resize(std::min<std::size_t>(state.find(u'\0'), 5));
        DiagRecord record;
        record.state = Utf8(state);
        record.message = OneLine(Utf8(message));
        if (type == SQL_HANDLE_STMT) {
            SQLLEN row = SQL_NO_ROW_NUMBER;
            if (SQL_SUCCEEDED(
                    SQLGetDiagFieldW(type, handle, i, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr))) {
                record.row = row;
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::string DiagText(const std::vector<DiagRecord>& records) {
    std::string text;
    std::vector<std::string> seen;
    for (const DiagRecord& r : records) {
        std::string one = r.message;
        while (!one.empty() && (one.back() == ';' || one.back() == ' ')) one.pop_back();
        if (!r.state.empty()) one += " (SQLSTATE " + r.state + ")";
        if (std::find(seen.begin(), seen.end(), one) != seen.end()) continue;
        seen.push_back(one);
        if (!text.empty()) text += "; ";
        text += one;
    }
    return text.empty() ? "the driver gave no reason" : text;
}

namespace {

bool StateClass(const std::vector<DiagRecord>& records, std::string_view cls) {
    return std::any_of(records.begin(), records.end(),
                       [&](const DiagRecord& r) { return r.state.starts_with(cls); });
}

}  // namespace

bool ConnectionLost(const std::vector<DiagRecord>& records) {
    return StateClass(records, "08");
}
bool TransactionLost(const std::vector<DiagRecord>& records) {
    return StateClass(records, "25") || StateClass(records, "40");
}

}  // namespace corvane::db::odbc_detail
