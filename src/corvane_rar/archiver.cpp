/*
 * Packs files into zip, 7z or compressed tar archives and extracts archives, on top of libarchive.
 * Pack expands the file arguments, wildcards allowed in the base name only, into unique sources,
 * streams each into a temporary AtomicFile that commit puts in place, and with -df deletes only
 * sources unchanged since they were read. For tar.zst the bytes pass through a zstd stage that
 * ends one checksummed frame per member. Extract flattens each member to its base name, refuses
 * members that escape the folder or are not plain files, and writes each through a temporary file
 * renamed into place. SetTemp and ClearTemp bracket each temporary file so a signal handler can
 * remove it.
 */
#include "corvane_rar/archiver.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "util/atomic_file.h"

namespace corvane::rar {
namespace {

// One 1 MiB buffer size for file reads, extraction writes and libarchive's read block.
constexpr std::size_t kBlock = 1 << 20;

// ---- Removing a temporary file when the process is stopped by a signal ----
//
// A killed pack or extract must not leave a temporary file behind in the set
// folder. Only async-signal-safe calls happen in the handler.

char g_tempPath[PATH_MAX];
// Cleared before g_tempPath is rewritten and set after, so the handler never unlinks a half-copied
// path.
volatile sig_atomic_t g_haveTemp = 0;

// Restoring the default action and raising again ends the process with the same signal after the
// unlink.
void OnSignal(int sig) {
    if (g_haveTemp) unlink(g_tempPath);
    signal(sig, SIG_DFL);
    raise(sig);
}

// The static flag installs the handlers once per process; later Pack or Extract calls return at
// once.
void InstallSignalCleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void SetTemp(const std::string& path) {
    g_haveTemp = 0;
    // A path that cannot fit with its terminating NUL (size at least PATH_MAX) stays untracked,
    // and the handler then removes nothing.
    if (path.empty() || path.size() >= sizeof g_tempPath) return;
    std::memcpy(g_tempPath, path.c_str(), path.size() + 1);
    g_haveTemp = 1;
}

void ClearTemp() {
    g_haveTemp = 0;
}

// ---- Small helpers ----

std::string Errno(int err) {
    return std::strerror(err);
}

// An Outcome with exit 0 is success; callers test o.exit and return the first nonzero one.
Outcome Fail(int exit, std::string message) {
    return {exit, std::move(message)};
}

// "a/b/c" gives "c", "c" gives "c", and "a/" gives an empty name.
std::string BaseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "a/b" gives "a", "/x" gives "/", and "x" gives ".", so a bare pattern is read from the current
// folder.
std::string DirName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// Join("a", "b") and Join("a/", "b") both give "a/b"; Join("", "b") gives "b".
std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool HasWildcard(std::string_view s) {
    return s.find_first_of("*?") != std::string_view::npos;
}

// The byte length of the UTF-8 character starting at s[i], clamped to the text.
std::size_t CharLength(std::string_view s, std::size_t i) {
    // The lead byte decides: below 0xC0 (ASCII or a stray continuation byte) is 1, up to 0xDF is
    // 2, up to 0xEF is 3, else 4; for "é" the lead byte 0xC3 gives 2. The min keeps a truncated
    // sequence at the end from stepping past the text.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - i);
}

// Folds ASCII letters only; bytes of other characters must match exactly.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Device and inode name a file whatever the path, so "a", "./a" and a hard link to it count as one
// file.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const FileId& o) const { return std::tie(dev, ino) < std::tie(o.dev, o.ino); }
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

struct Source {
    std::string path;
    std::string member;  // the name stored in the archive
    FileId id;
    // As read while packing; -df deletes only a file that still looks like this.
    off_t size = 0;
    timespec mtime{};
};

// ---- Expanding the file arguments ----

Outcome Expand(const std::vector<std::string>& args, const PackOptions& options,
               const FileId* archiveId, std::vector<Source>& out) {
    // Duplicates by identity are dropped quietly, and the archive being replaced is never packed
    // into itself when a pattern also matches it.
    std::set<FileId> seen;
    auto add = [&](const std::string& path, const struct stat& st) {
        const FileId id{st.st_dev, st.st_ino};
        if ((archiveId && id == *archiveId) || !seen.insert(id).second) return;
        out.push_back({path, {}, id, st.st_size, st.st_mtim});
    };

    for (const std::string& arg : args) {
        const std::string name = BaseName(arg);
        if (!HasWildcard(name)) {
            struct stat st {};
            // lstat, so a named symbolic link is refused as not a regular file instead of being
            // followed.
            if (lstat(arg.c_str(), &st) != 0)
                return Fail(kOpenError, "cannot open " + arg + ": " + Errno(errno));
            if (!S_ISREG(st.st_mode))
                return Fail(kOpenError, "cannot pack " + arg + ": not a regular file");
            add(arg, st);
            continue;
        }
        const std::string folder = DirName(arg);
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
        if (!dir) return Fail(kOpenError, "cannot read folder " + folder + ": " + Errno(errno));
        // rar reads "*.*" as every file, with or without a dot.
        const std::string pattern = name == "*.*" ? "*" : name;
        std::vector<std::string> names;
        // readdir returns null both at the end and on error; only errno, reset here, tells them
        // apart.
        errno = 0;
        while (const dirent* d = readdir(dir.get())) {
            const std::string_view n = d->d_name;
            if (n != "." && n != ".." && MatchesPattern(pattern, n)) names.emplace_back(n);
        }
        if (errno != 0)
            return Fail(kOpenError, "cannot read folder " + folder + ": " + Errno(errno));
        // Sorting makes the member order independent of the folder's listing order.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            const std::string path = folder == "." && arg.rfind("./", 0) != 0 ? n : Join(folder, n);
            struct stat st {};
            // Only regular files: a pattern never follows a link out of the set.
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) add(path, st);
        }
    }

    std::map<std::string, const std::string*> names;
    for (Source& s : out) {
        if (options.flatNames) {
            s.member = BaseName(s.path);
        } else {
            std::string_view p = s.path;
            while (!p.empty() && p.front() == '/') p.remove_prefix(1);
            s.member = std::string(p);
            // Wrapping in slashes catches ".." as the first, last or only part: "../x" becomes
            // "/../x/".
            if (("/" + s.member + "/").find("/../") != std::string::npos)
                return Fail(kUsage, "cannot store " + s.path + " with its folders; use -ep");
        }
        // Two paths mapping to one member, such as "a/x" and "b/x" under flat names, stop the pack
        // before anything is written.
        auto [it, fresh] = names.emplace(s.member, &s.path);
        if (!fresh)
            return Fail(kFatal, "two files would be stored as " + s.member + ": " + *it->second +
                                    " and " + s.path);
    }
    return {};
}

// ---- Writing ----

// Where libarchive's output goes: straight into the temporary file, or for
// tar.zst through our own zstd stage first. libarchive's zstd filter writes
// frames without a content checksum; ours sets one, so that extraction detects
// any damage to the data, as zip's CRC would.
struct WriteTarget {
    // error keeps the first write or zstd failure, so the caller reports its cause.
    util::AtomicFile* file;
    Status error;
    ZSTD_CCtx* zstd = nullptr;
    std::vector<char> out;

    bool Emit(const void* data, std::size_t size) {
        Status s = file->write(std::string_view(static_cast<const char*>(data), size));
        const bool ok = s.ok();
        if (!ok) error = std::move(s);
        return ok;
    }

    // Feeds bytes through the compressor; `end` closes the frame.
    bool Compress(const void* data, std::size_t size, bool end) {
        ZSTD_inBuffer in{data, size, 0};
        for (;;) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            const std::size_t left =
                ZSTD_compressStream2(zstd, &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(left)) {
                error = Status::Failed(std::string("zstd: ") + ZSTD_getErrorName(left));
                return false;
            }
            if (o.pos > 0 && !Emit(out.data(), o.pos)) return false;
            // In continue mode all input consumed suffices; in end mode zstd returns 0 only once
            // the frame is fully flushed, so the loop repeats until then.
            if (end ? left == 0 : in.pos == in.size) return true;
        }
    }
};

// Returning -1 makes libarchive fail the write; the cause stays in target->error.
la_ssize_t WriteCallback(archive*, void* client, const void* data, size_t size) {
    auto* t = static_cast<WriteTarget*>(client);
    const bool ok = t->zstd ? t->Compress(data, size, false) : t->Emit(data, size);
    return ok ? static_cast<la_ssize_t>(size) : -1;
}

// Configures `a` for `f`; an error text, or empty.
std::string SetFormat(archive* a, const WriteFormat& f) {
    // Turns a libarchive result into empty text on success or the archive's error string.
    auto check = [&](int r) { return r == ARCHIVE_OK ? std::string() : archive_error_string(a); };
    const std::string level = std::to_string(f.level);
    std::string err;
    switch (f.kind) {
        case WriteFormat::kZip:
            err = check(archive_write_set_format_zip(a));
            // store wins over a level; a negative level leaves the format's default compression
            // level.
            if (err.empty() && f.store)
                err = check(archive_write_set_format_option(a, "zip", "compression", "store"));
            else if (err.empty() && f.level >= 0)
                err = check(
                    archive_write_set_format_option(a, "zip", "compression-level", level.c_str()));
            return err;
        case WriteFormat::k7z:
            err = check(archive_write_set_format_7zip(a));
            if (err.empty() && f.store)
                err = check(archive_write_set_format_option(a, "7zip", "compression", "store"));
            else if (err.empty() && f.level >= 0)
                err = check(
                    archive_write_set_format_option(a, "7zip", "compression-level", level.c_str()));
            return err;
        case WriteFormat::kTarZstd:
            // No libarchive filter here: WriteTarget compresses the tar stream itself.
            return check(archive_write_set_format_pax_restricted(a));
        case WriteFormat::kTarGzip:
        case WriteFormat::kTarXz: {
            err = check(archive_write_set_format_pax_restricted(a));
            const char* filter = f.kind == WriteFormat::kTarGzip ? "gzip" : "xz";
            if (err.empty())
                err = check(f.kind == WriteFormat::kTarGzip ? archive_write_add_filter_gzip(a)
                                                            : archive_write_add_filter_xz(a));
            if (err.empty() && f.level >= 0)
                err = check(
                    archive_write_set_filter_option(a, filter, "compression-level", level.c_str()));
            return err;
        }
    }
    return "unknown format";
}

// Streams one file into the open archive entry; fills in what -df checks later.
Outcome PackOne(archive* a, Source& s, std::vector<char>& buf, const std::string& archivePath,
                const WriteTarget& target) {
    // Prefers the cause recorded by the write callback over libarchive's own error text.
    auto writeFailure = [&]() {
        if (!target.error.ok()) return Fail(kWriteError, target.error.message());
        return Fail(kWriteError, "cannot write " + archivePath + ": " + archive_error_string(a));
    };
    // O_NOFOLLOW refuses a path that has become a link since Expand; the fstat check then catches
    // a file replaced under the same name.
    const int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(kOpenError, "cannot open " + s.path + ": " + Errno(errno));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(FileId{st.st_dev, st.st_ino} == s.id))
        return Fail(kOpenError, s.path + " was replaced while packing");

    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    archive_entry_copy_pathname(e.get(), s.member.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    // The header promises this size, so the data written must be exactly st_size bytes.
    archive_entry_set_size(e.get(), st.st_size);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return writeFailure();

    off_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(kOpenError, "cannot read " + s.path + ": " + Errno(errno));
        if (n == 0) break;
        total += n;
        // A file that grew stops here; for a size of 100 that reads 150 bytes, total 150 breaks
        // before writing, and the check below reports a change.
        if (total > st.st_size) break;
        if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) != n) return writeFailure();
    }
    struct stat after {};
    // Any difference in bytes read, size or modification time after reading fails the pack rather
    // than storing a mixed copy.
    if (fstat(fd, &after) != 0 || total != st.st_size || after.st_size != st.st_size ||
        after.st_mtim.tv_sec != st.st_mtim.tv_sec || after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
        return Fail(kOpenError, s.path + " changed while packing");
    if (archive_write_finish_entry(a) != ARCHIVE_OK) return writeFailure();
    // These recorded values are what -df compares before deleting.
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return {};
}

// ---- Reading ----

bool IsAbsolute(std::string_view name) {
    // A leading slash or backslash, or a drive letter followed by a colon, counts as absolute.
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return true;
    // "C:..." from an archive made on Windows.
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The member's base name, or empty for a folder entry; sets `refused` for a
// name that reaches outside the extraction folder.
std::string FlatName(std::string_view name, bool& refused) {
    // Splits on both separators so "..\x" is caught too; any ".." part refuses the name.
    // "dir/file" gives "file", "a/b/" and "a/." give empty, meaning a folder entry.
    refused = IsAbsolute(name);
    std::string last;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") refused = true;
        last = part == "." ? std::string() : std::string(part);
        start = end + 1;
    }
    return last;
}

// Loops over short writes and retries after EINTR until every byte is written.
Outcome WriteAll(int fd, const char* data, std::size_t size, const std::string& what) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(kWriteError, "cannot write " + what + ": " + Errno(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Extracts the current member to folder/name through a temporary file.
Outcome ExtractOne(archive* a, archive_entry* e, const std::string& archivePath,
                   const std::string& folder, const std::string& name, bool overwrite,
                   std::vector<char>& buf) {
    const std::string target = Join(folder, name);
    struct stat st {};
    // lstat, so a link at the target is replaced by the rename rather than followed.
    if (lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Fail(kWriteError, "cannot replace folder " + target);
        if (!overwrite) return Fail(kFatal, target + " exists; -o+ replaces it");
    }
    // The temporary file lives in the target folder so the rename stays on one filesystem; long
    // names switch to a fixed temporary name so the name stays within NAME_MAX.
    std::string temp = Join(folder, "." + name + ".part-XXXXXX");
    if (name.size() > NAME_MAX - 16) temp = Join(folder, ".corvane-rar.part-XXXXXX");
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Fail(kWriteError, "cannot create a file in " + folder + ": " + Errno(errno));
    // Tracked from here, so a signal during extraction removes the partial file.
    SetTemp(temp);
    auto abandon = [&](Outcome o) {
        close(fd);
        unlink(temp.c_str());
        ClearTemp();
        return o;
    };
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0)
            return abandon(Fail(kDamaged, archivePath + " is damaged at " +
                                              archive_entry_pathname(e) + ": " +
                                              archive_error_string(a)));
        if (Outcome o = WriteAll(fd, buf.data(), static_cast<std::size_t>(n), target); o.exit)
            return abandon(o);
    }
    // Access time is left as is; only the member's stored modification time is applied.
    if (archive_entry_mtime_is_set(e)) {
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
        futimens(fd, times);
    }
    // A failed close counts as a failed write, and the partial file is removed.
    if (close(fd) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        ClearTemp();
        return Fail(kWriteError, "cannot write " + target + ": " + Errno(err));
    }
    // rename replaces the target in one step, so it is either the old file or the complete new
    // one.
    if (rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        ClearTemp();
        return Fail(kWriteError, "cannot create " + target + ": " + Errno(err));
    }
    ClearTemp();
    return {};
}

}  // namespace

// Case-insensitive ASCII glob where "*" matches any run and "?" one UTF-8 character, retrying
// after a mismatch from the last star with one more character. "*.txt" against "a.b.txt": the star
// grows past "a" and ".b" until ".txt" matches, giving true.
bool MatchesPattern(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += CharLength(name, n);
        } else if (p < pattern.size() && Lower(pattern[p]) == Lower(name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            // Let the last star take one more character and retry from there.
            p = starP + 1;
            starN += CharLength(name, starN);
            n = starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool ParseWriteFormat(std::string_view text, WriteFormat& out) {
    const auto colon = text.find(':');
    const std::string_view kind = text.substr(0, colon);
    const std::string_view arg =
        colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    WriteFormat f;
    std::string_view levelText = arg;
    // The slash form is taken only for tar.zst; "zip:5/2" leaves "5/2" as the level text, which
    // then fails to parse.
    if (const auto slash = arg.find('/'); slash != std::string_view::npos && kind == "tar.zst") {
        const std::string_view t = arg.substr(slash + 1);
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), f.threads);
        if (ec != std::errc() || end != t.data() + t.size() || f.threads < 1 || f.threads > 64)
            return false;
        levelText = arg.substr(0, slash);
    }
    if (kind == "zip")
        f.kind = WriteFormat::kZip;
    else if (kind == "7z")
        f.kind = WriteFormat::k7z;
    else if (kind == "tar.zst")
        f.kind = WriteFormat::kTarZstd;
    else if (kind == "tar.gz")
        f.kind = WriteFormat::kTarGzip;
    else if (kind == "tar.xz")
        f.kind = WriteFormat::kTarXz;
    else
        return false;
    // "store" with a tar kind falls through to the level parse and fails.
    if (arg == "store" && (f.kind == WriteFormat::kZip || f.kind == WriteFormat::k7z)) {
        f.store = true;
    } else if (!levelText.empty()) {
        const auto [end, ec] =
            std::from_chars(levelText.data(), levelText.data() + levelText.size(), f.level);
        if (ec != std::errc() || end != levelText.data() + levelText.size() || f.level < 0 ||
            f.level > 22)
            return false;
    }
    // out changes only on success; every failure returns before this.
    out = f;
    return true;
}

// Refuses an existing archive path unless overwriting, then writes the whole archive to a
// temporary file that commit puts in place; -df deletion runs only after the commit.
Outcome Pack(const std::string& archivePath, const std::vector<std::string>& sources,
             const PackOptions& options) {
    InstallSignalCleanup();
    if (archivePath.empty() || archivePath.back() == '/')
        return Fail(kUsage, "archive name missing or names a folder: " + archivePath);
    struct stat ast {};
    FileId archiveId;
    // lstat, so a link at the archive path is refused as not a regular file.
    const bool exists = lstat(archivePath.c_str(), &ast) == 0;
    if (exists) {
        if (!S_ISREG(ast.st_mode))
            return Fail(kFatal, "cannot replace " + archivePath + ": not a regular file");
        if (!options.overwrite) return Fail(kFatal, archivePath + " exists; -o+ replaces it");
        archiveId = {ast.st_dev, ast.st_ino};
    }

    std::vector<Source> files;
    if (Outcome o = Expand(sources, options, exists ? &archiveId : nullptr, files); o.exit)
        return o;
    if (files.empty()) return Fail(kNoFiles, "no files to add to " + archivePath);

    // The archive is created with mode 0600.
    util::AtomicFile out(archivePath, 0600);
    if (Status s = out.open(); !s.ok()) return Fail(kWriteError, s.message());
    // Tracked so a signal during packing removes the half-written archive.
    SetTemp(out.temporaryPath());
    WriteTarget target{&out, {}};
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> zstd(nullptr, ZSTD_freeCCtx);
    if (options.format.kind == WriteFormat::kTarZstd) {
        zstd.reset(ZSTD_createCCtx());
        target.zstd = zstd.get();
        target.out.resize(ZSTD_CStreamOutSize());
        // Level 3 when the format names none.
        ZSTD_CCtx_setParameter(target.zstd, ZSTD_c_compressionLevel,
                               options.format.level >= 0 ? options.format.level : 3);
        ZSTD_CCtx_setParameter(target.zstd, ZSTD_c_checksumFlag, 1);
        // Without multi-threading support in libzstd this fails and one thread compresses.
        if (options.format.threads > 1)
            ZSTD_CCtx_setParameter(target.zstd, ZSTD_c_nbWorkers, options.format.threads);
    }
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    // Any failure from here on: the AtomicFile's destructor removes the temporary file.
    auto failed = [&](Outcome o) {
        ClearTemp();
        out.abandon();
        return o;
    };
    if (std::string err = SetFormat(a.get(), options.format); !err.empty())
        return failed(Fail(kUsage, "cannot use the archive format: " + err));
    // Unblocked output, so that each member's bytes have reached the callback
    // when its entry is finished and its zstd frame can end there: extraction
    // then checks each member's checksum before the member is put in place.
    archive_write_set_bytes_per_block(a.get(), 0);
    if (archive_write_open2(a.get(), &target, nullptr, WriteCallback, nullptr, nullptr) !=
        ARCHIVE_OK)
        return failed(Fail(kWriteError,
                           "cannot write " + archivePath + ": " + archive_error_string(a.get())));

    std::vector<char> buf(kBlock);
    // The first failing member abandons the whole archive; no partial archive is committed.
    for (Source& s : files) {
        if (Outcome o = PackOne(a.get(), s, buf, archivePath, target); o.exit) return failed(o);
        // Each member's frame ends after its entry, so each member's bytes carry their own
        // checksum.
        if (target.zstd && !target.Compress(nullptr, 0, true))
            return failed(Fail(kWriteError, target.error.message()));
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return failed(Fail(kWriteError, target.error.ok() ? "cannot write " + archivePath + ": " +
                                                                archive_error_string(a.get())
                                                          : target.error.message()));
    // Ends the frame holding what the close wrote after the last member.
    if (target.zstd && !target.Compress(nullptr, 0, true))
        return failed(Fail(kWriteError, target.error.message()));
    // Only a committed archive lets -df delete its sources.
    if (Status s = out.commit(); !s.ok()) return failed(Fail(kWriteError, s.message()));
    ClearTemp();

    Outcome result;
    if (!options.deleteFiles) return result;
    // Each source is checked on its own; a file that vanished, was replaced or changed size or
    // time is kept and reported, and the rest are still deleted.
    for (const Source& s : files) {
        struct stat st {};
        std::string problem;
        if (lstat(s.path.c_str(), &st) != 0) {
            problem = Errno(errno);
        } else if (!(FileId{st.st_dev, st.st_ino} == s.id) || st.st_size != s.size ||
                   st.st_mtim.tv_sec != s.mtime.tv_sec || st.st_mtim.tv_nsec != s.mtime.tv_nsec) {
            problem = "it changed after it was packed";
        } else if (unlink(s.path.c_str()) != 0) {
            problem = Errno(errno);
        }
        if (!problem.empty()) {
            // Any kept file turns the result into a warning, one line per file.
            result.exit = kWarning;
            if (!result.message.empty()) result.message += '\n';
            result.message += "packed but not deleted " + s.path + ": " + problem;
        }
    }
    return result;
}

// Extracts every plain-file member into folder by base name; refused members are listed after the
// others are extracted, and the first member that fails stops the run.
Outcome Extract(const std::string& archivePath, const std::string& folder,
                const ExtractOptions& options) {
    InstallSignalCleanup();
    struct stat st {};
    // stat follows a link here, unlike Pack's lstat on its archive.
    if (stat(archivePath.c_str(), &st) != 0)
        return Fail(kOpenError, "cannot open " + archivePath + ": " + Errno(errno));
    if (!S_ISREG(st.st_mode))
        return Fail(kOpenError, "cannot open " + archivePath + ": not a file");
    std::error_code ec;
    // An existing folder is no error.
    std::filesystem::create_directories(folder, ec);
    if (ec) return Fail(kWriteError, "cannot create folder " + folder + ": " + ec.message());

    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    if (archive_read_open_filename(a.get(), archivePath.c_str(), kBlock) != ARCHIVE_OK) {
        const int err = archive_errno(a.get());
        // Access and I/O errors count as open errors; any other failure, such as an unknown
        // format, counts as damage.
        return Fail(err == EACCES || err == EIO || err == EPERM ? kOpenError : kDamaged,
                    "cannot read " + archivePath + ": " + archive_error_string(a.get()));
    }

    std::vector<char> buf(kBlock);
    std::vector<std::string> refused;
    std::size_t extracted = 0;
    for (;;) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        // A warning is accepted; anything worse stops extraction with the members written so far
        // left in place.
        if (r < ARCHIVE_WARN)
            return Fail(kDamaged, archivePath + " is damaged: " + archive_error_string(a.get()));
        const char* raw = archive_entry_pathname(e);
        const std::string name = raw ? raw : "";
        bool outside = false;
        const std::string flat = FlatName(name, outside);
        const auto type = archive_entry_filetype(e);
        // Refused members are collected and skipped, so the others are still extracted before the
        // error is returned.
        if (name.empty() || outside) {
            refused.push_back(name.empty() ? "(a member without a name)" : name);
            continue;
        }
        // Folder entries and names ending in a separator are skipped without complaint.
        if (type == AE_IFDIR || (flat.empty() && type == AE_IFREG)) continue;
        // Links, devices and hard-link entries are refused rather than extracted.
        if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) {
            refused.push_back(name + " (not a plain file)");
            continue;
        }
        if (Outcome o = ExtractOne(a.get(), e, archivePath, folder, flat, options.overwrite, buf);
            o.exit)
            return o;
        ++extracted;
    }
    if (archive_read_close(a.get()) != ARCHIVE_OK)
        return Fail(kDamaged, archivePath + " is damaged: " + archive_error_string(a.get()));
    if (!refused.empty()) {
        std::string msg = "refused " + std::to_string(refused.size()) + " member(s) of " +
                          archivePath + " that would reach outside " + folder +
                          " or are not plain files:";
        for (const std::string& r : refused) msg += "\n  " + r;
        return Fail(kDamaged, msg);
    }
    // Reached only with nothing refused; an archive of folders alone gives kNoFiles.
    if (extracted == 0) return Fail(kNoFiles, archivePath + " holds no files");
    return {};
}

}  // namespace corvane::rar
