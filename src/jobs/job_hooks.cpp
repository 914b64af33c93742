/*
 * Headless prompt answers: every question returns Yes; each notice goes to standard error.
 */
#include "jobs/job_hooks.h"

#include <cstdio>

namespace corvane::jobs {

bool HeadlessPrompts::ask(const std::string&) {
    return true;
}

void HeadlessPrompts::notice(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace corvane::jobs
