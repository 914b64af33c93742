/*
 * Maps the registry values and the Run entry that a Windows program expects onto files under the
 * user's configuration folder. UserRegistry reads values straight from one profile file. It
 * changes that file only through Edit, which holds an exclusive lock file beside it for the whole
 * load, change and save, so each writer works on the latest saved contents. AutostartEntry builds
 * one desktop entry file per name, quoting the program path for its Exec key, and hands the text
 * to WriteFileAtomically with mode 0644.
 */
#include "util/desktop_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/atomic_file.h"
#include "util/file_lock.h"
#include "util/paths.h"
#include "util/profile_file.h"

namespace corvane::util {

namespace {

// "\SoftWare\Zelt\Corvane\" and "SoftWare\Zelt\Corvane" are one key.
std::string_view KeyOf(std::string_view key) {
    while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    return key;
}

Status MakeFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Status::IoError("cannot make " + folder + ": " + ec.message());
    return Status::Ok();
}

// Changes the registry file under its lock.
template <class Change>
Status Edit(Change&& change) {
    const std::string path = UserRegistry::FilePath();
    if (Status s = MakeFolder(std::filesystem::path(path).parent_path().string()); !s.ok()) {
        return s;
    }
    // A busy lock (kFailed) is retried every 10 ms, with up to 200 sleeps, or about two seconds in
    // all; any other lock failure is returned at once. The lock file is removed by its last
    // holder.
    for (int tries = 0;; ++tries) {
        auto lock = FileLock::Take(path + ".lock", FileLock::Mode::kExclusive, nullptr, true);
        if (!lock.ok()) {
            if (lock.status().code() != StatusCode::kFailed || tries >= 200) return lock.status();
            ::usleep(10'000);
            continue;
        }
        // Loading inside the lock means the change applies to what the last writer saved, not to
        // an older copy.
        ProfileFile file = ProfileFile::LoadOrEmpty(path);
        change(file);
        return file.save(path);
    }
}

}  // namespace

std::string UserConfigFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored, just as an unset one is.
    if (config && config[0] == '/') return WithTrailingSlash(config);
    return WithTrailingSlash(HomeFolder()) + ".config/";
}

std::string UserRegistry::FilePath() {
    return UserConfigFolder() + "Zelt/registry.ini";
}

std::optional<std::string> UserRegistry::Read(std::string_view key, std::string_view name) {
    auto file = ProfileFile::Load(FilePath());
    if (!file.ok()) return std::nullopt;
    return file->value(KeyOf(key), name);
}

Status UserRegistry::Write(std::string_view key, std::string_view name, std::string_view value) {
    return Edit([&](ProfileFile& f) { f.setValue(KeyOf(key), name, value); });
}

Status UserRegistry::Remove(std::string_view key, std::string_view name) {
    // A value that is absent or unreadable is left alone, without taking the lock or rewriting the
    // file.
    if (!Read(key, name)) return Status::Ok();
    return Edit([&](ProfileFile& f) { f.removeKey(KeyOf(key), name); });
}

std::string AutostartEntry::PathFor(std::string_view name) {
    std::string file(name);
    for (char& c : file) {
        if (c == '/') c = '_';
    }
    // Slashes become underscores so the name stays one file inside autostart/: "a/b" gives
    // autostart/a_b.desktop, while "" and ".." become "_" and "_..".
    if (file.empty() || file == "." || file == "..") file = "_" + file;
    return UserConfigFolder() + "autostart/" + file + ".desktop";
}

bool AutostartEntry::Exists(std::string_view name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(PathFor(name), ec);
}

std::string AutostartEntry::ExecArgument(std::string_view exePath) {
    // Quoted, with ", `, $ and \ escaped by a backslash inside the quotes;
    // then the key's own string escape doubles every backslash; "%" is a
    // field code and is written "%%".
    std::string quoted = "\"";
    // Both layers traced for /opt/a$b%: quoting gives "/opt/a\$b%", then the key's escape gives
    // "/opt/a\\$b%%".
    for (char c : exePath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out;
}

Status AutostartEntry::Write(std::string_view name, const std::string& exePath) {
    const std::string path = PathFor(name);
    if (Status s = MakeFolder(std::filesystem::path(path).parent_path().string()); !s.ok()) {
        return s;
    }
    std::string shown(name);
    for (char& c : shown) {
        // A line break would end the Name line and could start keys of its own, so each one
        // becomes a space.
        if (c == '\n' || c == '\r') c = ' ';
    }
    const std::string entry = "[Desktop Entry]\nType=Application\nName=" + shown +
                              "\nExec=" + ExecArgument(exePath) +
                              "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
    return WriteFileAtomically(path, entry, 0644);
}

Status AutostartEntry::Remove(std::string_view name) {
    const std::string path = PathFor(name);
    // A missing file counts as removed; any other unlink error is reported with the system's
    // reason.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Status::IoError("cannot remove " + path + ": " + std::strerror(errno));
    }
    return Status::Ok();
}

}  // namespace corvane::util
