/*
 * Rebuilds a damaged .cds file from the intact blocks it still holds. SalvageCdsFile reads the
 * whole file into memory and keeps its header if its checksum holds, or uses a header supplied by
 * the caller. It then walks forward, copying each block whose header and seeded checksum verify
 * and stepping byte by byte over damage until the next intact block or a footer. A new footer with
 * the kept blocks' count, rows and chain, computed as the reader recomputes them, is appended, and
 * the result is written atomically. WrittenHeaderOf produces such a header by writing an empty
 * file with CdsWriter and cutting its header back out.
 */
#include "dataset/cds_salvage.h"

#include <xxhash.h>

#include <cstring>
#include <filesystem>

#include "dataset/cds_format.h"
#include "dataset/cds_writer.h"
#include "util/atomic_file.h"
#include "util/file_ops.h"

namespace corvane::dataset {

namespace {

using cds::Load;
using cds::Store;

// The length of the intact header at the start of `b`; 0 when it is damaged.
std::size_t HeaderLength(std::string_view b) {
    // Same layout and checksum as readHeader: the hash covers the 8 bytes from offset 8 plus the
    // body. The version is not checked here.
    if (b.size() < cds::kHeaderPrefixSize ||
        std::memcmp(b.data(), cds::kMagic, sizeof cds::kMagic) != 0) {
        return 0;
    }
    const auto body = Load<std::uint32_t>(b.data() + 12);
    if (body > cds::kMaxHeaderBody ||
        cds::kHeaderPrefixSize + body + cds::kHeaderChecksumSize > b.size()) {
        return 0;
    }
    if (XXH3_64bits(b.data() + 8, 8 + body) !=
        Load<std::uint64_t>(b.data() + cds::kHeaderPrefixSize + body)) {
        return 0;
    }
    return cds::kHeaderPrefixSize + body + cds::kHeaderChecksumSize;
}

// The length of the intact block at b[at] (header and stored bytes); 0 when
// there is none.
std::size_t BlockAt(std::string_view b, std::size_t at) {
    // The same header checks as the reader's loadBlock, except the rows-against-bitmap test, which
    // needs the field count.
    if (at + cds::kBlockHeaderSize > b.size()) return 0;
    const char* h = b.data() + at;
    if (static_cast<std::uint8_t>(h[0]) != cds::kBlockTag) return 0;
    const auto codec = static_cast<std::uint8_t>(h[1]);
    const auto rows = Load<std::uint32_t>(h + 4);
    const auto raw = Load<std::uint32_t>(h + 8);
    const auto stored = Load<std::uint32_t>(h + 12);
    if (codec > static_cast<std::uint8_t>(cds::Codec::kZstdColumns) ||
        Load<std::uint16_t>(h + 2) != 0 || rows == 0 || raw > cds::kMaxBlockBytes ||
        stored > cds::kMaxBlockBytes || (codec == 0 && stored != raw) ||
        stored > b.size() - at - cds::kBlockHeaderSize) {
        return 0;
    }
    const XXH64_hash_t seed = XXH3_64bits(h, cds::kBlockHeaderHashedSize);
    if (XXH3_64bits_withSeed(h + cds::kBlockHeaderSize, stored, seed) !=
        Load<std::uint64_t>(h + 16)) {
        return 0;
    }
    return cds::kBlockHeaderSize + stored;
}

// Only the footer's own checksum and magic are checked. Its counts are not used, since a new
// footer replaces it.
bool FooterAt(std::string_view b, std::size_t at) {
    if (at + cds::kFooterSize > b.size()) return false;
    const char* f = b.data() + at;
    return static_cast<std::uint8_t>(f[0]) == cds::kFooterTag &&
           XXH3_64bits(f, cds::kFooterHashedSize) == Load<std::uint64_t>(f + 28) &&
           std::memcmp(f + 36, cds::kEndMagic, sizeof cds::kEndMagic) == 0;
}

}  // namespace

Result<SalvageReport> SalvageCdsFile(const std::string& path, const std::string& outPath,
                                     std::string_view fallbackHeader) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // Checked before the whole file is read into memory. If the size cannot be read, ReadFileBytes
    // reports the error.
    if (!ec && size > kMaxSalvageBytes) {
        return Status::Failed(path + " is too large to salvage (" + std::to_string(size) +
                              " bytes)");
    }
    auto bytes = util::ReadFileBytes(util::FileOps::System(), path);
    if (!bytes.ok()) return bytes.status();
    const std::string_view b = *bytes;

    SalvageReport report;
    std::string out;
    std::size_t at = HeaderLength(b);
    if (at > 0) {
        out.assign(b.substr(0, at));
    } else {
        if (fallbackHeader.empty()) {
            return Status::Corruption(path + ": the header is damaged and none was given");
        }
        out.assign(fallbackHeader);
        report.headerRebuilt = true;
        // With a rebuilt header, the scan starts after the prefix, or at the end of a tiny file,
        // and steps over the damaged header bytes.
        at = std::min<std::size_t>(cds::kHeaderPrefixSize, b.size());
    }

    std::uint64_t chain = 0;
    // damagedRuns counts contiguous damaged stretches, not bytes: a damaged header followed at
    // once by more damage counts once.
    bool inDamage = report.headerRebuilt;  // the damaged header is one stretch
    if (inDamage) ++report.damagedRuns;
    while (at < b.size()) {
        if (const std::size_t n = BlockAt(b, at)) {
            const auto rows = Load<std::uint32_t>(b.data() + at + 4);
            const auto sum = Load<std::uint64_t>(b.data() + at + 16);
            out.append(b.substr(at, n));
            // The chain is computed as the reader does, so the new footer's chain matches on
            // reading.
            chain = XXH3_64bits_withSeed(&sum, sizeof sum, chain);
            ++report.blocksKept;
            report.rowsKept += rows;
            at += n;
            inDamage = false;
            continue;
        }
        if (FooterAt(b, at)) {
            report.footerFound = true;
            // Bytes after a footer are not scanned.
            break;
        }
        // Damage: look for the next intact block (or the footer) byte by byte.
        if (!inDamage) ++report.damagedRuns;
        inDamage = true;
        ++at;
    }

    // The layout is the reader's footer: tag, block count at 4, rows at 12, chain at 20, hash of
    // the first kFooterHashedSize bytes at 28, end magic at 36.
    char footer[cds::kFooterSize] = {};
    footer[0] = static_cast<char>(cds::kFooterTag);
    Store<std::uint64_t>(footer + 4, report.blocksKept);
    Store<std::uint64_t>(footer + 12, report.rowsKept);
    Store<std::uint64_t>(footer + 20, chain);
    Store<std::uint64_t>(footer + 28, XXH3_64bits(footer, cds::kFooterHashedSize));
    std::memcpy(footer + 36, cds::kEndMagic, sizeof cds::kEndMagic);
    out.append(footer, sizeof footer);
    if (Status s = util::WriteFileAtomically(outPath, out); !s.ok()) return s;
    return report;
}

Result<std::string> WrittenHeaderOf(const FieldDefs& fields, std::string_view tableName,
                                    const std::string& scratchPath) {
    auto writer = CdsWriter::Create(scratchPath, tableName, fields);
    if (!writer.ok()) return writer.status();
    if (Status s = (*writer)->finish(); !s.ok()) return s;
    auto bytes = util::ReadFileBytes(util::FileOps::System(), scratchPath);
    std::error_code ec;
    // The scratch file is removed before the read result is checked, and a failed removal is
    // ignored.
    std::filesystem::remove(scratchPath, ec);
    if (!bytes.ok()) return bytes.status();
    const std::size_t header = HeaderLength(*bytes);
    if (header == 0) return Status::Failed("the header of a new file cannot be read back");
    return bytes->substr(0, header);
}

}  // namespace corvane::dataset
