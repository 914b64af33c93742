/*
 * Checks TMemos, a store of "key=text" lines, and the default message stores. ValueOf compares
 * keys without regard to case, takes the first matching line and matches the key's characters as
 * written. ExactValueOf compares case-sensitively, and a blank before "=" in a line does not stop
 * a match. Text is everything after the first "=". A line with no "=" gives no key, and SetLines
 * replaces the whole store. MainFormMessages builds S_DefBackPath from HOME.
 */
#include "i18n/memos.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "i18n/message_defaults.h"
#include "test_support.h"

namespace corvane::i18n {
namespace {

using corvane::testing::ScopedEnv;
using Lines = std::vector<std::string>;

TEST(TMemosTest, ValueOfFollowsStoreRules) {
    const TMemos memos(Lines{
        "S_BackUp=備份",
        "S_Time=時間",
        "S_X=a=b",
        "S_Dup=first",
        "s_dup=second",
        "S_Blank =text",
        "S_Lead= leading blank kept",
        "no equals sign S_None",
        "S_Empty=",
        "=nameless",
    });
    struct Case {
        const char* key;
        const char* value;
        // value is what ValueOf must return and exactValue is what ExactValueOf must return; ""
        // means not found or empty.
        const char* exactValue;
    };
    // The S_Dup and s_dup pair shows that ValueOf returns the first line whatever the case, even
    // when asked for the later key exactly, while ExactValueOf returns that later line.
    const Case cases[] = {
        {"S_Backup", "備份", ""},  // case differs: only ValueOf finds it
        {"S_BackUp", "備份", "備份"},
        {"S_TIME", "時間", ""},
        {"S_X", "a=b", "a=b"},  // "=" inside the text stays
        {"S_Dup", "first", "first"},
        {"S_DUP", "first", ""},
        {"s_dup", "first", "second"},
        {"S_Blank", "", "text"},  // blank before "=": only ExactValueOf trims it
        {"S_Blank ", "text", ""},
        {"S_Lead", " leading blank kept", " leading blank kept"},
        {"no equals sign S_None", "", ""},
        {"S_Empty", "", ""},
        {"S_Missing", "", ""},
        {"S_", "", ""},
        {"", "nameless", "nameless"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(memos.ValueOf(c.key), c.value);
        EXPECT_EQ(memos.ExactValueOf(c.key), c.exactValue);
    }
    // A default-constructed store has no lines, so every lookup gives "".
    EXPECT_EQ(TMemos().ValueOf("S_BackUp"), "");
}

TEST(TMemosTest, ReplacedLinesDropMissingKeys) {
    TMemos memos = MainFormMessages();
    ASSERT_EQ(memos.ValueOf("S_DeleteVoid"), "刪除過期的備份");
    // SetLines drops every earlier line rather than merging, so S_DeleteVoid is gone. Lines()
    // returns the new lines unchanged and in the given order.
    memos.SetLines({"S_BackUp=Backup", "S_Restore=Restore"});
    EXPECT_EQ(memos.ValueOf("S_DeleteVoid"), "");
    // The lookup uses different case from the stored key "S_BackUp" and still succeeds.
    EXPECT_EQ(memos.ValueOf("S_Backup"), "Backup");
    EXPECT_EQ(memos.Lines(), (Lines{"S_BackUp=Backup", "S_Restore=Restore"}));
}

struct Entry {
    const char* key;
    const char* text;
};

// These are the shipped main-form lines in their stored order; ExpectStore swaps a leading
// "<home>" for HOME.
const Entry kMainForm[] = {
    {"S_BackUp", "備份"},
    {"S_Restore", "回存"},
    {"S_PerDay", "每日"},
    {"S_PerWeek", "每週"},
    {"S_PerMonth", "每月"},
    {"S_PerStart", "啟動"},
    {"S_At", "在"},
    {"S_Am", "上午"},
    {"S_Pm", "下午"},
    {"S_BACKUPFAIL", "未完成"},
    {"S_BACKUPOK", "備份完成"},
    {"S_RESTOREFAIL", "未完成"},
    {"S_RESTOREOK", "回存完成"},
    {"S_RESTOREWARN", "回存完成,但有警告"},
    {"S_StratBackup", "開始備份"},
    {"S_StratRestore", "開始回存"},
    {"S_Backuping", "正在備份"},
    {"S_Restoring", "正在回存"},
    {"S_Time", "時間"},
    {"S_BackupFile", "備份檔案"},
    {"S_RestoreFile", "回存檔案"},
    {"S_DirectNotFound", "這個目錄不存在,您要建立嗎?"},
    {"S_RecordCount", "資料數"},
    {"S_Hour", "時"},
    {"S_Min", "分"},
    {"S_Sec", "秒"},
    {"S_YouNeedUpdate", "有新版的軟體功能 您要更新嗎?"},
    {"S_AreYouSureDelete", "確定要刪除?"},
    {"S_ProgramStart", "啟動中..."},
    {"S_ProgramIsStart", "已經啟動!."},
    {"S_Weeks", "日,一,二,三,四,五,六"},
    {"S_DeleteVoid", "刪除過期的備份"},
    {"S_NeedServer", "此功能需要您的Corvane裝於主機"},
    {"S_CanNotRestore", "無法回存"},
    {"S_DefBackPath", "<home>/備份資料"},
};

const Entry kDownloadForm[] = {
    {"S_CannotConnect", "無法連線"},
    {"S_PrepareDownLoadProg", "系統正在準備下載程式 請稍候..."},
    {"S_StartDownload", "開始下載"},
    {"S_NoNeedUpdate", "目前沒有資料需要更新!"},
    {"S_Movrant", "更新精靈"},
    {"S_PrepareDownloadMovrant", "系統正在準備更新精靈 請稍候..."},
    {"S_Upload", "上傳"},
    {"S_NFiles", "個檔案"},
    {"S_CannotFindBde", "找不到資料庫引擎 請安裝資料庫引擎!"},
    {"S_CannotConectSvr", "無法連接伺服器!"},
    {"S_GettingInfo", "正在取得資訊....."},
    {"S_NoGettingInfo", "無法取得下載資訊!"},
    {"S_DownLoadOk", "下載完成"},
    {"S_DownOkAndSetup", "下載完成正在安裝"},
    {"S_CannotCreateDir", "無法建立目錄!"},
    {"S_UploadOk", "上傳完成"},
    {"S_CannotUploadFile", "無法傳送檔案!"},
    {"S_NowUploading", "正在上傳"},
    {"S_PrepareUpload", "準備上傳"},
    {"S_CannotConnectFtp", "無法連接FTP伺服器"},
    {"S_NowDownloading", "正在下載"},
    {"S_InteruptDownload", "中斷下載!"},
    {"S_BDE", "資料庫引擎"},
    {"S_DownloadSetup", "下載安裝"},
};

void ExpectStore(const TMemos& memos, std::span<const Entry> expected, const std::string& home) {
    Lines expectedLines;
    for (const Entry& e : expected) {
        std::string text = e.text;
        // The six characters of "<home>" are replaced, so with home "/home/ann", "<home>/備份資料"
        // becomes "/home/ann/備份資料".
        if (text.starts_with("<home>")) text.replace(0, 6, home);
        expectedLines.push_back(std::string(e.key) + "=" + text);
    }
    // Exactly these keys with these texts, in this order, nothing else.
    EXPECT_EQ(memos.Lines(), expectedLines);
}

TEST(MessageDefaultsTest, StoresHoldTheShippedTexts) {
    const ScopedEnv home("HOME", "/home/ann");
    ExpectStore(MainFormMessages(), kMainForm, "/home/ann");
    // No download-form text starts with "<home>", so the home argument is not used here.
    ExpectStore(DownloadFormMessages(), kDownloadForm, "");
}

TEST(MessageDefaultsTest, DefaultBackupFolderIsUnderHome) {
    struct Case {
        const char* home;
        const char* expected;
    };
    // A trailing slash on HOME does not give a doubled slash, and a root HOME gives "/備份資料".
    const Case cases[] = {
        {"/home/ann", "/home/ann/備份資料"},
        {"/home/ann/", "/home/ann/備份資料"},
        {"/", "/備份資料"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        // HOME changes on each pass and the result changes with it, so MainFormMessages reads HOME
        // each time it is called.
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(MainFormMessages().ValueOf("S_DefBackPath"), c.expected);
    }
}

}  // namespace
}  // namespace corvane::i18n
