#pragma once

#include <memory>

#include "db/connection.h"

namespace corvane::db {

// Opens a connection through the mysql client library.
Result<std::unique_ptr<Connection>> OpenMySqlConnection(const ConnectParams& params);

}  // namespace corvane::db
