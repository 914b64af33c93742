#include "db/odbc/odbc_driver.h"

namespace corvane::db {

Result<std::unique_ptr<Connection>> OpenOdbcConnection(const ConnectParams& params) {
    return Status::Unsupported(params.alias + ": ODBC connections are not supported yet");
}

}  // namespace corvane::db
