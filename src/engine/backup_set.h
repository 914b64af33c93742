#pragma once

// The on-disk layout of a backup set: where a run's set folder is, what the
// files of each table are called, and the description file <alias>_Info.Ini
// that marks a set as complete. The backup run writes this layout, the
// restore and the expired-set deletion read it.
//
// File names of tables. A table is named by its text in the run's table list
// (db::TableRef::text(): "name" or "schema.name"). Its files are named
// <base><extension>, where the base is the table text escaped so that every
// table keeps a file name of its own and the restore gets the exact text
// back (UnescapeTableName):
// - the bytes % . / \ " * : < > ? | and control characters become "%XX"
//   (two upper-case hex digits). So "sales.orders" gives
//   "sales%2Eorders.cds" and can never meet a table "sales", and no name
//   ("..", "a/b") can reach outside the set folder;
// - a base that would end like a volume file ("_VX" and digits, any case)
//   gets its "_" as "%5F", so a table "T_VX001" is never read as volume 1
//   of table "T";
// - every other byte (letters, digits, blanks, "_", UTF-8) stays, so a
//   plain name keeps its plain file name: "Orders" gives "Orders.cds".
// Since an escaped base holds no ".", the extension of a table file is
// always appended; no part of a name is ever replaced by the extension.
// In files of the dataset path a leading "dbo." (exactly that case) is
// dropped, "dbo.Orders" giving "Orders.cds", unless another table of the
// same run would then get the same name (TableBaseNames).
//
// Long names. A base longer than kMaxTableBaseBytes would leave no room for
// an extension and a volume mark within the 255 bytes a file name may have,
// so it is shortened: its first bytes (never cutting an escape or a UTF-8
// character) + "~" + 16 hex digits of a hash of the table text. Such a name
// no longer says its table; the set's manifest maps it back (set_commit.h),
// and the readers take the table from there (ShortenedNames).
//
// Letter case. Inside a set folder names are matched without regard to
// ASCII letter case (".cds" is found as ".CDS"), but an exact match always
// wins, so two tables "Orders" and "ORDERS" each find their own file.
//
// Dates in the description file are written and read as yyyy-mm-dd,
// whatever the user's locale.

#include <QDate>
#include <QDateTime>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_lock.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::engine {

// The files a table can leave in a set.
enum class TableFileKind {
    kDataset,          // <table>.cds: rows and field definitions
    kBulkCopyText,     // <table>.TXT: output of the bulk-copy tool
    kServerExport,     // <table>.csv: written by the MySQL server
    kStructureScript,  // <table>.Sql: CREATE TABLE text
    kIndexScript,      // <table>.Idx: index definition lines
    kTableArchive,     // <table>.rar: one table's files packed
};

// The extension of kind with its dot, in the letter case files are written in:
// ".cds", ".TXT", ".csv", ".Sql", ".Idx", ".rar".
std::string_view ExtensionOf(TableFileKind kind);

// fileName with its own extension (from its last "." on, looking only after
// its last "/") replaced by extension, or with extension appended when it
// has none: "CUSTOMER.DB" gives "CUSTOMER.cds", "Orders" gives "Orders.cds".
std::string ReplaceExtension(std::string_view fileName, std::string_view extension);

// OK when alias can name a set: not empty, no "/", "]" or control
// characters, no blanks at either end (the section of the description
// file would not read back), and at most kMaxSetAliasBytes bytes (its set
// folder "<alias>_yymmdd_hhnn_99" must fit a file name). InvalidArgument
// naming the alias otherwise.
inline constexpr std::size_t kMaxSetAliasBytes = 240;
Status CheckSetAlias(std::string_view alias);

// The set folder's own name for a run of alias started at start:
// alias + "_yymmdd_hhnn" (24-hour clock, all fields zero-padded), for example
// "SALES_040307_2105" for 2004-03-07 21:05.
std::string SetFolderName(std::string_view alias, const QDateTime& start);

// The set folder of a run, ending in "/". With autoDir: a new folder
// backupFolder + "/" + SetFolderName(alias, start) + "/", created with any
// missing parents; when a folder of that name exists (a second run in the
// same minute) the name gets "_2", "_3"... up to kMaxRunsPerMinute, so a run
// never writes into another run's folder. Without autoDir: backupFolder
// itself with a trailing "/", which must exist already (it is not created).
// Errors name the alias: InvalidArgument for an empty backupFolder or an
// unusable alias, NotFound for a missing folder without autoDir, IoError
// when the folder cannot be created or a file stands in its place.
inline constexpr int kMaxRunsPerMinute = 99;
Result<std::string> PrepareSetFolder(std::string_view backupFolder, std::string_view alias,
                                     bool autoDir, const QDateTime& start,
                                     util::FileOps& ops = util::FileOps::System());

// The lock a run holds on a set folder (util::FileLock on the hidden file
// kSetLockFileName in it, which goes with the last holder): a backup
// exclusively while it writes, a restore or verify shared while it reads,
// so no run reads a set another is writing and no two backups write into
// one folder. Never waits: Failed,
// naming the alias (unless ""), the folder and the holder's pid where known, while
// another run has it; IoError when the lock file cannot be made or locked.
inline constexpr std::string_view kSetLockFileName = ".corvane.lock";
enum class SetAccess { kRead, kWrite };
Result<util::FileLock> LockSetFolder(std::string_view setFolder, std::string_view alias,
                                     SetAccess access);
// The read lock of a set folder; a folder where no lock file can be made (a
// read-only copy of a set) is read without one (nullopt). Failed as
// LockSetFolder while a backup writes there. A commit a killed backup left
// half-done is finished first (set_commit.h).
Result<std::optional<util::FileLock>> LockSetForReading(std::string_view setFolder,
                                                        std::string_view alias);

// Escaping of table texts into file-name bases, as described at the top.
// EscapeTableName("") is "" (no usable file name; TableFilePath refuses it).
std::string EscapeTableName(std::string_view table);
// The table text of a base: every "%XX" (hex digits, either case) decoded;
// a "%" not followed by two hex digits stays as it is, so names written by
// hand read back unchanged.
std::string UnescapeTableName(std::string_view base);

// The base of table's files. datasetFiles: the table goes the dataset path
// (.cds files), where a leading "dbo." is dropped. Use TableBaseNames for a
// whole run, which never lets that drop make two tables meet.
std::string TableBaseName(std::string_view table, bool datasetFiles);
// The bases of all tables of one run, in the order of tables. Differ for
// any two different table texts: "dbo." is dropped only where the shorter
// name is nobody else's.
// Bases longer than kMaxTableBaseBytes are shortened (see the top); each
// one shortened is added to *shortened, when given, with its table text.
inline constexpr std::size_t kMaxTableBaseBytes = 223;
using ShortenedNames = std::map<std::string, std::string>;  // base -> table text
std::vector<std::string> TableBaseNames(const std::vector<std::string>& tables, bool datasetFiles,
                                        ShortenedNames* shortened = nullptr);

// setFolder + base + the extension of kind. InvalidArgument, naming the
// table, when the file name would be empty, hold a "/" or exceed 255 bytes.
Result<std::string> TableFilePath(std::string_view setFolder, std::string_view base,
                                  TableFileKind kind);

// The name of volume `volume` (from 1) of a table: base + "_VX" + the number
// with at least three digits + ".cds": "Orders_VX001.cds", "Orders_VX1000.cds".
std::string VolumeFileName(std::string_view base, std::int64_t volume);
// setFolder + VolumeFileName(base, volume), with the checks of TableFilePath.
Result<std::string> VolumeFilePath(std::string_view setFolder, std::string_view base, int volume);

// What a data file's name says about its table.
struct TableFileName {
    std::string table;  // the table text (unescaped)
    bool volume = false;
    std::int64_t volumeNumber = 0;  // when volume: the number after "_VX"
};
// Reads a file name of a set: its extension (from the last ".") is dropped;
// a base ending in "_VX" and one or more digits (any case) after at least one
// other character is a volume of the table named by what comes before; the
// rest is unescaped, or, when shortened maps that base (a name shortened for
// its length), is the table text it maps to. nullopt when the base is empty
// (".cds").
std::optional<TableFileName> ParseTableFileName(std::string_view fileName,
                                                const ShortenedNames* shortened = nullptr);
// Whether base is a shortened base TableBaseNames gives table (for a reader
// that knows the table from elsewhere, as a .cds file's header).
bool IsShortenedBaseOf(std::string_view base, std::string_view table);
// The base of a set file's name, as ParseTableFileName finds it: without the
// extension and a volume mark, not unescaped.
std::string_view TableBaseOf(std::string_view fileName);

// The name on disk of the regular file (links followed) in setFolder called
// fileName: the exact name when that exists, else the first name in byte
// order that equals it ignoring ASCII letter case; nullopt when there is none
// or the folder cannot be read.
std::optional<std::string> FindSetFile(std::string_view setFolder, std::string_view fileName,
                                       util::FileOps& ops = util::FileOps::System());

// The regular files of a set folder listed once, to find many names as
// FindSetFile does without a listing of the folder for each.
class SetFileIndex {
public:
    // An empty index when the folder cannot be read.
    static SetFileIndex Of(std::string_view setFolder,
                           util::FileOps& ops = util::FileOps::System());
    // As FindSetFile(setFolder, fileName) when the index was made.
    std::optional<std::string> find(std::string_view fileName) const;

private:
    std::set<std::string, std::less<>> names_;
    std::map<std::string, std::string, std::less<>> byFolded_;  // lower case -> first name
};

// Names of the regular files in setFolder whose names end with extension,
// ignoring ASCII letter case, sorted by name ignoring case (so a table's
// own "T.cds" comes before its "T_VX001.cds"). Empty when the folder cannot
// be read.
std::vector<std::string> ListSetFiles(std::string_view setFolder, std::string_view extension,
                                      util::FileOps& ops = util::FileOps::System());
// The same names, but a folder that cannot be listed is an error:
// "<setFolder>: cannot list its files: <reason>", NotFound when the folder is
// missing, IoError otherwise.
Result<std::vector<std::string>> ListSetFilesOrError(std::string_view setFolder,
                                                     std::string_view extension,
                                                     util::FileOps& ops = util::FileOps::System());

// The description file <alias>_Info.Ini: one section named after the alias.
struct SetDescription {
    QDate date;              // DATE: the day the run finished its tables; invalid = no date
    QDate voidDate;          // VOIDDATE: last day the set is kept; invalid = no date
    std::string types;       // TYPES: the job type that made the set
    std::int64_t files = 0;  // FILES: tables the run meant to export
    bool compress = false;   // COMPRESS: server mode
    bool comp1 = false;      // COMP1: one-file archive
    bool sqlbcpN = false;    // SQLBCP-N: native bulk-copy format
};

// The VOIDDATE of a set that is kept for ever. A real date that never
// passes, so any reader that compares dates keeps such a set too.
QDate NeverExpires();

// "<alias>_Info.Ini".
std::string DescriptionFileName(std::string_view alias);

// The aliases whose description files setFolder holds ("<alias>_Info.Ini",
// any letter case, with an alias CheckSetAlias accepts), sorted.
std::vector<std::string> SetAliasesIn(std::string_view setFolder,
                                      util::FileOps& ops = util::FileOps::System());

// Writes setFolder's description file with the seven keys DATE, VOIDDATE,
// TYPES, FILES, COMPRESS, COMP1, SQLBCP-N in that order, replacing the file
// atomically (a crash leaves the old file or the new one; the set never looks
// complete half-way). An existing description file of the alias whose name
// differs only in letter case is the one replaced. Invalid dates are written
// empty. Errors name the alias and the file.
Status WriteSetDescription(std::string_view setFolder, std::string_view alias,
                           const SetDescription& description,
                           util::FileOps& ops = util::FileOps::System());

// Reads setFolder's description file (name matched ignoring case) from the
// section named alias: dates as yyyy-mm-dd (anything else gives an invalid
// date), TYPES as text, FILES and the flags as integers (leading digits;
// non-zero is true), each with its default when missing. NotFound when the
// folder holds no description file of the alias, IoError when it cannot be
// read; both name the alias.
Result<SetDescription> ReadSetDescription(std::string_view setFolder, std::string_view alias,
                                          util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::engine
