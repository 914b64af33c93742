/*
 * Answers, for each alias name, which driver and which NAME=value parameter lines apply, by
 * looking in three scopes in a fixed order: session aliases held in memory, sections of the alias
 * file, and ODBC data sources that the unixODBC driver manager lists. Every lookup takes the
 * session mutex for the whole call. Each call reads the alias file and the data sources again. The
 * configuration mode bits decide which scopes are consulted. TAliasEditor borrows a mode for one
 * read through paramsUnderMode. The file also locates the ODBC ini files, reads single parameter
 * values, and finds and clears the session's private folder.
 */
#include "db/alias_params.h"

#include <pwd.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "util/paths.h"
#include "util/profile_file.h"

namespace corvane::db {

namespace {

using util::EqualsIgnoringAsciiCase;

constexpr std::string_view kDriverKey = "DRIVER";

// The part of a NAME=value line before its first "=", or the whole line.
std::string_view NameOf(std::string_view line) {
    // find gives npos when there is no "=", and substr(0, npos) then keeps the whole line.
    return line.substr(0, line.find('='));
}

// Drops every line whose name compares equal to DRIVER ignoring ASCII case, so "driver=x" goes
// too. The driver is returned separately through driverName.
std::vector<std::string> WithoutDriver(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) {
        return EqualsIgnoringAsciiCase(NameOf(line), kDriverKey);
    });
    return lines;
}

// ---------------------------------------------------------------------------
// ODBC data sources.

struct DataSource {
    std::string name;
    std::string driver;
    bool user = false;  // from the user's file, else from the system's
};

// Every data source the driver manager lists, user ones first; a name in
// both files is the user's (as the driver manager resolves it). An
// environment the driver manager cannot make, or no configuration at all,
// gives none.
std::vector<DataSource> ListDataSources() {
    std::vector<DataSource> sources;
    // The driver manager makes a file it is asked to list and cannot find;
    // a missing file has no data sources to ask for.
    const bool user = ::access(UserOdbcIniPath().c_str(), F_OK) == 0;
    const bool system = ::access(SystemOdbcIniPath().c_str(), F_OK) == 0;
    if (!user && !system) return sources;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return sources;
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    // User sources are fetched before system ones, so the duplicate check below keeps the user's
    // entry when a name is in both files.
    for (const SQLUSMALLINT first :
         {SQLUSMALLINT{SQL_FETCH_FIRST_USER}, SQLUSMALLINT{SQL_FETCH_FIRST_SYSTEM}}) {
        if (!(first == SQL_FETCH_FIRST_USER ? user : system)) continue;
        SQLUSMALLINT direction = first;
        // The driver manager never lists more than its files hold; the cap
        // only guards against a driver manager that never says "no data".
        for (int n = 0; n < 100000; ++n) {
            SQLCHAR name[1024];
            SQLCHAR driver[1024];
            SQLSMALLINT nameLength = 0;
            SQLSMALLINT driverLength = 0;
            const SQLRETURN rc = SQLDataSources(env, direction, name, sizeof name, &nameLength,
                                                driver, sizeof driver, &driverLength);
            if (!SQL_SUCCEEDED(rc)) break;
            // Only the first call of each kind uses SQL_FETCH_FIRST_*; every later call asks for
            // the next entry of the same list.
            direction = SQL_FETCH_NEXT;
            // A name cut short would name another data source.
            if (nameLength <= 0 || nameLength >= static_cast<SQLSMALLINT>(sizeof name)) continue;
            DataSource source;
            source.name.assign(reinterpret_cast<const char*>(name),
                               static_cast<std::size_t>(nameLength));
            // driverLength is the full length, even when the name was cut to fit the buffer. The
            // clamp keeps the copy inside the buffer: a reported 1500 gives 1023 bytes.
            source.driver.assign(reinterpret_cast<const char*>(driver),
                                 static_cast<std::size_t>(
                                     std::clamp<SQLSMALLINT>(driverLength, 0, sizeof driver - 1)));
            source.user = first == SQL_FETCH_FIRST_USER;
            // The check compares names ignoring ASCII case, so a system "Sales" after a user
            // "SALES" is skipped.
            const bool known = std::any_of(
                sources.begin(), sources.end(),
                [&](const DataSource& s) { return EqualsIgnoringAsciiCase(s.name, source.name); });
            if (!known) sources.push_back(std::move(source));
        }
    }
    // Also reached when either list stops early, so the environment handle is freed on every path
    // after allocation.
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return sources;
}

// Lists every source, then takes the first match ignoring case. Because user sources come first, a
// user source wins over a system source of the same name.
std::optional<DataSource> FindDataSource(std::string_view name) {
    for (DataSource& source : ListDataSources()) {
        if (EqualsIgnoringAsciiCase(source.name, name)) return std::move(source);
    }
    return std::nullopt;
}

// The NAME=value lines of the data source's section, DRIVER left out; the
// driver manager also takes "#" for a comment.
std::vector<std::string> DataSourceLines(const DataSource& source) {
    // The section is read from the file the source was listed from, as recorded in
    // DataSource::user.
    const std::string file = source.user ? UserOdbcIniPath() : SystemOdbcIniPath();
    std::vector<std::string> lines =
        WithoutDriver(util::ProfileFile::LoadOrEmpty(file).sectionLines(source.name));
    std::erase_if(lines, [](const std::string& line) { return line.starts_with('#'); });
    return lines;
}

}  // namespace

// A function-local static, built once on first use even when several threads call at the same
// time.
AliasSession& AliasSession::Default() {
    static AliasSession session;
    return session;
}

void AliasSession::setAliasFile(std::string path) {
    std::lock_guard lock(mutex_);
    aliasFile_ = std::move(path);
}

std::string AliasSession::aliasFile() const {
    std::lock_guard lock(mutex_);
    return aliasFileLocked();
}

std::string AliasSession::aliasFileLocked() const {
    // An explicit path always wins. Otherwise the data folder and "aliases.ini" are joined as they
    // stand. A failed DataFolder gives "", which the loaders treat as an empty file.
    if (!aliasFile_.empty()) return aliasFile_;
    Result<std::string> folder = util::DataFolder();
    return folder.ok() ? *folder + "aliases.ini" : std::string();
}

ConfigMode AliasSession::configMode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

void AliasSession::setConfigMode(ConfigMode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

void AliasSession::addSessionAlias(std::string name, std::string driver,
                                   std::vector<std::string> paramLines) {
    std::lock_guard lock(mutex_);
    SessionAlias alias{std::move(name), std::move(driver), std::move(paramLines)};
    // A replacement keeps the old slot but takes the new spelling of the name, which aliasNames
    // then reports.
    for (SessionAlias& existing : sessionAliases_) {
        if (EqualsIgnoringAsciiCase(existing.name, alias.name)) {
            existing = std::move(alias);
            return;
        }
    }
    sessionAliases_.push_back(std::move(alias));
}

const AliasSession::SessionAlias* AliasSession::findSessionAliasLocked(
    std::string_view name) const {
    // With the session scope off, callers fall through to the file and then to data sources, as if
    // no session alias existed.
    if (!(mode_ & cfmSession)) return nullptr;
    for (const SessionAlias& alias : sessionAliases_) {
        if (EqualsIgnoringAsciiCase(alias.name, name)) return &alias;
    }
    return nullptr;
}

std::vector<std::string> AliasSession::aliasNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    // Scopes are collected in precedence order and a name already present is skipped. With session
    // "Sales" and file section "SALES", the list keeps "Sales".
    if (mode_ & cfmSession) {
        for (const SessionAlias& alias : sessionAliases_) names.push_back(alias.name);
    }
    if (mode_ & cfmPersistent) {
        const util::ProfileFile file =
            util::ProfileFile::LoadOrEmpty(aliasFileLocked(), util::TrailingComments::kDropped);
        for (std::string& section : file.sections()) {
            const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return EqualsIgnoringAsciiCase(n, section);
            });
            if (!known) names.push_back(std::move(section));
        }
    }
    if (mode_ & cfmVirtual) {
        for (DataSource& source : ListDataSources()) {
            const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return EqualsIgnoringAsciiCase(n, source.name);
            });
            if (!known) names.push_back(std::move(source.name));
        }
    }
    // The sort runs after all scopes are merged, so the scope order only decides which spelling
    // survives.
    std::sort(names.begin(), names.end(), util::LessIgnoringAsciiCase);
    return names;
}

bool AliasSession::inAliasFileLocked(std::string_view name) const {
    return (mode_ & cfmPersistent) &&
           util::ProfileFile::LoadOrEmpty(aliasFileLocked(), util::TrailingComments::kDropped)
               .hasSection(name);
}

std::string AliasSession::driverName(std::string_view alias) const {
    std::lock_guard lock(mutex_);
    if (alias.empty()) return {};
    if (const SessionAlias* session = findSessionAliasLocked(alias)) return session->driver;
    if (mode_ & cfmPersistent) {
        const auto file =
            util::ProfileFile::LoadOrEmpty(aliasFileLocked(), util::TrailingComments::kDropped);
        // A file section without DRIVER returns "" here and does not fall through to a data source
        // of the same name.
        if (file.hasSection(alias)) return file.valueOr(alias, kDriverKey, "");
    }
    if (mode_ & cfmVirtual) {
        if (auto source = FindDataSource(alias)) return source->driver;
    }
    return {};
}

bool AliasSession::isDataSource(std::string_view alias) const {
    std::lock_guard lock(mutex_);
    if (alias.empty() || !(mode_ & cfmVirtual)) return false;
    // Hidden by a session alias or a file section, the name is an ordinary alias even when a data
    // source has it too.
    if (findSessionAliasLocked(alias) || inAliasFileLocked(alias)) return false;
    return FindDataSource(alias).has_value();
}

std::vector<std::string> AliasSession::params(std::string_view alias) const {
    std::lock_guard lock(mutex_);
    return paramsLocked(alias);
}

std::vector<std::string> AliasSession::paramsLocked(std::string_view alias) const {
    if (alias.empty()) return {};
    if (const SessionAlias* session = findSessionAliasLocked(alias)) {
        // Session lines are stored as given, so DRIVER is removed at read time, like the file
        // scope does.
        return WithoutDriver(session->params);
    }
    if (mode_ & cfmPersistent) {
        const auto file =
            util::ProfileFile::LoadOrEmpty(aliasFileLocked(), util::TrailingComments::kDropped);
        if (file.hasSection(alias)) return WithoutDriver(file.sectionLines(alias));
    }
    if (mode_ & cfmVirtual) {
        if (auto source = FindDataSource(alias)) return DataSourceLines(*source);
    }
    return {};
}

std::vector<std::string> AliasSession::paramsUnderMode(corvane::db::ConfigMode mode,
                                                       std::string_view alias) {
    std::lock_guard lock(mutex_);
    // Declared after the lock guard, so it is destroyed first: the mode is restored before the
    // mutex is released, even when paramsLocked throws.
    struct RestoreMode {
        corvane::db::ConfigMode& current;
        corvane::db::ConfigMode saved;
        ~RestoreMode() { current = saved; }
    } restore{mode_, mode_};
    mode_ = mode;
    return paramsLocked(alias);
}

void TAliasEditor::GetAliasParams(std::string_view aliasName, std::vector<std::string>& list) {
    // Returns before the try, so list keeps its old content.
    if (aliasName.empty()) return;
    try {
        list = AliasSession::Default().paramsUnderMode(ConfigMode, aliasName);
    } catch (...) {
        // Only allocation can fail here; the caller's name lookups then find nothing.
        list.clear();
    }
}

TAliasEditor& AliasEditor() {
    static TAliasEditor editor;
    return editor;
}

std::string SystemOdbcIniPath() {
    // An empty ODBCSYSINI counts as unset.
    const char* folder = std::getenv("ODBCSYSINI");
    return std::string(folder != nullptr && folder[0] != '\0' ? folder : "/etc") + "/odbc.ini";
}

std::vector<OdbcDataSource> OdbcDataSources() {
    std::vector<OdbcDataSource> sources;
    // Each entry gets the file chosen by its user flag, as DataSourceLines chooses it.
    for (DataSource& source : ListDataSources()) {
        sources.push_back({std::move(source.name), std::move(source.driver),
                           source.user ? UserOdbcIniPath() : SystemOdbcIniPath(), source.user});
    }
    return sources;
}

// Only the first matching line counts. A line without "=" is skipped. The value is everything
// after the first "=", so "PWD=a=b" gives "a=b".
std::string ParamValue(const std::vector<std::string>& lines, std::string_view name) {
    for (const std::string& line : lines) {
        const auto eq = line.find('=');
        if (eq != std::string::npos &&
            EqualsIgnoringAsciiCase(std::string_view(line).substr(0, eq), name)) {
            return line.substr(eq + 1);
        }
    }
    return {};
}

std::string SessionPrivateFolder(const std::string& dataFolder) {
    const std::string folder = util::WithTrailingSlash(dataFolder);
    // The ini is looked for in the slash-terminated data folder. An unreadable or missing file
    // gives "", and the data folder is used.
    const std::string privateDir =
        util::ProfileFile::LoadOrEmpty(folder + "Corvane.ini").valueOr("SYSTEM", "PrivateDir", "");
    return util::WithTrailingSlash(privateDir.empty() ? folder : privateDir);
}

void RemoveStaleLockFiles(const std::string& privateFolder) {
    if (privateFolder.empty()) return;  // never the current folder by accident
    const std::string folder = util::WithTrailingSlash(privateFolder);
    // unlink's result is not checked, so a missing file or a failed delete leaves the other name
    // still tried.
    for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK"}) {
        ::unlink((folder + name).c_str());
    }
}

// As the driver manager finds it: $ODBCINI, else the account's home folder
// (not $HOME).
std::string UserOdbcIniPath() {
    if (const char* file = std::getenv("ODBCINI"); file != nullptr && file[0] != '\0') {
        return file;
    }
    // getpwuid_r copies the account's strings into this buffer. found stays null when the account
    // is unknown or the buffer is too small, and the path then becomes "/home/.odbc.ini".
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const bool known =
        ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr;
    return std::string(known ? found->pw_dir : "/home") + "/.odbc.ini";
}

}  // namespace corvane::db
