// corvane-cli restore ALIAS SETFOLDER [options]: one restore run now,
// outside the job table.

#include <cstdio>

#include "cli/commands.h"
#include "cli/run_session.h"

namespace corvane::cli {

namespace {

constexpr const char* kRestoreUsage =
    "usage: corvane-cli restore ALIAS SETFOLDER [--tables T1,T2] [--from SETALIAS] [--no-indexes]\n"
    "                           [--jobs N] [--user NAME --password-file FILE]";

// "a,b" -> {"a", "b"}; blanks around a name are part of it, empty names are dropped.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

int Restore(const Args& args) {
    engine::RestoreJob job;
    auto parsed = ParseArgs(args,
                            {{"no-indexes"},
                             {"tables", "T1,T2"},
                             {"from", "SETALIAS"},
                             {"jobs", "N"},
                             Credentials::kUser,
                             Credentials::kPasswordFile},
                            kRestoreUsage, 2, 2);
    if (!parsed) return 2;
    if (parsed->has("no-indexes")) job.withIndexes = false;
    job.sourceAlias = parsed->value("from");
    for (const std::string& list : parsed->values("tables")) {
        std::vector<std::string> names = SplitList(list);
        if (names.empty()) {
            PrintError("--tables needs at least one table name");
            return 2;
        }
        for (std::string& t : names) job.tables.push_back(std::move(t));
    }
    std::optional<int> loaders;
    if (!TakeJobsOption(*parsed, &loaders)) return 2;
    Credentials credentials;
    if (!credentials.take(*parsed)) return 1;
    if (!credentials.complete()) return 2;
    const std::vector<std::string>& positional = parsed->positional();
    job.alias = positional[0];
    job.setFolder = positional[1];
    auto session = RunSession::OpenFor(job, credentials);
    if (!session) return 1;
    job.jobs = loaders.value_or(session->settings().jobs);
    const engine::RestoreRunResult result = engine::RunRestoreJob(job, session->context());
    session->finish();
    if (result.ok && result.outcome.sourceAlias != job.alias) {
        std::fprintf(stderr, "restored the set of %s into %s\n", result.outcome.sourceAlias.c_str(),
                     job.alias.c_str());
    }
    if (!result.ok) return 1;
    // The log not written outranks warnings: they may be missing from it.
    if (!result.logError.ok()) return kExitLogNotWritten;
    // 3: restored, but with warnings the log names; never a plain success.
    return result.warnings ? kExitWarnings : 0;
}

}  // namespace corvane::cli
