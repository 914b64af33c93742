#pragma once

// The settings file Corvane.ini in the data folder, section SYSTEM: the
// desktop settings, the two tool paths, the log's keep-days and the job
// table's current row. The daemon and the window read and write it through
// this one class. Every load and save opens the file afresh; a save keeps
// every other key and section and replaces the file atomically.

#include <string>
#include <string_view>
#include <vector>

#include "dataset/cds_writer.h"
#include "util/status.h"

namespace corvane::jobs {

// Where the tools are looked for when the settings name none.
struct ToolSearch {
    // The folder of corvane-rar, the archiver default (the executable's folder).
    std::string exeDirectory;
    // A PATH-style list of folders searched for FreeTDS's freebcp.
    std::string searchPath;
    // Bulk-copy tools checked after freebcp, in order; the last one found wins.
    std::vector<std::string> bcpFiles;

    // The running program's folder, $PATH, then /opt/mssql-tools/bin/bcp and
    // /opt/mssql-tools18/bin/bcp.
    static ToolSearch System();
};

class Settings {
public:
    static constexpr std::string_view kFileName = "Corvane.ini";
    static constexpr std::string_view kSection = "SYSTEM";
    // The path boxes' shipped captions, which are also the paths' keys.
    static constexpr std::string_view kArchiverCaption = "Rar 執行檔路徑";
    static constexpr std::string_view kBulkCopyCaption = "MSSQL 執行檔路徑";
    static constexpr int kMinKeepDays = 1;
    static constexpr int kMaxKeepDays = 365;
    static constexpr int kDefaultKeepDays = 30;
    // Jobs: 0 reads a backup's tables with one connection per core.
    static constexpr int kAutoJobs = 0;
    static constexpr int kMaxJobs = 64;

    // dataFolder: where Corvane.ini lives (with or without a trailing "/").
    explicit Settings(const std::string& dataFolder, ToolSearch search = ToolSearch::System());

    const std::string& filePath() const { return path_; }

    // The values, as the settings page shows them. Defaults until load().
    std::string language;             // Language: empty for the shipped texts
    bool autoHide = true;             // AutoHide: "1" ticks start minimised
    bool autoUpdate = true;           // AutoUpdate: "1" ticks automatic update
    std::string archiverPath;         // under the archiver caption
    std::string bulkCopyPath;         // under the bulk-copy caption
    bool firstRunDone = false;        // FirstRun "1"
    int keepDays = kDefaultKeepDays;  // RecVoid, 1..365
    int currentRow = 1;               // RECNO
    // CompressLevel: the zstd level of the backups' .cds files, 0 (none) to
    // dataset::kMaxCompressLevel. Not on the settings page; only read.
    int compressLevel = dataset::kDefaultCompressLevel;
    // Jobs: how many connections a backup reads its tables with (and a
    // MariaDB restore loads them with), 1 to kMaxJobs, or kAutoJobs for one
    // per core (the server may allow fewer). Not on the settings page; only
    // read.
    int jobs = kAutoJobs;
    // AlertProgram: a program run after every job's run, the run in its
    // environment (empty: none). Not on the settings page; only read.
    std::string alertProgram;

    // The captions the two paths are stored under. A language file that
    // translates a caption moves its path to the new key.
    void setPathCaptions(std::string archiverCaption, std::string bulkCopyCaption);

    // Reads every key, giving each absent or unusable value its default:
    // Language empty, AutoHide and AutoUpdate on, the archiver corvane-rar
    // in the executable's folder, RecVoid 30 (a non-number gives 1, others
    // are held to 1..365), RECNO 1, CompressLevel the default (held to
    // 0..dataset::kMaxCompressLevel), Jobs kAutoJobs (held to
    // 0..kMaxJobs). An empty bulk-copy path is replaced by
    // the search (freebcp on the search path, then each of the bcp files;
    // the last found wins; empty when none is). A missing file is Ok; an
    // unreadable one leaves the defaults and returns the error.
    Status load();

    // Writes Language, RecVoid, AutoHide, AutoUpdate, the two paths and
    // RECNO into the file as it is on disk now, replacing it atomically. An
    // existing file that cannot be read is not overwritten: the error is
    // returned.
    Status save() const;

    // Records that the first run's steps are done: FirstRun "1" is written
    // at once, the other keys stay as they are on disk.
    Status markFirstRunDone();

private:
    Status update(bool allKeys) const;

    std::string path_;
    ToolSearch search_;
    std::string archiverKey_;
    std::string bulkCopyKey_;
};

// The keep-days value of a RecVoid text: a non-number gives 1, numbers are
// held to 1..365.
int KeepDaysFromText(std::string_view text);

}  // namespace corvane::jobs
