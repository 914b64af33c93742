#include "db/mysql/mysql_driver.h"

namespace corvane::db {

Result<std::unique_ptr<Connection>> OpenMySqlConnection(const ConnectParams& params) {
    return Status::Unsupported(params.alias + ": driver not built yet");
}

}  // namespace corvane::db
