#include "cli/cli_support.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "db/alias_params.h"
#include "util/paths.h"

namespace corvane::cli {

void PrintError(const std::string& message) {
    std::fprintf(stderr, "corvane-cli: %s\n", message.c_str());
}

// Work done once before any command that touches the data folder.
bool StartSession() {
    auto folder = corvane::util::DataFolder();
    if (!folder.ok()) {
        PrintError(folder.status().message());
        return false;
    }
    corvane::db::RemoveStaleLockFiles(corvane::db::SessionPrivateFolder(*folder));
    return true;
}

bool IsSecretParam(std::string_view line) {
    const auto eq = line.find('=');
    std::string name(line.substr(0, eq));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name.find("PASSWORD") != std::string::npos || name == "PWD";
}

// Reads the first line of a password file (the password never goes on the command line).
bool ReadPasswordFile(const std::string& path, std::string* password) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        PrintError("cannot read " + path + ": " + std::strerror(errno));
        return false;
    }
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    *password = std::move(text);
    return true;
}

}  // namespace corvane::cli
