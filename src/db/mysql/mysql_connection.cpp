#include "db/mysql/mysql_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "db/mysql/mysql_driver.h"

namespace corvane::db {

namespace mysql_detail {

Status MySqlConnection::drainResults(std::string_view what) {
    for (;;) {
        if (MYSQL_RES* res = mysql_use_result(mysql_)) {
            while (mysql_fetch_row(res)) {
            }
            mysql_free_result(res);
        }
        if (mysql_errno(mysql_)) return fail(what);
        const int next = mysql_next_result(mysql_);
        if (next < 0) return Status::Ok();
        if (next > 0) return fail(what);
    }
}

}  // namespace mysql_detail

namespace {

using mysql_detail::LowerAscii;
using mysql_detail::MySqlConnection;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool TurnedOff(const std::string& value) {
    const std::string v = LowerAscii(Trim(value));
    return v == "0" || v == "no" || v == "false" || v == "off";
}

void SetKeepAlive(MYSQL* mysql) {
    // While we wait on the server, a dead server or network is noticed in
    // about two minutes (unacknowledged sends give up after the system's
    // retransmission limit), yet a statement that legitimately runs for
    // hours (a long export, a large load) is never cut: probes need only
    // the peer's TCP stack. The connect itself is bounded by the connect
    // time-out. Ignored for Unix sockets.
    const my_socket fd = mysql_get_socket(mysql);
    if (fd < 0) return;
    int on = 1;
    int idle = 60;
    int interval = 10;
    int count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

Result<std::unique_ptr<Connection>> OpenMySqlConnection(const ConnectParams& params) {
    const std::string host = std::string(Trim(Param(params, "SERVER NAME")));
    const std::string portText = std::string(Trim(Param(params, "PORT")));
    const std::string database = Param(params, "DATABASE NAME");
    unsigned port = 0;
    if (!portText.empty()) {
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
            port > 65535) {
            return Status::InvalidArgument(params.alias + ": the port \"" + portText +
                                           "\" is not a number from 1 to 65535");
        }
    }
    // LOCAL INFILE=0 in the alias keeps the client from offering local
    // files (where a proxy or a policy forbids them); loads then use INSERTs.
    const bool localInfile = !TurnedOff(Param(params, "LOCAL INFILE"));

    MYSQL* mysql = mysql_init(nullptr);
    if (!mysql) return Status::Failed(params.alias + ": out of memory for a MySQL connection");
    const unsigned timeout = static_cast<unsigned>(std::max(1, params.connectTimeoutSeconds));
    const unsigned infile = localInfile ? 1 : 0;
    const my_bool truncation = 1;
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &infile);
    mysql_options(mysql, MYSQL_REPORT_DATA_TRUNCATION, &truncation);

    // A SERVER NAME that is a path names the server's Unix socket.
    const bool socketPath = !host.empty() && host.front() == '/';
    const char* hostArg = socketPath ? "localhost" : (host.empty() ? nullptr : host.c_str());
    const std::string where = (host.empty() ? std::string("localhost") : host) +
                              (port && !socketPath ? ":" + std::to_string(port) : "");
    if (!mysql_real_connect(mysql, hostArg, params.user.c_str(), params.password.c_str(),
                            database.empty() ? nullptr : database.c_str(), port,
                            socketPath ? host.c_str() : nullptr, 0)) {
        Status s =
            DriverError(params, "cannot connect to the MySQL server " + where, mysql_error(mysql));
        mysql_close(mysql);
        return s;
    }
    SetKeepAlive(mysql);
    // UTC for TIMESTAMP values; the server waits up to ten minutes on a
    // slow reader or writer instead of its short defaults.
    constexpr std::string_view kSession =
        "SET time_zone = '+00:00', net_read_timeout = 600, net_write_timeout = 600";
    if (mysql_real_query(mysql, kSession.data(), kSession.size())) {
        Status s = DriverError(params, "cannot set up the session", mysql_error(mysql));
        mysql_close(mysql);
        return s;
    }
    return std::unique_ptr<Connection>(new MySqlConnection(params, mysql));
}

}  // namespace corvane::db
