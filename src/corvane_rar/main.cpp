// corvane-rar: the default archiver. It takes the two command lines the
// backup engine gives an archiver, in rar's syntax:
//
//   corvane-rar a [-o+] [-df] [-ep] ARCHIVE FILES...   pack (FILES may end in * / ? patterns)
//   corvane-rar e [-o+|-o-] ARCHIVE [DIR]             extract every member flat into DIR
//
// Exit statuses follow rar's (see archiver.h). `a` with nothing to pack exits
// 10 and writes nothing; a pattern that matches nothing is fine when another
// argument matched. `--format=NAME` picks another written format (zip,
// tar.zst, 7z, ...) and exists for bench/run-archiver-bench.sh.

#include <clocale>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_rar/archiver.h"

namespace {

using namespace corvane::rar;

constexpr const char* kUsageText =
    "usage: corvane-rar a [-o+] [-df] [-ep] ARCHIVE FILES...\n"
    "       corvane-rar e [-o+|-o-] ARCHIVE [DIR]\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "corvane-rar: %s\n%s", problem.c_str(), kUsageText);
    return kUsage;
}

int Report(const Outcome& o) {
    if (!o.message.empty()) std::fprintf(stderr, "corvane-rar: %s\n", o.message.c_str());
    return o.exit;
}

}  // namespace

int main(int argc, char** argv) {
    // Member names are UTF-8 on both sides; libarchive converts through the locale.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
    if (argc < 2) return Usage("no command");
    const std::string_view command = argv[1];
    if (command == "-h" || command == "--help" || command == "-?") {
        std::fputs(kUsageText, stdout);
        return kSuccess;
    }
    if (command != "a" && command != "e") return Usage("unknown command " + std::string(command));

    PackOptions pack;
    ExtractOptions extract;
    std::vector<std::string> names;
    bool switches = true;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!switches || arg.empty() || arg.front() != '-') {
            names.emplace_back(arg);
        } else if (arg == "--") {
            switches = false;
        } else if (arg == "-o+") {
            pack.overwrite = extract.overwrite = true;
        } else if (arg == "-o-" && command == "e") {
            extract.overwrite = false;
        } else if (arg == "-df" && command == "a") {
            pack.deleteFiles = true;
        } else if (arg == "-ep" && command == "a") {
            pack.flatNames = true;
        } else if (arg.rfind("--format=", 0) == 0 && command == "a") {
            if (!ParseWriteFormat(arg.substr(9), pack.format))
                return Usage("unknown format " + std::string(arg.substr(9)));
        } else {
            return Usage("unknown switch " + std::string(arg) + " for " + std::string(command));
        }
    }

    if (command == "a") {
        if (names.size() < 2) return Usage("a needs an archive and at least one file");
        const std::vector<std::string> files(names.begin() + 1, names.end());
        return Report(Pack(names[0], files, pack));
    }
    if (names.empty() || names.size() > 2) return Usage("e needs an archive and a folder");
    return Report(Extract(names[0], names.size() == 2 ? names[1] : ".", extract));
}
