#pragma once

// The small pieces of a backup run that decide what it backs up and how it
// reports: the table-list filters, the elapsed-time text and the power-off
// command.

#include <string>
#include <vector>

#include "db/dialect.h"
#include "i18n/memos.h"
#include "util/status.h"

namespace corvane::engine {

// Where the dialect lists tables under their owner (SQL Server's own
// catalogue): names starting with "dbo." (any letter case) lose it.
void StripOwnerPrefix(const db::Dialect& dialect, std::vector<std::string>& tables);

// Removes the first table named by each line of `excluded` (ignoring ASCII
// letter case), then every table whose name contains "VW_" (any case).
void RemoveExcludedTables(const std::vector<std::string>& excluded,
                          std::vector<std::string>& tables);

// The elapsed time of a run: "3分7秒", or with hours "1時2分3秒" when it
// took more than an hour (S_Min, S_Sec, S_Hour of `messages`). Hours past a
// day are counted, not wrapped.
std::string ElapsedText(const i18n::TMemos& messages, long long elapsedMs);

// Switches the computer off after a run that asked for it.
class PowerSwitch {
public:
    virtual ~PowerSwitch() = default;
    virtual Status powerOff() = 0;
};

// `systemctl poweroff`, started without waiting for it.
class SystemPowerSwitch final : public PowerSwitch {
public:
    Status powerOff() override;
};

}  // namespace corvane::engine
