#pragma once

// The diagnostic records of an ODBC handle and what they say: a message for
// a Status, and whether the connection or the transaction is gone. Call on
// the thread that uses the handle, right after the call that failed.

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::db::odbc_detail {

struct DiagRecord {
    std::string state;
    std::string message;
    SQLLEN row = SQL_NO_ROW_NUMBER;
};

// The records of handle (of ODBC handle type type), at most fifty, each
// message on one line.
std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT type, SQLHANDLE handle);

// "message (SQLSTATE s); ..." with repeated records said once.
std::string DiagText(const std::vector<DiagRecord>& records);

// The connection is gone, or the open transaction is: later statements of a
// load cannot be taken for accepted.
bool ConnectionLost(const std::vector<DiagRecord>& records);
bool TransactionLost(const std::vector<DiagRecord>& records);

}  // namespace corvane::db::odbc_detail
