#pragma once

// The sub-commands of corvane-cli. Each gets the arguments after its own
// words and returns the process's exit status.

#include "cli/cli_support.h"

namespace corvane::cli {

int AliasList(const Args& args);
int AliasParams(const Args& args);
int AliasTables(const Args& args);
int AliasAdd(const Args& args);
int AliasEdit(const Args& args);
int AliasRemove(const Args& args);
int Backup(const Args& args);
int Restore(const Args& args);
int JobAdd(const Args& args);
int JobEdit(const Args& args);
int JobList(const Args& args);
int JobShow(const Args& args);
int JobRemove(const Args& args);
int JobRun(const Args& args);
int LogShow(const Args& args);
int Daemon(const Args& args);
int ShowStatus(const Args& args);
int StopRun(const Args& args);
int Verify(const Args& args);

}  // namespace corvane::cli
