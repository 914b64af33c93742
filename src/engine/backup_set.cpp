/*
 * Maps a backup run's tables to file names in a set folder and back, and manages the folder
 * itself: it creates it, locks it and reads or writes its <alias>_Info.Ini description. On the way
 * out, table texts are escaped (EscapeTableName), may lose "dbo." (PlainBaseNames), and are hashed
 * short when too long (TableBaseNames). Only then does TableFilePath or VolumeFilePath add the
 * extension and check the length. ParseTableFileName, TableBaseOf and UnescapeTableName undo these
 * steps when reading. Lookups inside a set ignore ASCII letter case, but an exact name is
 * preferred and ties go to the first name in byte order, so writers and readers settle on the same
 * file.
 */
#include "engine/backup_set.h"

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "engine/set_commit.h"
#include "util/paths.h"
#include "util/profile_file.h"
#include "util/text.h"

namespace corvane::engine {
namespace {

// Longest file name most Linux file systems take (NAME_MAX).
constexpr std::size_t kMaxFileName = 255;

// Dropped only from dataset-path files, and only in this exact case; "DBO.x" keeps its prefix.
constexpr std::string_view kDboPrefix = "dbo.";
// The mark between a table's base and its volume number, as in "Orders_VX001.cds".
constexpr std::string_view kVolumeMark = "_VX";

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EndsWithIgnoringCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           util::EqualsIgnoringAsciiCase(s.substr(s.size() - suffix.size()), suffix);
}

// ASCII digits only, so digits in other scripts never count toward a volume number or a date.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Where "_VX" starts when base ends in "_VX" and at least one digit (any
// case); npos otherwise.
std::size_t VolumeMarkAt(std::string_view base) {
    // Walks back over trailing digits: for "T_VX001" digits stops at 4. Since 4 >= 3, the mark is
    // at 1, and "_VX" there is returned as 1.
    std::size_t digits = base.size();
    while (digits > 0 && IsDigit(base[digits - 1])) --digits;
    // No trailing digit, or no room for "_VX" before them, means no mark; "_VX1" still gives 0,
    // which TableBaseOf then refuses.
    if (digits == base.size() || digits < kVolumeMark.size()) return std::string_view::npos;
    const std::size_t mark = digits - kVolumeMark.size();
    if (!util::EqualsIgnoringAsciiCase(base.substr(mark, kVolumeMark.size()), kVolumeMark)) {
        return std::string_view::npos;
    }
    return mark;
}

bool NeedsEscape(unsigned char c) {
    // Bytes from 0x80 up pass through, so UTF-8 names keep their characters on disk.
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
        case '%':  // the escape itself
        case '.':  // schema separator and dotted names; also keeps out "." and ".."
        case '/':  // path separators
        case '\\':
        case '"':  // not allowed in file names elsewhere, and the archiver's
        case '*':  // pattern characters
        case ':':
        case '<':
        case '>':
        case '?':
        case '|':
            return true;
        default:
            return false;
    }
}

void AppendEscaped(std::string& out, unsigned char c) {
    // Upper-case digits, so "." always becomes "%2E"; UnescapeTableName accepts either case.
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

// -1 tells UnescapeTableName to keep a "%" that is not followed by two hex digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Status CheckFileName(std::string_view name, std::string_view base) {
    if (base.empty()) return Status::InvalidArgument("a table without a name has no file name");
    // Bases made by EscapeTableName never hold these bytes; this catches bases given by other
    // callers.
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return Status::InvalidArgument("table file name \"" + std::string(name) +
                                       "\" is not a plain file name");
    }
    // Example: a shortened base of 217 bytes plus ".cds" is 221 bytes and passes; only names over
    // 255 are refused.
    if (name.size() > kMaxFileName) {
        return Status::InvalidArgument("table \"" + UnescapeTableName(base) +
                                       "\": its file name is longer than 255 bytes");
    }
    return Status::Ok();
}

// What is kept of a base too long for a file name: enough to tell the
// table by eye, room left for "~", the hash, a volume mark and an extension.
constexpr std::size_t kShortenedPrefixBytes = 200;

// base shortened to its first bytes + "~" + the hash of table (salted by
// attempt, to step around a base some other table already has).
std::string ShortenBase(std::string_view base, std::string_view table, unsigned attempt) {
    // Callers pass only bases longer than kMaxTableBaseBytes (223), so cut is 200 and indexes a
    // byte inside base.
    std::size_t cut = std::min(base.size(), kShortenedPrefixBytes);
    // Never inside a "%XX" escape nor inside a UTF-8 character.
    for (std::size_t back = 1; back <= 2 && back <= cut; ++back) {
        // A "%" one or two bytes before the cut would split its escape, so the cut moves to just
        // before it: with "%" at byte 199 the prefix keeps 199 bytes.
        if (base[cut - back] == '%') {
            cut -= back;
            break;
        }
    }
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    // "~" plus 16 hex digits plus the terminator is 18 bytes. A shortened base is therefore at
    // most 200 + 17 = 217 bytes, within kMaxTableBaseBytes.
    char hash[24];
    // Hashing the table text rather than the base keeps two tables with the same first 200 bytes
    // apart. The attempt number seeds the hash, so each retry gives another value.
    std::snprintf(
        hash, sizeof hash, "~%016llx",
        static_cast<unsigned long long>(XXH3_64bits_withSeed(table.data(), table.size(), attempt)));
    return std::string(base.substr(0, cut)) + hash;
}

std::string TwoDigits(int n) {
    char buf[8];
    // Only the last two digits are kept, so year 2004 becomes "04" in the folder name.
    std::snprintf(buf, sizeof buf, "%02d", n % 100);
    return buf;
}

std::string DateText(const QDate& d) {
    // An invalid date is written as an empty value, and ParseDate reads that back as invalid.
    if (!d.isValid()) return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year(), d.month(), d.day());
    return buf;
}

// Exactly "yyyy-mm-dd"; anything else (another locale's short date) is no date.
QDate ParseDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return {};
    int parts[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t lengths[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p) {
        for (std::size_t i = 0; i < lengths[p]; ++i) {
            const char c = s[starts[p] + i];
            if (!IsDigit(c)) return {};
            parts[p] = parts[p] * 10 + (c - '0');
        }
    }
    // QDate checks the calendar, so a well-formed but impossible date reads as no date.
    return QDate(parts[0], parts[1], parts[2]);  // invalid for 2024-02-30 and the like
}

// Profile integers: optional sign and leading digits, 0 when there are none.
std::int64_t ParseInteger(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    // Only one sign is taken; "--5" reads as 0 because the digit loop stops at the second "-".
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    std::int64_t value = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        const int digit = s[i] - '0';
        // Saturates instead of overflowing: once another digit would pass the int64 maximum, the
        // value stays at the maximum; negation of that cannot overflow.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return negative ? -value : value;
}

// The prefix that the errors of PrepareSetFolder, LockSetFolder and the description functions put
// before their text.
std::string AliasContext(std::string_view alias) {
    return "alias " + std::string(alias) + ": ";
}

}  // namespace

std::string_view ExtensionOf(TableFileKind kind) {
    switch (kind) {
        case TableFileKind::kDataset:
            return ".cds";
        case TableFileKind::kBulkCopyText:
            return ".TXT";
        case TableFileKind::kServerExport:
            return ".csv";
        case TableFileKind::kStructureScript:
            return ".Sql";
        case TableFileKind::kIndexScript:
            return ".Idx";
        case TableFileKind::kTableArchive:
            return ".rar";
    }
    // Reached only for a value outside the enumerators; it falls back to the dataset extension.
    return ".cds";
}

std::string ReplaceExtension(std::string_view fileName, std::string_view extension) {
    const std::size_t slash = fileName.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    // A dot inside a folder name is not an extension: "dir.v1/Orders" becomes "dir.v1/Orders.cds",
    // not "dir.cds".
    const std::size_t dot = fileName.rfind('.');
    const std::string_view stem =
        (dot != std::string_view::npos && dot >= nameStart) ? fileName.substr(0, dot) : fileName;
    std::string out(stem);
    out += extension;
    return out;
}

Status CheckSetAlias(std::string_view alias) {
    auto bad = [&](std::string_view why) {
        return Status::InvalidArgument("alias \"" + std::string(alias) + "\" " + std::string(why));
    };
    if (alias.empty()) return Status::InvalidArgument("the job names no alias");
    // Checked byte by byte, so UTF-8 aliases pass; only "/", "]" and control bytes are refused.
    for (char c : alias) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/') return bad("holds a \"/\" and cannot name a set folder");
        if (c == ']') return bad("holds a \"]\" and cannot name a section of the description file");
        if (u < 0x20 || u == 0x7F) return bad("holds a control character");
    }
    if (alias.front() == ' ' || alias.back() == ' ') return bad("begins or ends with a blank");
    // With 240 bytes the folder name alias + "_yymmdd_hhnn_99" is at most 255 bytes.
    if (alias.size() > kMaxSetAliasBytes) {
        return bad("is longer than " + std::to_string(kMaxSetAliasBytes) +
                   " bytes, too long for the names of its set's files and folders");
    }
    return Status::Ok();
}

std::string SetFolderName(std::string_view alias, const QDateTime& start) {
    const QDate d = start.date();
    const QTime t = start.time();
    std::string name(alias);
    name += '_';
    name += TwoDigits(d.year()) + TwoDigits(d.month()) + TwoDigits(d.day());
    name += '_';
    name += TwoDigits(t.hour()) + TwoDigits(t.minute());
    return name;
}

Result<std::string> PrepareSetFolder(std::string_view backupFolder, std::string_view alias,
                                     bool autoDir, const QDateTime& start, util::FileOps& ops) {
    if (Status s = CheckSetAlias(alias); !s.ok()) return s;
    if (backupFolder.empty()) {
        return Status::InvalidArgument(AliasContext(alias) + "the job names no backup folder");
    }
    // The trailing slash lets the folder name be appended directly.
    const std::string base = util::WithTrailingSlash(backupFolder);
    if (!autoDir) {
        if (!util::IsFolder(ops, base)) {
            return Status::NotFound(AliasContext(alias) + "backup folder " + base +
                                    " does not exist");
        }
        return base;
    }
    // Parents are created only in the autoDir branch; without autoDir the folder must already
    // exist.
    if (util::MakeFolders(ops, base) != 0) {
        return Status::IoError(AliasContext(alias) + "cannot create backup folder " + base + ": " +
                               std::strerror(errno));
    }
    // A folder of its own for every run: a second run in the same minute
    // gets "<name>_2", and so on, never the first run's folder.
    const std::string name = SetFolderName(alias, start);
    for (int n = 1; n <= kMaxRunsPerMinute; ++n) {
        const std::string folder = base + name + (n == 1 ? "" : "_" + std::to_string(n)) + "/";
        // mkdir refuses a name that already exists, which is what lets a second run in the same
        // minute move on to "_2" instead of sharing a folder.
        if (ops.mkdir(folder.c_str(), 0777) == 0) return folder;
        // Any error other than EEXIST stops the search at once; a name is skipped only because it
        // exists.
        if (errno != EEXIST) {
            return Status::IoError(AliasContext(alias) + "cannot create set folder " + folder +
                                   ": " + std::strerror(errno));
        }
    }
    return Status::Failed(AliasContext(alias) + "more than " + std::to_string(kMaxRunsPerMinute) +
                          " set folders " + base + name + "_N were made in one minute");
}

Result<std::optional<util::FileLock>> LockSetForReading(std::string_view setFolder,
                                                        std::string_view alias) {
    // Recovery writes into the set, so it needs the exclusive lock, not the shared one taken
    // below.
    if (HasCommittedStaging(setFolder)) {
        // A commit a killed backup left half-done is finished first.
        auto writing = LockSetFolder(setFolder, alias, SetAccess::kWrite);
        // writing lives only inside this block and is gone before the shared lock is asked for.
        if (writing.ok()) {
            if (Status s = RecoverSetFolder(setFolder); !s.ok()) return s;
        } else if (writing.status().code() == StatusCode::kFailed) {
            return writing.status();
        }
    }
    auto lock = LockSetFolder(setFolder, alias, SetAccess::kRead);
    if (lock.ok()) return std::optional<util::FileLock>(std::move(*lock));
    // Another run writing is an error. Any other lock failure means reading without a lock
    // (nullopt), as for a set on read-only media.
    if (lock.status().code() == StatusCode::kFailed) return lock.status();
    return std::optional<util::FileLock>();
}

Result<util::FileLock> LockSetFolder(std::string_view setFolder, std::string_view alias,
                                     SetAccess access) {
    const std::string folder = util::WithTrailingSlash(setFolder);
    long holder = 0;
    // Take reports the pid of the current holder in holder when it refuses; with removeWhenLast
    // the lock file is removed when its last holder lets go.
    auto lock = util::FileLock::Take(folder + std::string(kSetLockFileName),
                                     access == SetAccess::kWrite ? util::FileLock::Mode::kExclusive
                                                                 : util::FileLock::Mode::kShared,
                                     &holder, /*removeWhenLast=*/true);
    // Only a held lock (Failed) gets the friendlier message below; IoError and other codes pass
    // through unchanged.
    if (lock.ok() || lock.status().code() != StatusCode::kFailed) return lock;
    const std::string who = holder > 0 ? " (pid " + std::to_string(holder) + ")" : "";
    if (access == SetAccess::kWrite) {
        return Status::Failed((alias.empty() ? std::string() : AliasContext(alias)) +
                              "another run" + who + " is working with the set in " + folder +
                              "; try again when it has ended");
    }
    // A shared request is refused only while someone holds the lock exclusively, so the message
    // names a backup.
    return Status::Failed((alias.empty() ? std::string() : AliasContext(alias)) + "a backup" + who +
                          " is writing into " + folder + "; try again when it has ended");
}

std::string EscapeTableName(std::string_view table) {
    std::string out;
    out.reserve(table.size());
    for (char c : table) {
        const auto u = static_cast<unsigned char>(c);
        if (NeedsEscape(u)) {
            AppendEscaped(out, u);
        } else {
            out += c;
        }
    }
    // Checked after escaping, on the base that will be on disk: "T_VX001" becomes "T%5FVX001",
    // which VolumeMarkAt no longer matches.
    const std::size_t mark = VolumeMarkAt(out);
    if (mark != std::string::npos) out.replace(mark, 1, "%5F");
    return out;
}

// Decodes one escape at a time, left to right; decoded bytes are never scanned again, so "%252E"
// gives "%2E", not ".".
std::string UnescapeTableName(std::string_view base) {
    std::string out;
    out.reserve(base.size());
    for (std::size_t i = 0; i < base.size(); ++i) {
        // i + 2 < size makes sure both hex digits exist: "a%2E" (size 4) decodes at i = 1 to "a.".
        if (base[i] == '%' && i + 2 < base.size()) {
            const int hi = HexValue(base[i + 1]);
            const int lo = HexValue(base[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += base[i];
    }
    return out;
}

std::string TableBaseName(std::string_view table, bool datasetFiles) {
    // A table named exactly "dbo." keeps its prefix, because dropping it would leave an empty
    // base.
    if (datasetFiles && table.size() > kDboPrefix.size() && table.starts_with(kDboPrefix)) {
        table.remove_prefix(kDboPrefix.size());
    }
    return EscapeTableName(table);
}

// The bases before any is shortened for its length.
static std::vector<std::string> PlainBaseNames(const std::vector<std::string>& tables,
                                               bool datasetFiles) {
    std::vector<std::string> bases;
    bases.reserve(tables.size());
    for (const std::string& t : tables) bases.push_back(EscapeTableName(t));
    if (!datasetFiles) return bases;

    // Dropping "dbo." is safe only where the shorter name is no other table's
    // base and no other "dbo." table drops to it as well.
    std::unordered_set<std::string> taken(bases.begin(), bases.end());
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> clashing;
    // Example: tables "dbo.Orders" and "Orders" give bases "dbo%2EOrders" and "Orders". The drop
    // to "Orders" is taken, so the first table keeps "dbo%2EOrders".
    std::vector<std::string> shortened(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        shortened[i] = TableBaseName(tables[i], true);
        // Tables without a droppable "dbo." escape the same either way and take no part in clash
        // detection.
        if (shortened[i] == bases[i]) continue;
        // A second table dropping to the same name marks that name, and every table dropping to it
        // keeps its full base; the list order does not matter.
        if (!seen.insert(shortened[i]).second) clashing.insert(shortened[i]);
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (shortened[i] == bases[i]) continue;
        if (!taken.contains(shortened[i]) && !clashing.contains(shortened[i])) {
            bases[i] = shortened[i];
        }
    }
    return bases;
}

std::vector<std::string> TableBaseNames(const std::vector<std::string>& tables, bool datasetFiles,
                                        ShortenedNames* shortened) {
    std::vector<std::string> bases = PlainBaseNames(tables, datasetFiles);
    std::unordered_set<std::string> taken;
    for (const std::string& b : bases) {
        // Lower-cased because the readers match names without regard to case: "Orders" and
        // "ORDERS" would collide once shortened. Long bases are left out because they will be
        // replaced.
        if (b.size() <= kMaxTableBaseBytes) taken.insert(util::AsciiLower(b));
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (bases[i].size() <= kMaxTableBaseBytes) continue;
        // Names in a set folder are matched ignoring letter case, so a
        // shortened base must differ from every other one in more than case.
        std::string s;
        for (unsigned attempt = 0;; ++attempt) {
            s = ShortenBase(bases[i], tables[i], attempt);
            // Each accepted shortened base also joins taken, so two long tables sharing their
            // first 200 bytes cannot end up with the same name.
            if (taken.insert(util::AsciiLower(s)).second) break;
        }
        bases[i] = s;
        // Only shortened bases are recorded; every other base reads back with UnescapeTableName.
        if (shortened) (*shortened)[s] = tables[i];
    }
    return bases;
}

Result<std::string> TableFilePath(std::string_view setFolder, std::string_view base,
                                  TableFileKind kind) {
    const std::string name = std::string(base) + std::string(ExtensionOf(kind));
    // The check runs on base plus extension, so a base of up to 251 bytes passes with a four-byte
    // extension.
    if (Status s = CheckFileName(name, base); !s.ok()) return s;
    return util::WithTrailingSlash(setFolder) + name;
}

std::string VolumeFileName(std::string_view base, std::int64_t volume) {
    char number[24];
    // At least three digits: 1 gives "001", 1000 gives "1000".
    std::snprintf(number, sizeof number, "%03lld", static_cast<long long>(volume));
    return std::string(base) + std::string(kVolumeMark) + number +
           std::string(ExtensionOf(TableFileKind::kDataset));
}

Result<std::string> VolumeFilePath(std::string_view setFolder, std::string_view base, int volume) {
    // Volume 0 or below is refused before any name is built.
    if (volume < 1) return Status::InvalidArgument("volume numbers start at 1");
    const std::string name = VolumeFileName(base, volume);
    if (Status s = CheckFileName(name, base); !s.ok()) return s;
    return util::WithTrailingSlash(setFolder) + name;
}

std::optional<TableFileName> ParseTableFileName(std::string_view fileName,
                                                const ShortenedNames* shortened) {
    const std::size_t dot = fileName.rfind('.');
    std::string_view base = dot == std::string_view::npos ? fileName : fileName.substr(0, dot);
    TableFileName out;
    const std::string_view own = TableBaseOf(fileName);
    // TableBaseOf shortens the base only when it found a volume mark. Example: "Orders_VX012.cds"
    // gives base "Orders_VX012" and own "Orders", so the number read after "_VX" is 12.
    if (own.size() < base.size()) {
        out.volume = true;
        out.volumeNumber = ParseInteger(base.substr(own.size() + kVolumeMark.size()));
        base = own;
    }
    if (base.empty()) return std::nullopt;
    // The lookup uses the base without its volume mark, so volumes of a shortened table map to
    // their table as well. The match is exact in case.
    if (shortened) {
        if (auto it = shortened->find(std::string(base)); it != shortened->end()) {
            out.table = it->second;
            return out;
        }
    }
    out.table = UnescapeTableName(base);
    return out;
}

bool IsShortenedBaseOf(std::string_view base, std::string_view table) {
    // The salt steps past clashes only, so the first few attempts cover
    // every name a run gives.
    constexpr unsigned kAttempts = 8;
    // Both paths are tried because the reader does not know whether "dbo." was dropped for this
    // table.
    for (bool datasetFiles : {false, true}) {
        const std::string plain = TableBaseName(table, datasetFiles);
        // A plain base that fits was never shortened, so it cannot produce this name.
        if (plain.size() <= kMaxTableBaseBytes) continue;
        for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
            if (ShortenBase(plain, table, attempt) == base) return true;
        }
    }
    return false;
}

std::string_view TableBaseOf(std::string_view fileName) {
    const std::size_t dot = fileName.rfind('.');
    std::string_view base = dot == std::string_view::npos ? fileName : fileName.substr(0, dot);
    const std::size_t mark = VolumeMarkAt(base);
    // mark > 0 keeps a name such as "_VX1.cds" as the base "_VX1" rather than a volume of a table
    // with no name.
    return mark != std::string_view::npos && mark > 0 ? base.substr(0, mark) : base;
}

std::optional<std::string> FindSetFile(std::string_view setFolder, std::string_view fileName,
                                       util::FileOps& ops) {
    // A name with "/" could point outside the set folder, so it is refused before any lookup.
    if (fileName.empty() || fileName.find('/') != std::string_view::npos) return std::nullopt;
    const std::string folder = util::WithTrailingSlash(setFolder);
    // Exact match first, without listing the folder, so "Orders" and "ORDERS" each find their own
    // file.
    if (util::IsRegularFile(ops, folder + std::string(fileName))) return std::string(fileName);
    std::vector<util::FolderEntry> entries;
    if (ops.listFolder(folder.c_str(), &entries) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const util::FolderEntry& e : entries) {
        if (e.isDirectory || !util::EqualsIgnoringAsciiCase(e.name, fileName)) continue;
        // Names not smaller than the current choice are skipped before IsRegularEntry runs, so it
        // is called only for possible winners.
        if (found && !(e.name < *found)) continue;
        if (util::IsRegularEntry(ops, folder, e)) found = e.name;
    }
    return found;
}

SetFileIndex SetFileIndex::Of(std::string_view setFolder, util::FileOps& ops) {
    SetFileIndex index;
    const std::string folder = util::WithTrailingSlash(setFolder);
    std::vector<util::FolderEntry> entries;
    if (ops.listFolder(folder.c_str(), &entries) != 0) return index;
    for (const util::FolderEntry& e : entries) {
        // Both maps hold regular files only, as in FindSetFile.
        if (!util::IsRegularEntry(ops, folder, e)) continue;
        index.names_.insert(e.name);
        auto [it, added] = index.byFolded_.emplace(util::AsciiLower(e.name), e.name);
        // When names differ only in case, the smallest in byte order wins, the same choice
        // FindSetFile makes.
        if (!added && e.name < it->second) it->second = e.name;
    }
    return index;
}

std::optional<std::string> SetFileIndex::find(std::string_view fileName) const {
    // An exact name wins over the folded map, as in FindSetFile.
    if (names_.contains(fileName)) return std::string(fileName);
    const auto it = byFolded_.find(util::AsciiLower(fileName));
    if (it == byFolded_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ListSetFiles(std::string_view setFolder, std::string_view extension,
                                      util::FileOps& ops) {
    Result<std::vector<std::string>> names = ListSetFilesOrError(setFolder, extension, ops);
    // Any listing error, including a missing folder, turns into an empty list.
    return names.ok() ? std::move(names).value() : std::vector<std::string>();
}

Result<std::vector<std::string>> ListSetFilesOrError(std::string_view setFolder,
                                                     std::string_view extension,
                                                     util::FileOps& ops) {
    const std::string folder = util::WithTrailingSlash(setFolder);
    std::vector<util::FolderEntry> entries;
    if (ops.listFolder(folder.c_str(), &entries) != 0) {
        // errno is saved at once, before building the message can change it.
        const int err = errno;
        std::string message = folder + ": cannot list its files: " + std::strerror(err);
        if (err == ENOENT) return Status::NotFound(std::move(message));
        return Status::IoError(std::move(message));
    }
    std::vector<std::string> names;
    for (util::FolderEntry& e : entries) {
        // The suffix test ignores case, so ".cds" also lists "T.CDS"; an empty extension lists
        // every regular file.
        if (e.isDirectory || !EndsWithIgnoringCase(e.name, extension)) continue;
        if (!util::IsRegularEntry(ops, folder, e)) continue;
        names.push_back(std::move(e.name));
    }
    // Compares after folding to lower case, with byte order as tie-breaker, so the sort order is
    // total and stable from run to run. Folding to lower case puts "_" (0x5F) below letters, and
    // "." (0x2E) below "_", so "T.cds" comes before "T_VX001.cds".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const bool lessFolded = std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](char x, char y) { return FoldAscii(x) < FoldAscii(y); });
        if (lessFolded) return true;
        if (util::EqualsIgnoringAsciiCase(a, b)) return a < b;
        return false;
    });
    return names;
}

QDate NeverExpires() {
    return QDate(9999, 12, 31);
}

std::string DescriptionFileName(std::string_view alias) {
    return std::string(alias) + "_Info.Ini";
}

Status WriteSetDescription(std::string_view setFolder, std::string_view alias,
                           const SetDescription& description, util::FileOps& ops) {
    if (Status s = CheckSetAlias(alias); !s.ok()) return s;
    const std::string folder = util::WithTrailingSlash(setFolder);
    // An existing description file with a differently cased name is rewritten under that name, so
    // the set never ends up with two.
    const std::string name =
        FindSetFile(folder, DescriptionFileName(alias), ops).value_or(DescriptionFileName(alias));

    util::ProfileFile ini;
    const std::string section(alias);
    ini.setValue(section, "DATE", DateText(description.date));
    ini.setValue(section, "VOIDDATE", DateText(description.voidDate));
    ini.setValue(section, "TYPES", description.types);
    ini.setValue(section, "FILES", std::to_string(description.files));
    ini.setValue(section, "COMPRESS", description.compress ? "1" : "0");
    ini.setValue(section, "COMP1", description.comp1 ? "1" : "0");
    ini.setValue(section, "SQLBCP-N", description.sqlbcpN ? "1" : "0");
    // Mode 0600 limits the file to its owner.
    if (Status s = ini.save(folder + name, 0600, ops); !s.ok()) {
        return Status::Error(s.code(), AliasContext(alias) + "cannot write the description file " +
                                           folder + name + ": " + s.message());
    }
    return Status::Ok();
}

std::vector<std::string> SetAliasesIn(std::string_view setFolder, util::FileOps& ops) {
    constexpr std::string_view kSuffix = "_Info.Ini";
    std::vector<std::string> aliases;
    for (const std::string& name : ListSetFiles(setFolder, kSuffix, ops)) {
        // The alias keeps the case it has on disk, since the suffix was matched without regard to
        // case.
        std::string alias = name.substr(0, name.size() - kSuffix.size());
        // Drops names whose alias is unusable, such as an empty one from a bare "_Info.Ini"; the
        // sort below is byte order.
        if (CheckSetAlias(alias).ok()) aliases.push_back(std::move(alias));
    }
    std::sort(aliases.begin(), aliases.end());
    return aliases;
}

Result<SetDescription> ReadSetDescription(std::string_view setFolder, std::string_view alias,
                                          util::FileOps& ops) {
    if (Status s = CheckSetAlias(alias); !s.ok()) return s;
    const std::string folder = util::WithTrailingSlash(setFolder);
    const std::optional<std::string> name = FindSetFile(folder, DescriptionFileName(alias), ops);
    if (!name) {
        return Status::NotFound(AliasContext(alias) + "no description file " +
                                DescriptionFileName(alias) + " in " + folder);
    }
    Result<util::ProfileFile> ini = util::ProfileFile::Load(folder + *name, ops);
    // The load error's code is kept, so callers can still tell its kind of failure.
    if (!ini.ok()) {
        return Status::Error(
            ini.status().code(),
            AliasContext(alias) + "cannot read the description file: " + ini.status().message());
    }
    const std::string section(alias);
    // A missing key reads as "", which gives an invalid date, empty TYPES, FILES 0 and false
    // flags.
    auto text = [&](std::string_view key) { return ini->valueOr(section, key, ""); };
    SetDescription d;
    d.date = ParseDate(text("DATE"));
    d.voidDate = ParseDate(text("VOIDDATE"));
    d.types = text("TYPES");
    d.files = ParseInteger(text("FILES"));
    d.compress = ParseInteger(text("COMPRESS")) != 0;
    d.comp1 = ParseInteger(text("COMP1")) != 0;
    d.sqlbcpN = ParseInteger(text("SQLBCP-N")) != 0;
    return d;
}

}  // namespace corvane::engine
