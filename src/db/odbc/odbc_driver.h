#pragma once

#include <memory>

#include "db/connection.h"

namespace corvane::db {

// Opens a connection through unixODBC. A data source alias
// (ConnectParams::odbcDataSource) connects by its name, with UID/PWD when a
// user is given; an alias with DRIVER=MSSQL connects through FreeTDS's ODBC
// driver to its SERVER NAME, PORT and DATABASE NAME. The login waits at most
// connectTimeoutSeconds. A failure is an error naming the alias with the
// driver's diagnostics, never the password.
Result<std::unique_ptr<Connection>> OpenOdbcConnection(const ConnectParams& params);

}  // namespace corvane::db
