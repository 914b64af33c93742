#include "db/session.h"

#include <algorithm>

#include "db/alias_params.h"
#include "util/text.h"

namespace corvane::db {

namespace {

std::vector<Database*>& Registry() {
    static std::vector<Database*> databases;
    return databases;
}

}  // namespace

Database::Database(std::string databaseName) : name_(std::move(databaseName)) {
    Registry().push_back(this);
}

Database::~Database() {
    auto& r = Registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

Database* Database::Find(std::string_view databaseName) {
    for (Database* d : Registry()) {
        if (util::EqualsIgnoringAsciiCase(d->name_, databaseName)) return d;
    }
    return nullptr;
}

void Database::PrepareForRun(std::string alias, const std::string& user,
                             const std::string& password) {
    Close();
    AliasName = std::move(alias);
    Params.clear();
    if (!user.empty()) {
        Params.push_back("USER NAME=" + user);
        Params.push_back("PASSWORD=" + password);
    }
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
    if (std::string user = ParamValue(extraParams, "USER NAME"); !user.empty()) {
        p.user = std::move(user);
        p.password = ParamValue(extraParams, "PASSWORD");
    }
    return p;
}

Status Database::Open() {
    if (connection_) return Status::Ok();
    if (AliasName.empty()) return Status::InvalidArgument(name_ + ": no database alias given");
    ConnectParams params = ConnectParamsFor(AliasName, Params);
    params.createIfMissing = CreateIfMissing;
    auto opened = OpenConnection(params);
    if (!opened.ok()) return opened.status();
    connection_ = std::move(*opened);
    return Status::Ok();
}

void Database::Close() {
    connection_.reset();
}

}  // namespace corvane::db
