#pragma once

#include <memory>

#include "db/connection.h"

namespace corvane::db {

// Opens a connection through the sqlite client library.
Result<std::unique_ptr<Connection>> OpenSqliteConnection(const ConnectParams& params);

}  // namespace corvane::db
