// corvane-cli verify SETFOLDER: checks a backup set's files without a
// database: one line per problem, then a summary.

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "engine/set_verify.h"
#include "jobs/settings.h"
#include "util/paths.h"

namespace corvane::cli {

namespace {

constexpr const char* kVerifyUsage = "usage: corvane-cli verify SETFOLDER";

// "1 table", "2 tables".
std::string Count(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int Verify(const Args& given) {
    auto parsed = ParseArgs(given, {}, kVerifyUsage, 1, 1);
    if (!parsed) return 2;
    const std::vector<std::string>& args = parsed->positional();
    // The archiver the settings name; without a data folder the check still
    // runs with the default one.
    std::string archiver;
    if (auto folder = util::DataFolder(); folder.ok()) {
        jobs::Settings settings(*folder);
        if (Status s = settings.load(); !s.ok()) PrintError(s.message());
        archiver = settings.archiverPath;
    } else {
        PrintError(folder.status().message());
    }

    auto check = engine::VerifySet(args[0], archiver);
    if (!check.ok()) {
        PrintError(check.status().message());
        return check.status().code() == StatusCode::kNotFound ? kExitNothingDone : 1;
    }
    for (const engine::SetProblem& p : check->problems) {
        std::printf("%s: %s\n", p.file.c_str(), p.what.c_str());
    }
    // Not a problem of the set, but not silently passed over either.
    for (const std::string& name : check->ignored) {
        std::printf("%s: not one of the set's files (its manifest does not list it), ignored\n",
                    name.c_str());
    }
    const std::size_t problems = check->problems.size();
    const std::string verdict =
        problems == 0 ? "set complete" : Count(problems, "problem", "problems");
    std::printf("%s: %s, %s, %s\n", check->alias.c_str(),
                Count(static_cast<std::uint64_t>(check->tables), "table", "tables").c_str(),
                Count(check->rows, "row", "rows").c_str(), verdict.c_str());
    return check->ok() ? 0 : 1;
}

}  // namespace corvane::cli
