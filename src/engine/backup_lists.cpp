/*
 * Holds the table-list filters, which edit the caller's vector in place, the elapsed-time text
 * built from the message unit words, and a power switch that starts systemctl.
 */
#include "engine/backup_lists.h"

#include <algorithm>

#include "util/process.h"
#include "util/text.h"

namespace corvane::engine {

void StripOwnerPrefix(const db::Dialect& dialect, std::vector<std::string>& tables) {
    if (!dialect.listsOwnerPrefix()) return;
    for (std::string& t : tables) {
        // Only a leading "dbo." of any case goes: "DBO.Orders" becomes "Orders", while "sales.dbo"
        // stays.
        if (t.size() >= 4 && util::AsciiUpper(t.substr(0, 4)) == "DBO.") t.erase(0, 4);
    }
}

void RemoveExcludedTables(const std::vector<std::string>& excluded,
                          std::vector<std::string>& tables) {
    for (const std::string& name : excluded) {
        auto it = std::find_if(tables.begin(), tables.end(), [&](const std::string& t) {
            return util::EqualsIgnoringAsciiCase(t, name);
        });
        // Each excluded name erases at most its first case-insensitive match; a name not listed
        // changes nothing.
        if (it != tables.end()) tables.erase(it);
    }
    // The match is anywhere in the upper-cased name, so "old_vw_x" goes as well as "VW_SALES".
    std::erase_if(tables, [](const std::string& t) {
        return util::AsciiUpper(t).find("VW_") != std::string::npos;
    });
}

std::string ElapsedText(const i18n::TMemos& messages, long long elapsedMs) {
    // Negative times count as zero; 3727000 ms gives 3727 s, so h=1, m=2, s=7.
    const long long seconds = std::max(0LL, elapsedMs) / 1000;
    const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    std::string text = std::to_string(m) + messages.ValueOf("S_Min") + std::to_string(s) +
                       messages.ValueOf("S_Sec");
    // Hours only past one hour, as the run's text has it.
    if (elapsedMs > 3600LL * 1000) text = std::to_string(h) + messages.ValueOf("S_Hour") + text;
    return text;
}

Status SystemPowerSwitch::powerOff() {
    const util::LaunchResult r = util::StartProgram({"systemctl", "poweroff"});
    // Only a failure to start is reported; the program's end is not awaited.
    if (!r.started) return Status::Failed("cannot switch the computer off: " + r.error);
    return Status::Ok();
}

}  // namespace corvane::engine
