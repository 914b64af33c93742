#include "db/alias_params.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "util/paths.h"
#include "util/profile_file.h"

namespace corvane::db {

namespace {

using util::EqualsIgnoringAsciiCase;

constexpr std::string_view kDriverKey = "DRIVER";

// The part of a NAME=value line before its first "=", or the whole line.
std::string_view NameOf(std::string_view line) {
    return line.substr(0, line.find('='));
}

bool LessIgnoringAsciiCase(std::string_view a, std::string_view b) {
    auto fold = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    const bool less = std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return fold(x) < fold(y); });
    if (less || !EqualsIgnoringAsciiCase(a, b)) return less;
    return a < b;  // a stable order for names that differ in case only
}

std::vector<std::string> WithoutDriver(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) {
        return EqualsIgnoringAsciiCase(NameOf(line), kDriverKey);
    });
    return lines;
}

}  // namespace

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
    if (!(mode_ & cfmSession)) return nullptr;
    for (const SessionAlias& alias : sessionAliases_) {
        if (EqualsIgnoringAsciiCase(alias.name, name)) return &alias;
    }
    return nullptr;
}

std::vector<std::string> AliasSession::aliasNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (mode_ & cfmSession) {
        for (const SessionAlias& alias : sessionAliases_) names.push_back(alias.name);
    }
    if (mode_ & cfmPersistent) {
        const util::ProfileFile file = util::ProfileFile::LoadOrEmpty(aliasFileLocked());
        for (std::string& section : file.sections()) {
            const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return EqualsIgnoringAsciiCase(n, section);
            });
            if (!known) names.push_back(std::move(section));
        }
    }
    // cfmVirtual: ODBC data sources are not joined yet and add nothing.
    std::sort(names.begin(), names.end(), LessIgnoringAsciiCase);
    return names;
}

std::string AliasSession::driverName(std::string_view alias) const {
    std::lock_guard lock(mutex_);
    if (alias.empty()) return {};
    if (const SessionAlias* session = findSessionAliasLocked(alias)) return session->driver;
    if (mode_ & cfmPersistent) {
        return util::ProfileFile::LoadOrEmpty(aliasFileLocked()).valueOr(alias, kDriverKey, "");
    }
    return {};
}

std::vector<std::string> AliasSession::params(std::string_view alias) const {
    std::lock_guard lock(mutex_);
    return paramsLocked(alias);
}

std::vector<std::string> AliasSession::paramsLocked(std::string_view alias) const {
    if (alias.empty()) return {};
    if (const SessionAlias* session = findSessionAliasLocked(alias)) {
        return WithoutDriver(session->params);
    }
    if (mode_ & cfmPersistent) {
        return WithoutDriver(util::ProfileFile::LoadOrEmpty(aliasFileLocked()).sectionLines(alias));
    }
    return {};
}

std::vector<std::string> AliasSession::paramsUnderMode(corvane::db::ConfigMode mode,
                                                       std::string_view alias) {
    std::lock_guard lock(mutex_);
    struct RestoreMode {
        corvane::db::ConfigMode& current;
        corvane::db::ConfigMode saved;
        ~RestoreMode() { current = saved; }
    } restore{mode_, mode_};
    mode_ = mode;
    return paramsLocked(alias);
}

void TAliasEditor::GetAliasParams(std::string_view aliasName, std::vector<std::string>& list) {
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
    const std::string folder = util::WithTrailingBackslash(dataFolder);
    const std::string privateDir =
        util::ProfileFile::LoadOrEmpty(folder + "Corvane.ini").valueOr("SYSTEM", "PrivateDir", "");
    return util::WithTrailingBackslash(privateDir.empty() ? folder : privateDir);
}

void RemoveStaleLockFiles(const std::string& privateFolder) {
    if (privateFolder.empty()) return;  // never the current folder by accident
    const std::string folder = util::WithTrailingBackslash(privateFolder);
    for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK"}) {
        ::unlink((folder + name).c_str());
    }
}

}  // namespace corvane::db
