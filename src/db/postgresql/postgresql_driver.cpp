#include "db/postgresql/postgresql_driver.h"

namespace corvane::db {

Result<std::unique_ptr<Connection>> OpenPostgresConnection(const ConnectParams& params) {
    return Status::Unsupported(params.alias + ": driver not built yet");
}

}  // namespace corvane::db
