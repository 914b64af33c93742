#pragma once

// Database aliases and their parameters.
//
// An alias names a database through a driver and that driver's parameters.
// Aliases come from up to three scopes, chosen by a configuration mode:
// - persistent: the alias file "aliases.ini" in the data folder, one section
//   per alias with DRIVER= and the engine's parameters (SERVER NAME, DATABASE
//   NAME, USER NAME, PORT, PATH, ...). The user edits it by hand, so it is
//   read afresh on every call;
// - session: aliases added by this process (addSessionAlias);
// - virtual: the user and system data sources of unixODBC. An alias's driver
//   is the data source's driver name (as odbcinst.ini names it) and its
//   parameters are the lines of its section in odbc.ini: the user file
//   ($ODBCINI, else ~/.odbc.ini of the account) or the system file
//   ($ODBCSYSINI/odbc.ini, else /etc/odbc.ini), read afresh on every call.
// A session alias hides an alias of the file of the same name, and both hide
// a data source. Nothing in this unit logs; alias parameters may hold a
// PASSWORD.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::db {

enum ConfigScope : unsigned { cfmVirtual = 1, cfmPersistent = 2, cfmSession = 4 };
using ConfigMode = unsigned;  // a set of ConfigScope bits

// The process-wide alias configuration. All members may be called from any
// thread; each call is atomic on its own.
class AliasSession {
public:
    AliasSession() = default;
    AliasSession(const AliasSession&) = delete;
    AliasSession& operator=(const AliasSession&) = delete;

    // The instance the program uses; its alias file is DataFolder() +
    // "aliases.ini" until setAliasFile() points elsewhere.
    static AliasSession& Default();

    // An empty path goes back to the data folder's alias file.
    void setAliasFile(std::string path);
    // The alias file in use; empty when the data folder cannot be made.
    std::string aliasFile() const;

    // All three scopes until set otherwise.
    ConfigMode configMode() const;
    void setConfigMode(ConfigMode mode);

    // Adds an alias to the session scope, replacing a session alias of the
    // same name (names compare ignoring ASCII case). paramLines are
    // NAME=value lines.
    void addSessionAlias(std::string name, std::string driver, std::vector<std::string> paramLines);

    // Names of all aliases in the scopes of configMode(), sorted ignoring
    // ASCII case, each once. Where two scopes know one name, the spelling of
    // the scope that wins is kept.
    std::vector<std::string> aliasNames() const;
    // The alias's DRIVER value under configMode() (a data source's driver
    // name); "" when the alias is unknown.
    std::string driverName(std::string_view alias) const;
    // The alias's parameters under configMode() as NAME=value lines in file
    // order, DRIVER left out; {} when the alias is unknown.
    std::vector<std::string> params(std::string_view alias) const;
    // True when, under configMode(), the alias is an ODBC data source that no
    // session alias or alias of the file hides.
    bool isDataSource(std::string_view alias) const;

private:
    friend class TAliasEditor;

    struct SessionAlias {
        std::string name;
        std::string driver;
        std::vector<std::string> params;
    };
    // The *Locked members expect mutex_ to be held.
    const SessionAlias* findSessionAliasLocked(std::string_view name) const;
    // Whether the alias file in use has a section of that name (persistent
    // scope on).
    bool inAliasFileLocked(std::string_view name) const;
    std::string aliasFileLocked() const;
    std::vector<std::string> paramsLocked(std::string_view alias) const;
    // Sets the mode to mode, reads the alias's parameters and restores the
    // mode, all under one lock.
    std::vector<std::string> paramsUnderMode(corvane::db::ConfigMode mode, std::string_view alias);

    mutable std::mutex mutex_;
    std::string aliasFile_;
    ConfigMode mode_ = cfmVirtual | cfmPersistent | cfmSession;
    std::vector<SessionAlias> sessionAliases_;
};

// Reads an alias's parameters from AliasSession::Default().
class TAliasEditor {
public:
    // The scopes consulted while GetAliasParams reads.
    corvane::db::ConfigMode ConfigMode = cfmPersistent;

    // Replaces the content of list with the alias's NAME=value lines (DRIVER
    // left out); an unknown alias leaves list empty, so no line from an
    // earlier call can be mistaken for this alias's. An empty aliasName
    // returns at once and leaves list untouched. The session's configuration
    // mode is set to ConfigMode for the read and restored afterwards, also
    // when the read fails; the session is locked meanwhile, so other threads
    // never see the borrowed mode. Never throws. Any thread.
    void GetAliasParams(std::string_view aliasName, std::vector<std::string>& list);
};

// The process-wide editor, created with cfmPersistent on first use.
TAliasEditor& AliasEditor();

// The user's ODBC data source file, read by the driver manager and by
// ServerNameOf: $ODBCINI, else ~/.odbc.ini of the account.
std::string UserOdbcIniPath();

// The system's ODBC data source file, found as the driver manager finds it:
// $ODBCSYSINI/odbc.ini, else /etc/odbc.ini.
std::string SystemOdbcIniPath();

// An ODBC data source as the driver manager lists it, with the file that
// defines it.
struct OdbcDataSource {
    std::string name;
    std::string driver;  // as odbcinst.ini names it
    std::string file;    // UserOdbcIniPath() or SystemOdbcIniPath()
    bool user = false;   // from the user's file, else from the system's
};

// Every data source of the user's and the system's file, user ones first; a
// name in both files is listed once, as the user's (the driver manager
// resolves it so). None when the driver manager is missing or neither file
// exists. Reads the files afresh on every call.
std::vector<OdbcDataSource> OdbcDataSources();

// The value of the first NAME=value line whose name equals name ignoring
// ASCII case; "" when there is none.
std::string ParamValue(const std::vector<std::string>& lines, std::string_view name);

// The folder for the session's private files: PrivateDir of section [SYSTEM]
// in dataFolder's Corvane.ini; dataFolder itself when the file, the key or
// its value is missing. The result ends in "/".
std::string SessionPrivateFolder(const std::string& dataFolder);

// Deletes "PDOXUSRS.LCK" and then "PARADOX.LCK" in privateFolder (given with
// or without a trailing "/"). Missing files and failures are ignored; an
// empty privateFolder deletes nothing.
void RemoveStaleLockFiles(const std::string& privateFolder);

}  // namespace corvane::db
