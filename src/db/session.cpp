/*
 * Fills and opens a run's connection: PrepareForRun sets the alias, the engine kind and the
 * credentials, ConnectParamsFor turns the alias into driver parameters, and Open or OpenAnother
 * connects with them. PrepareForRun must come first, because Open keeps any connection that is
 * already open and OpenAnother refuses an empty alias.
 */
#include "db/session.h"

#include "db/alias_params.h"
#include "util/text.h"

namespace corvane::db {

void Session::PrepareForRun(std::string alias, const std::string& user,
                            const std::string& password) {
    // Closed first, because Open returns early while a connection exists and would otherwise go on
    // using the previous alias's connection.
    Close();
    alias_ = std::move(alias);
    kind_ = DetectEngineKind(alias_);
    user_ = user;
    // With no user the password is dropped too, so OpenAnother passes no credentials and the
    // alias's own USER NAME and PASSWORD stay in force.
    password_ = user.empty() ? std::string() : password;
}

ConnectParams ConnectParamsFor(const std::string& alias,
                               const std::vector<std::string>& extraParams) {
    ConnectParams p;
    p.alias = alias;
    AliasSession& session = AliasSession::Default();
    p.driver = session.driverName(alias);
    p.odbcDataSource = session.isDataSource(alias);
    if (p.odbcDataSource) {
        // The driver reads the data source's own lines; they are kept here for
        // the password they may hold, which errors then scrub.
        p.params = session.params(alias);
    } else {
        AliasEditor().GetAliasParams(alias, p.params);
    }
    // The alias file may name a user; the run's credentials take precedence.
    p.user = ParamValue(p.params, "USER NAME");
    p.password = ParamValue(p.params, "PASSWORD");
    // The run's user replaces both values, even when its password is empty; an empty run user
    // leaves the alias's pair untouched.
    if (std::string user = ParamValue(extraParams, "USER NAME"); !user.empty()) {
        p.user = std::move(user);
        p.password = ParamValue(extraParams, "PASSWORD");
    }
    return p;
}

Status Session::Open() {
    // A second call keeps the open connection.
    if (connection_) return Status::Ok();
    auto opened = OpenAnother();
    if (!opened.ok()) return opened.status();
    connection_ = std::move(*opened);
    return Status::Ok();
}

// Leaves connection_ alone: the caller owns what it returns.
Result<std::unique_ptr<Connection>> Session::OpenAnother() const {
    if (alias_.empty()) return Status::InvalidArgument(owner_ + ": no database alias given");
    std::vector<std::string> credentials;
    if (!user_.empty()) credentials = {"USER NAME=" + user_, "PASSWORD=" + password_};
    ConnectParams params = ConnectParamsFor(alias_, credentials);
    params.createIfMissing = CreateIfMissing;
    return OpenConnection(params);
}

void Session::Close() {
    connection_.reset();
}

}  // namespace corvane::db
