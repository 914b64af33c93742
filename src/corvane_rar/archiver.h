#pragma once

// The two jobs of corvane-rar: pack files into one archive and unpack every
// member of an archive into one folder. Both stream in fixed-size blocks, so
// memory stays flat whatever the file sizes.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::rar {

// Exit statuses, numbered as rar numbers them so that a caller written for
// rar reads them the same way.
enum Exit : int {
    kSuccess = 0,
    kWarning = 1,     // the archive is complete, but a packed file could not be deleted
    kFatal = 2,       // anything else
    kDamaged = 3,     // the archive fails its checks, is truncated or holds refused members
    kWriteError = 5,  // writing an archive or an extracted file failed (full disk, ...)
    kOpenError = 6,   // a named file or the archive cannot be opened or read
    kUsage = 7,       // bad command line
    kNoFiles = 10,    // nothing matched the file names and patterns
};

struct Outcome {
    int exit = kSuccess;
    std::string message;  // empty on success; one line per problem otherwise
};

// How `a` writes the archive. The default, tar with zstd level 3 in one
// thread, one checksummed frame per member, is the measured choice
// (bench/run-archiver-bench.sh): on a mixed 526 MiB set it packs in a fifth of
// the time of zip deflate level 1 into an archive 8% smaller, unpacks 5x
// faster, and keeps memory near 10 MiB. Extraction recognises any format by its
// content, whatever the archive is called. The others exist for the benchmark.
struct WriteFormat {
    enum Kind { kZip, kTarZstd, kTarGzip, kTarXz, k7z } kind = kTarZstd;
    int level = -1;      // -1: the format's default (zstd: 3)
    bool store = false;  // zip / 7z: no compression at all
    int threads = 1;     // tar.zst: compressing threads
};

// Parses "zip", "zip:1", "zip:store", "tar.zst", "tar.zst:3", "tar.zst:3/2"
// (two threads), "tar.gz", "tar.xz", "7z", "7z:store". False on anything else.
bool ParseWriteFormat(std::string_view text, WriteFormat& out);

struct PackOptions {
    bool overwrite = false;    // -o+: replace an existing archive
    bool deleteFiles = false;  // -df: delete the packed files once the archive is on disk
    bool flatNames = false;    // -ep: store base names only
    WriteFormat format;
};

// Expands `sources` (plain paths, or paths whose last part holds `*` or `?`,
// matched case-insensitively against the regular files of that folder), and
// writes them to `archivePath` through a temporary file in the same folder that
// is flushed and renamed into place. The archive itself is never packed.
//
// A pattern that matches nothing is fine when something else matched; no
// match at all gives kNoFiles and writes nothing. A plain path that does not
// name a readable regular file fails the whole call. With deleteFiles, the
// packed files are deleted only after the archive is durable, and only if
// they did not change since they were read. On any failure nothing under
// archivePath changes and no source file is deleted.
Outcome Pack(const std::string& archivePath, const std::vector<std::string>& sources,
             const PackOptions& options);

struct ExtractOptions {
    bool overwrite = false;  // -o+: replace existing files; otherwise an existing file fails
};

// Extracts every regular-file member of any archive libarchive reads into
// `folder` (created when missing) under the member's base name. Members
// naming ".." or an absolute path, and links or devices, are refused: they are
// never written and the call fails with kDamaged. Each file appears under its
// name only when complete, so a failure leaves no half-written file. An
// archive without a single file fails too (kNoFiles), since a set's archive
// always holds data.
Outcome Extract(const std::string& archivePath, const std::string& folder,
                const ExtractOptions& options);

// Case-insensitive (ASCII letters) match of a file name against a pattern in
// which `*` matches any run of characters and `?` exactly one UTF-8 character.
bool MatchesPattern(std::string_view pattern, std::string_view name);

}  // namespace corvane::rar
