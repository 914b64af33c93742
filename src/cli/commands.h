#pragma once

// The sub-commands of corvane-cli. Each gets the arguments after its own
// words and returns the process's exit status.

#include "cli/cli_support.h"

namespace corvane::cli {

int AliasList(const Args& args);
int AliasParams(const Args& args);
int AliasTables(const Args& args);

}  // namespace corvane::cli
