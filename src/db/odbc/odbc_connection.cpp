#include "db/odbc/odbc_connection.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "db/engine_kind.h"
#include "db/odbc/odbc_driver.h"

namespace corvane::db {

namespace odbc_detail {

namespace {

// A parameter value kept until the statement has run.
struct ParamSlot {
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    SQLULEN size = 1;
    SQLSMALLINT digits = 0;
    alignas(8) char fixed[sizeof(SQL_TIMESTAMP_STRUCT)] = {};
    std::string var;
    SQLLEN indicator = 0;
    bool isVar = false;
};

}  // namespace

Status OdbcConnection::init() {
    // Names and quote characters are ASCII: the narrow call, whose length
    // the driver sets. Through the wide one the driver manager looks for the
    // end of the text itself, and some drivers (MDBTools) leave it unterminated.
    auto infoText = [&](SQLUSMALLINT info) {
        char buf[256] = {};
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetInfo(dbc_, info, buf, sizeof buf - 1, &length)))
            return std::string();
        const auto n = std::min<std::size_t>(std::max<SQLSMALLINT>(length, 0), sizeof buf - 1);
        return std::string(buf, ::strnlen(buf, n));
    };
    dbms_ = infoText(SQL_DBMS_NAME);
    // A quote of "[" would need "]" to close; a blank means none. Both take
    // the standard's double quote, as does a quote of more than one character.
    if (const std::string q = infoText(SQL_IDENTIFIER_QUOTE_CHAR);
        q.size() == 1 && q != " " && q != "[") {
        useQuote(q[0]);
    }
    AppendUtf16(infoText(SQL_SEARCH_PATTERN_ESCAPE), escape_);
    if (escape_.size() != 1) escape_.clear();
    if (!SQL_SUCCEEDED(SQLGetInfoW(dbc_, SQL_GETDATA_EXTENSIONS, &getData_, 0, nullptr))) {
        getData_ = 0;
    }
    // Arrays of parameters only where the driver says what became of each row.
    SQLUINTEGER rowCounts = 0;
    paramArrays_ =
        SQL_SUCCEEDED(SQLGetInfoW(dbc_, SQL_PARAM_ARRAY_ROW_COUNTS, &rowCounts, 0, nullptr)) &&
        (rowCounts == SQL_PARC_BATCH || rowCounts == SQL_PARC_NO_BATCH);
    if (isPostgres()) {
        // Wall-clock timestamps read back as written, whatever the server's zone.
        if (Status s = execute("SET TimeZone = 'UTC'"); !s.ok()) return s;
    }
    return Status::Ok();
}

Result<StmtPtr> OdbcConnection::prepareBound(std::string_view sql,
                                             std::span<const dataset::Value> params,
                                             std::string_view what) {
    auto text = wide(sql, what);
    if (!text.ok()) return text.status();
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    SQLHSTMT h = st->get();
    if (params.empty()) {
        const SQLRETURN rc = SQLExecDirectW(h, W(*text), SQL_NTS);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail(SQL_HANDLE_STMT, h, what);
        return st;
    }
    if (!SQL_SUCCEEDED(SQLPrepareW(h, W(*text), SQL_NTS))) return fail(SQL_HANDLE_STMT, h, what);
    SQLSMALLINT count = 0;
    if (SQL_SUCCEEDED(SQLNumParams(h, &count)) &&
        static_cast<std::size_t>(count) != params.size()) {
        return Status::InvalidArgument(params_.alias + ": the statement has " +
                                       std::to_string(count) + " placeholders but " +
                                       std::to_string(params.size()) + " values were given");
    }
    std::vector<ParamSlot> slots(params.size());
    for (std::size_t k = 0; k < params.size(); ++k) {
        const dataset::Value& v = params[k];
        ParamSlot& p = slots[k];
        // Only the driver knows whether a string goes to text or to bytes, and
        // the type of a NULL.
        SQLSMALLINT described = 0;
        bool knows = false;
        if (v.isNull() || v.asString()) {
            SQLULEN describedSize = 0;
            SQLSMALLINT describedDigits = 0, nullable = 0;
            knows = SQL_SUCCEEDED(SQLDescribeParam(h, static_cast<SQLUSMALLINT>(k + 1), &described,
                                                   &describedSize, &describedDigits, &nullable));
        }
        if (v.isNull()) {
            p.sqlType = knows && described != 0 ? described : SQL_VARCHAR;
            p.indicator = SQL_NULL_DATA;
        } else if (auto x = v.asBool()) {
            p.cType = SQL_C_BIT, p.sqlType = SQL_BIT;
            p.fixed[0] = *x ? 1 : 0;
        } else if (auto x = v.asInt()) {
            p.cType = SQL_C_SBIGINT, p.sqlType = SQL_BIGINT, p.size = 19;
            std::memcpy(p.fixed, x, sizeof *x);
        } else if (auto x = v.asDouble()) {
            p.cType = SQL_C_DOUBLE, p.sqlType = SQL_DOUBLE, p.size = 15;
            std::memcpy(p.fixed, x, sizeof *x);
        } else if (auto x = v.asDecimal()) {
            p.cType = SQL_C_CHAR, p.sqlType = SQL_DECIMAL, p.isVar = true;
            p.var = x->text;
            const std::size_t dot = x->text.find('.');
            p.digits =
                static_cast<SQLSMALLINT>(dot == std::string::npos ? 0 : x->text.size() - dot - 1);
            p.size = std::max<SQLULEN>(std::count_if(x->text.begin(), x->text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; }),
                                       1);
        } else if (auto x = v.asDate()) {
            p.cType = SQL_C_TYPE_DATE, p.sqlType = SQL_TYPE_DATE, p.size = 10;
            int y;
            unsigned m, d;
            x->toYmd(&y, &m, &d);
            const SQL_DATE_STRUCT date{static_cast<SQLSMALLINT>(y), static_cast<SQLUSMALLINT>(m),
                                       static_cast<SQLUSMALLINT>(d)};
            std::memcpy(p.fixed, &date, sizeof date);
        } else if (auto x = v.asTime()) {
            p.cType = SQL_C_CHAR, p.sqlType = SQL_TYPE_TIME, p.isVar = true;
            p.var = x->toString();
            p.size = 15, p.digits = 6;
        } else if (auto x = v.asDateTime()) {
            // As text: some drivers cut the fraction of the C struct to milliseconds.
            p.cType = SQL_C_CHAR, p.sqlType = SQL_TYPE_TIMESTAMP, p.isVar = true;
            p.var = x->toString();
            p.size = 26, p.digits = 6;
        } else if (auto x = v.asString()) {
            std::u16string w;
            const bool text = !(knows && IsBinaryType(described)) &&
                              x->find('\0') == std::string::npos && AppendUtf16(*x, w);
            p.isVar = true;
            if (text) {
                p.cType = SQL_C_WCHAR;
                p.sqlType = w.size() > kMaxBoundChars ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
                p.var.assign(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(char16_t));
                p.size = std::max<SQLULEN>(w.size(), 1);
            } else {
                p.cType = SQL_C_BINARY;
                p.sqlType = x->size() > kMaxBoundChars ? SQL_LONGVARBINARY : SQL_VARBINARY;
                p.var = *x;
                p.size = std::max<SQLULEN>(x->size(), 1);
            }
        } else if (auto x = v.asBytes()) {
            p.cType = SQL_C_BINARY, p.isVar = true;
            p.sqlType = x->data.size() > kMaxBoundChars ? SQL_LONGVARBINARY : SQL_VARBINARY;
            p.var = x->data;
            p.size = std::max<SQLULEN>(x->data.size(), 1);
        }
        if (p.isVar) p.indicator = static_cast<SQLLEN>(p.var.size());
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
        ParamSlot& p = slots[k];
        SQLPOINTER data =
            p.isVar ? static_cast<SQLPOINTER>(p.var.data()) : static_cast<SQLPOINTER>(p.fixed);
        const SQLLEN length = p.isVar ? static_cast<SQLLEN>(p.var.size()) : 0;
        if (!SQL_SUCCEEDED(SQLBindParameter(h, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT,
                                            p.cType, p.sqlType, p.size, p.digits, data, length,
                                            &p.indicator))) {
            return fail(SQL_HANDLE_STMT, h, what);
        }
    }
    const SQLRETURN rc = SQLExecute(h);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail(SQL_HANDLE_STMT, h, what);
    // The parameters are read by SQLExecute; nothing later looks at them.
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return st;
}

}  // namespace odbc_detail

namespace {

using odbc_detail::AppendUtf16;
using odbc_detail::ConnectValue;
using odbc_detail::DiagText;
using odbc_detail::OdbcConnection;
using odbc_detail::ReadDiagnostics;
using odbc_detail::W;

std::string ConnectionString(const ConnectParams& params, bool dataSource) {
    std::string s;
    if (dataSource) {
        s = "DSN=" + ConnectValue(params.alias) + ";";
        if (EngineKindOfDriver(params.driver) == EngineKind::kPostgreSql) {
            // psqlodbc keeps a whole result in memory unless it reads through a
            // cursor, a thousand rows at a time.
            s += "UseDeclareFetch=1;Fetch=1000;";
        }
    } else {
        s = "DRIVER={FreeTDS};SERVER=" + ConnectValue(Param(params, "SERVER NAME")) + ";";
        if (const std::string port = Param(params, "PORT"); !port.empty()) {
            s += "PORT=" + ConnectValue(port) + ";";
        }
        if (const std::string db = Param(params, "DATABASE NAME"); !db.empty()) {
            s += "DATABASE=" + ConnectValue(db) + ";";
        }
    }
    if (!params.user.empty()) {
        s += "UID=" + ConnectValue(params.user) + ";PWD=" + ConnectValue(params.password) + ";";
    }
    return s;
}

}  // namespace

Result<std::unique_ptr<Connection>> OpenOdbcConnection(const ConnectParams& params) {
    const bool dataSource = params.odbcDataSource;
    const std::string where =
        dataSource ? "cannot connect to data source \"" + params.alias + "\""
                   : "cannot connect to server \"" + Param(params, "SERVER NAME") + "\"";
    if (!dataSource && Param(params, "SERVER NAME").empty()) {
        return DriverError(params, where, "the alias names no SERVER NAME");
    }
    std::u16string connect;
    if (!AppendUtf16(ConnectionString(params, dataSource), connect)) {
        return DriverError(params, where, "the connection parameters are not valid UTF-8 text");
    }
    // The driver manager and the drivers load unixODBC's installer library
    // and unload it after each connection, and with it the list that caches
    // odbc.ini values, which it never frees: a leak at every connection in
    // leak checkers. Kept loaded once, the list stays reachable.
    static void* const installer = ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
    (void)installer;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        return DriverError(params, where, "the ODBC driver manager cannot start");
    }
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        Status s = DriverError(params, where, DiagText(ReadDiagnostics(SQL_HANDLE_ENV, env)));
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        return s;
    }
    const auto timeout = static_cast<SQLULEN>(std::max(params.connectTimeoutSeconds, 1));
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout),
                       SQL_IS_UINTEGER);
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(connect), SQL_NTS, nullptr, 0, nullptr,
                                           SQL_DRIVER_NOPROMPT);
    // The connection string holds the password: it goes now.
    std::fill(connect.begin(), connect.end(), u'\0');
    if (!SQL_SUCCEEDED(rc)) {
        std::string text = DiagText(ReadDiagnostics(SQL_HANDLE_DBC, dbc));
        text = ScrubSecret(std::move(text), ConnectValue(params.password));
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        return DriverError(params, where, std::move(text));
    }
    auto connection = std::make_unique<OdbcConnection>(params, env, dbc);
    if (Status s = connection->init(); !s.ok()) return s;
    return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace corvane::db
