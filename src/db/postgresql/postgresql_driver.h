#pragma once

#include <memory>

#include "db/connection.h"

namespace corvane::db {

// Opens a connection through the postgresql client library.
Result<std::unique_ptr<Connection>> OpenPostgresConnection(const ConnectParams& params);

}  // namespace corvane::db
