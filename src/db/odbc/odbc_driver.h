#pragma once

#include <memory>

#include "db/connection.h"

namespace corvane::db {

// Opens a connection through unixODBC.
Result<std::unique_ptr<Connection>> OpenOdbcConnection(const ConnectParams& params);

}  // namespace corvane::db
