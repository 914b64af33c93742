/*
 * Builds the shipped message stores of the two windows from constant key/text tables. Each pair
 * becomes one "KEY=text" line, in table order. A text starting with "~/" is expanded against the
 * home folder each time a store is made.
 */
#include "i18n/message_defaults.h"

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/paths.h"

namespace corvane::i18n {

namespace {

// Both views point at string literals, which live for the whole program, so the tables can be
// constexpr.
struct Default {
    std::string_view key;
    std::string_view text;
};

// A text starting with "~/" is a path under the user's home folder; the
// drive-letter defaults of the window definitions become these.
constexpr Default kMainForm[] = {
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
    {"S_DefBackPath", "~/備份資料"},
};

// No text here starts with "~/", so each line is its key, "=", and its text unchanged.
constexpr Default kDownloadForm[] = {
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

// Keeps table order, so a lookup that stops at the first match sees the keys in the same order as
// the table.
TMemos MakeStore(std::span<const Default> defaults) {
    std::vector<std::string> lines;
    lines.reserve(defaults.size());
    for (const Default& d : defaults) {
        std::string line(d.key);
        line += '=';
        if (d.text.starts_with("~/")) {
            // The home folder is looked up for each "~/" text on every call, so a changed home
            // shows in the next store made.
            const std::string home = util::HomeFolder();
            // A home of "/" adds nothing, giving "/X" rather than "//X"; a home of "/home/u" gives
            // "/home/u/X".
            line += home == "/" ? std::string() : home;
            // Dropping only the '~' keeps the '/' that joins the text to the home folder.
            line += d.text.substr(1);
        } else {
            line += d.text;
        }
        lines.push_back(std::move(line));
    }
    return TMemos(std::move(lines));
}

}  // namespace

// Each call builds a fresh store, so one window replacing its lines with SetLines leaves other
// stores unchanged.
TMemos MainFormMessages() {
    return MakeStore(kMainForm);
}

TMemos DownloadFormMessages() {
    return MakeStore(kDownloadForm);
}

}  // namespace corvane::i18n
