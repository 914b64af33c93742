/*
 * Reads, validates and rewrites an INI-style alias file, where each section is one alias and the
 * keys below hold its driver and connection details. Each public edit checks its input first, then
 * goes through EditAliasFile, which takes the lock, rereads the file, runs the edit on the parsed
 * ProfileFile and saves it with mode 0600. Section lookups ignore ASCII letter case through
 * SectionNamed, and later edits use the spelling the file holds. ReadAliasFile and the edits turn
 * a section into AliasFields through FieldsOf, and ListAliasTables opens a Session on an alias to
 * list its tables.
 */
#include "db/alias_file.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "db/session.h"
#include "util/file_lock.h"
#include "util/profile_file.h"
#include "util/text.h"

namespace corvane::db {

namespace {

using util::EqualsIgnoringAsciiCase;
using util::ProfileFile;
using util::TrailingComments;

// The key spellings read by FieldsOf and written by the edits; readers and writers share these
// constants, so a key renamed here changes both.
constexpr std::string_view kDriverKey = "DRIVER";
constexpr std::string_view kServerKey = "SERVER NAME";
constexpr std::string_view kPortKey = "PORT";
constexpr std::string_view kDatabaseKey = "DATABASE NAME";
constexpr std::string_view kPathKey = "PATH";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Bytes are cast to unsigned char so bytes of 0x80 and above, as in UTF-8 text, are not flagged. A
// tab (0x09) counts as a control character, so values cannot hold tabs.
bool HasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Wraps user text in quotes for error messages, so leading or trailing blanks show.
std::string Quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// Matching ignores ASCII case, so "sqlite" passes and is upper-cased when written.
bool KnownDriver(std::string_view driver) {
    return std::any_of(kAliasFileDrivers.begin(), kAliasFileDrivers.end(),
                       [&](std::string_view d) { return EqualsIgnoringAsciiCase(d, driver); });
}

// The checks every value given to the file passes, whatever the driver.
Status CheckValue(std::string_view key, std::string_view value) {
    if (HasControlCharacter(value)) {
        return Status::InvalidArgument(std::string(key) +
                                       " cannot hold a line break or a control "
                                       "character");
    }
    // An empty port means the key is absent or removed, so only non-empty ports are parsed.
    if (key == kPortKey && !value.empty()) {
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        // from_chars must consume the whole text: "5432" passes, "80x" fails the end check, "+80"
        // fails because from_chars takes no sign, and "0" or "70000" fail the range check.
        if (ec != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) {
            return Status::InvalidArgument("the port " + Quoted(value) +
                                           " is not a number from 1 to 65535");
        }
    }
    // A relative path would name another file from every working folder.
    if (key == kPathKey && !value.empty() && value.front() != '/') {
        return Status::InvalidArgument("the path " + Quoted(value) + " is not an absolute path");
    }
    return Status::Ok();
}

// The checks of an alias as it will stand in the file.
Status CheckWhole(const AliasFields& a) {
    // Runs on the merged alias, so a change that clears PATH of a SQLITE alias is refused even
    // though the value alone passed CheckValue.
    if (EqualsIgnoringAsciiCase(a.driver, "SQLITE") && a.path.empty()) {
        return Status::InvalidArgument("a SQLITE alias needs the PATH of its database file");
    }
    if (EqualsIgnoringAsciiCase(a.driver, "MSSQL") && a.server.empty()) {
        return Status::InvalidArgument("an MSSQL alias needs a SERVER NAME");
    }
    return Status::Ok();
}

Status CheckDriver(std::string_view driver) {
    if (KnownDriver(driver)) return Status::Ok();
    return Status::InvalidArgument("unknown driver " + Quoted(driver) +
                                   "; the alias file takes SQLITE, POSTGRESQL, MYSQL or MSSQL");
}

// The alias file as the readers parse it (trailing comments dropped); an
// empty one when the file does not exist.
Result<ProfileFile> LoadAliasFile(const std::string& file) {
    // Only kNotFound becomes an empty file, which lets the first AddAlias create it. Any other
    // load error is returned, so a file that exists but cannot be read is never saved over.
    auto loaded = ProfileFile::Load(file, util::FileOps::System(), TrailingComments::kDropped);
    if (loaded.ok()) return loaded;
    if (loaded.status().code() == StatusCode::kNotFound) {
        return ProfileFile::Parse("", TrailingComments::kDropped);
    }
    return loaded.status();
}

// The name of the file's section that `name` finds (spelled as in the file).
std::optional<std::string> SectionNamed(const ProfileFile& file, std::string_view name) {
    // Returns the first case-insensitive match in section order, spelled as the file has it, so
    // later calls address the section by its real name.
    for (std::string& section : file.sections()) {
        if (EqualsIgnoringAsciiCase(section, name)) return std::move(section);
    }
    return std::nullopt;
}

AliasFields FieldsOf(const ProfileFile& file, const std::string& section) {
    // Keys missing from the section read as "", matching the AliasFields rule that empty means
    // absent.
    return AliasFields{section,
                       file.valueOr(section, kDriverKey, ""),
                       file.valueOr(section, kServerKey, ""),
                       file.valueOr(section, kPortKey, ""),
                       file.valueOr(section, kDatabaseKey, ""),
                       file.valueOr(section, kPathKey, "")};
}

// Runs edit on the file under its lock and saves the result when edit
// returns Ok. Two editors at once take turns; one that waits two seconds
// in vain gives up with the lock's error.
template <class Edit>
Status EditAliasFile(const std::string& file, Edit&& edit) {
    if (file.empty()) return Status::InvalidArgument("no alias file (the data folder is missing)");
    // The lock is held from the reread through the save, so an edit always works on the latest
    // file and a concurrent writer cannot slip in between. A kFailed lock is retried every 10 ms.
    // The loop gives up once tries reaches 200, which is about two seconds. Other lock errors
    // return at once.
    for (int tries = 0;; ++tries) {
        auto lock = util::FileLock::Take(file + ".lock", util::FileLock::Mode::kExclusive, nullptr,
                                         /*removeWhenLast=*/true);
        if (!lock.ok()) {
            if (lock.status().code() != StatusCode::kFailed || tries >= 200) return lock.status();
            ::usleep(10'000);
            continue;
        }
        auto loaded = LoadAliasFile(file);
        if (!loaded.ok()) return loaded.status();
        // When the edit fails, nothing is saved and the file stays as it was.
        if (Status s = edit(*loaded); !s.ok()) return s;
        return loaded->save(file, 0600);
    }
}

Status NoAlias(const std::string& file, std::string_view name) {
    return Status::NotFound("no alias named " + Quoted(name) + " in " + file);
}

}  // namespace

Result<std::vector<AliasFields>> ReadAliasFile(const std::string& file) {
    auto loaded = LoadAliasFile(file);
    if (!loaded.ok()) return loaded.status();
    std::vector<AliasFields> aliases;
    // One AliasFields per section, in the order sections() gives.
    for (const std::string& section : loaded->sections()) {
        aliases.push_back(FieldsOf(*loaded, section));
    }
    return aliases;
}

Status CheckAliasName(std::string_view name) {
    if (name.empty()) return Status::InvalidArgument("an alias needs a name");
    if (name.find(']') != name.npos) {
        return Status::InvalidArgument("an alias name cannot hold \"]\": " + std::string(name));
    }
    if (HasControlCharacter(name)) {
        return Status::InvalidArgument(
            "an alias name cannot hold a line break or a control character");
    }
    // Both ends are checked, so a name of one blank is refused too.
    if (IsBlank(name.front()) || IsBlank(name.back())) {
        return Status::InvalidArgument("an alias name cannot start or end with a blank: " +
                                       Quoted(name));
    }
    return Status::Ok();
}

Status AddAlias(const std::string& file, const AliasFields& alias) {
    if (Status s = CheckAliasName(alias.name); !s.ok()) return s;
    if (Status s = CheckDriver(alias.driver); !s.ok()) return s;
    // Pointers into alias let the same table serve the checks here and the writes inside the
    // lambda.
    const std::pair<std::string_view, const std::string*> values[] = {
        {kServerKey, &alias.server},
        {kPortKey, &alias.port},
        {kDatabaseKey, &alias.database},
        {kPathKey, &alias.path}};
    for (const auto& [key, value] : values) {
        if (Status s = CheckValue(key, *value); !s.ok()) return s;
    }
    // Every check that needs no file state runs before the lock, so bad input never touches the
    // file.
    if (Status s = CheckWhole(alias); !s.ok()) return s;
    return EditAliasFile(file, [&](ProfileFile& ini) {
        // The duplicate check runs under the lock, so two editors adding the same name cannot both
        // succeed.
        if (auto existing = SectionNamed(ini, alias.name)) {
            return Status::Failed("there is an alias named " + Quoted(*existing) + " in " + file +
                                  " already");
        }
        ini.setValue(alias.name, kDriverKey, util::AsciiUpper(alias.driver));
        for (const auto& [key, value] : values) {
            // Empty values are not written, so the new section has only the keys it needs.
            if (!value->empty()) ini.setValue(alias.name, key, *value);
        }
        return Status::Ok();
    });
}

Status ChangeAlias(const std::string& file, std::string_view name, const AliasChange& change) {
    if (change.name) {
        if (Status s = CheckAliasName(*change.name); !s.ok()) return s;
    }
    if (change.driver) {
        if (Status s = CheckDriver(*change.driver); !s.ok()) return s;
    }
    const std::pair<std::string_view, const std::optional<std::string>*> values[] = {
        {kServerKey, &change.server},
        {kPortKey, &change.port},
        {kDatabaseKey, &change.database},
        {kPathKey, &change.path}};
    for (const auto& [key, value] : values) {
        // Only fields the change gives are checked. Their emptiness is checked later, against the
        // merged alias.
        if (*value) {
            if (Status s = CheckValue(key, **value); !s.ok()) return s;
        }
    }
    return EditAliasFile(file, [&](ProfileFile& ini) {
        const std::optional<std::string> section = SectionNamed(ini, name);
        if (!section) return NoAlias(file, name);
        // before holds the file's values and its spelling of the name. after starts as a copy, so
        // fields the change leaves out keep what the file has.
        const AliasFields before = FieldsOf(ini, *section);
        AliasFields after = before;
        if (change.name) after.name = *change.name;
        if (change.driver) after.driver = util::AsciiUpper(*change.driver);
        if (change.server) after.server = *change.server;
        if (change.port) after.port = *change.port;
        if (change.database) after.database = *change.database;
        if (change.path) after.path = *change.path;
        if (Status s = CheckWhole(after); !s.ok()) return s;

        // The comparison is exact, so a case-only change such as "Prod" to "PROD" still renames.
        // SectionNamed then finds the alias itself, which is allowed.
        if (after.name != before.name) {
            // A change of letter case only is the same alias.
            const std::optional<std::string> other = SectionNamed(ini, after.name);
            if (other && !EqualsIgnoringAsciiCase(after.name, before.name)) {
                return Status::Failed("there is an alias named " + Quoted(*other) + " in " + file +
                                      " already");
            }
            ini.renameSection(before.name, after.name);
        }
        // Only the lines whose values change are written, so the others
        // keep their comments.
        if (!EqualsIgnoringAsciiCase(after.driver, before.driver)) {
            ini.setValue(after.name, kDriverKey, after.driver);
        }
        const std::pair<std::string_view, std::pair<const std::string*, const std::string*>>
            fields[] = {{kServerKey, {&before.server, &after.server}},
                        {kPortKey, {&before.port, &after.port}},
                        {kDatabaseKey, {&before.database, &after.database}},
                        {kPathKey, {&before.path, &after.path}}};
        // Keys are written under after.name, because a rename has already taken place. An empty
        // new value removes the key, and an unchanged one is skipped.
        for (const auto& [key, pair] : fields) {
            const auto& [old, now] = pair;
            if (*old == *now) continue;
            if (now->empty()) {
                ini.removeKey(after.name, key);
            } else {
                ini.setValue(after.name, key, *now);
            }
        }
        return Status::Ok();
    });
}

Status RemoveAlias(const std::string& file, std::string_view name) {
    return EditAliasFile(file, [&](ProfileFile& ini) {
        // The name is checked first so that an absent alias reports NotFound instead of saving an
        // unchanged file.
        if (!SectionNamed(ini, name)) return NoAlias(file, name);
        ini.removeSection(name);
        return Status::Ok();
    });
}

Result<std::vector<TableRef>> ListAliasTables(const std::string& owner, const std::string& alias,
                                              const std::string& user,
                                              const std::string& password) {
    Session database(owner);
    database.PrepareForRun(alias, user, password);
    database.CreateIfMissing = false;  // a test must not make a database
    // An error from Open is returned as it stands, and no table list is attempted.
    if (Status s = database.Open(); !s.ok()) return s;
    return database.connection()->listTables();
}

}  // namespace corvane::db
