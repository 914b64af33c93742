/*
 * Tests the helpers that prepare table lists for a backup and the text for elapsed time.
 */
#include "engine/backup_lists.h"

#include <gtest/gtest.h>

#include "db/engine_kind.h"
#include "i18n/message_defaults.h"

namespace corvane::engine {
namespace {

using Tables = std::vector<std::string>;

// Only the kMsSql dialect strips the prefix. A leading dbo. is removed in any letter case. Names
// like dbox and three-part names stay as they are.
TEST(BackupLists, OwnerPrefixGoesForTheNativeSqlServerDriverOnly) {
    Tables tables{"dbo.Orders", "DBO.Items", "dbox", "sales.dbo.x"};
    StripOwnerPrefix(db::Dialect::For(db::EngineKind::kSqlServer), tables);
    EXPECT_EQ(tables, (Tables{"dbo.Orders", "DBO.Items", "dbox", "sales.dbo.x"}));
    StripOwnerPrefix(db::Dialect::For(db::EngineKind::kMsSql), tables);
    EXPECT_EQ(tables, (Tables{"Orders", "Items", "dbox", "sales.dbo.x"}));
}

TEST(BackupLists, ExcludedTablesAndViewsAreLeftOut) {
    Tables tables{"Orders", "sysconstraints", "SYSCONSTRAINTS", "vw_sales", "Items", "myVW_x"};
    RemoveExcludedTables({"SysConstraints", "INFORMATION_SCHEMA", "missing"}, tables);
    // Only the first of two equal names goes; every name holding VW_ goes.
    EXPECT_EQ(tables, (Tables{"Orders", "SYSCONSTRAINTS", "Items"}));
}

// Part seconds are dropped, so 187999 ms gives 3分7秒. 3723000 ms is 1 hour, 2 minutes and 3
// seconds.
TEST(BackupLists, ElapsedText) {
    const auto messages = i18n::MainFormMessages();
    struct Case {
        long long ms;
        const char* text;
    };
    const Case cases[] = {
        {0, "0分0秒"},
        {187'000, "3分7秒"},
        {187'999, "3分7秒"},
        {3'600'000, "0分0秒"},  // exactly one hour is not more than one hour
        {3'723'000, "1時2分3秒"},
        {90'000'000, "25時0分0秒"},
    };
    for (const Case& c : cases) EXPECT_EQ(ElapsedText(messages, c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace corvane::engine
