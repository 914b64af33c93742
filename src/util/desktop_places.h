#pragma once

// The desktop's places for what a Windows program keeps in the registry:
// - user registry values: one profile file, $XDG_CONFIG_HOME/Zelt/registry.ini
//   (default ~/.config), one section per key path as the program names it
//   ("SoftWare\Zelt\Corvane"; leading and trailing backslashes and letter
//   case do not matter), one line per value;
// - the start-with-the-session entry (the Run value): an XDG autostart file
//   $XDG_CONFIG_HOME/autostart/<name>.desktop.

#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace corvane::util {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; with a trailing "/".
std::string UserConfigFolder();

class UserRegistry {
public:
    static std::string FilePath();
    // The value, or nullopt when it (or the file) is not there or cannot be read.
    static std::optional<std::string> Read(std::string_view key, std::string_view name);
    // Writes the value (the file replaced atomically, mode 0600, under a lock
    // so two programs writing at once both keep their values).
    static Status Write(std::string_view key, std::string_view name, std::string_view value);
    // Removes the value; Ok when it was not there.
    static Status Remove(std::string_view key, std::string_view name);
};

class AutostartEntry {
public:
    // The entry's file for `name` (a "/" in the name becomes "_").
    static std::string PathFor(std::string_view name);
    static bool Exists(std::string_view name);
    // The program at exePath (absolute), quoted for the Exec key, started
    // with the desktop session under `name`.
    static Status Write(std::string_view name, const std::string& exePath);
    // Ok when there was none.
    static Status Remove(std::string_view name);
    // exePath as one argument of a desktop entry's Exec key.
    static std::string ExecArgument(std::string_view exePath);
};

}  // namespace corvane::util
