#pragma once

// The information page's six lines: this computer, when the program
// started, who runs it, the computer's address, and the executable.

#include <QDateTime>
#include <string>

namespace corvane::jobs {

struct ProgramInfo {
    std::string computer;  // the host name, at most 127 characters
    std::string started;   // yyyy/MM/dd HH:mm
    std::string user;      // at most 127 characters
    std::string address;   // the first address the host name resolves to; "" when none
    std::string exePath;
    std::string exeDate;  // the executable's last change, yyyy/MM/dd HH:mm
};

// Resolves the host name (a local lookup; nothing is shown when it fails).
ProgramInfo ReadProgramInfo(const QDateTime& started, const std::string& exePath);

}  // namespace corvane::jobs
