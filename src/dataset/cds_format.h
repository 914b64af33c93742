#pragma once

// Constants of the .cds dataset file. docs/cds-format.md describes the
// layout these numbers belong to; change both together, and never change
// the meaning of a number that files already carry.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::dataset::cds {

static_assert(std::endian::native == std::endian::little,
              "the .cds codec copies little-endian integers directly");

// First eight bytes of every file. The high byte and the CR LF / ^Z / LF
// tail catch files mangled by text-mode transfers.
inline constexpr unsigned char kMagic[8] = {0x89, 'C', 'D', 'S', '\r', '\n', 0x1A, '\n'};
// Last eight bytes of every whole file.
inline constexpr unsigned char kEndMagic[8] = {0x89, 'C', 'D', 'S', 'E', 'N', 'D', '\n'};

inline constexpr std::uint16_t kFormatVersion = 1;

// A fixed-width integer (or double) read from or written to unaligned bytes.
template <class T>
T Load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void Store(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// magic(8) version(2) flags(2) body length(4)
inline constexpr std::size_t kHeaderPrefixSize = 16;
// header checksum after the body
inline constexpr std::size_t kHeaderChecksumSize = 8;
inline constexpr std::uint32_t kMaxHeaderBody = 64u << 20;
inline constexpr std::uint32_t kMaxFields = 65535;

inline constexpr std::uint8_t kBlockTag = 'B';
inline constexpr std::uint8_t kFooterTag = 'E';

// tag(1) codec(1) reserved(2) rows(4) raw length(4) stored length(4) checksum(8)
inline constexpr std::size_t kBlockHeaderSize = 24;
// The checksum is seeded with the hash of the first 16 header bytes.
inline constexpr std::size_t kBlockHeaderHashedSize = 16;

// tag(1) reserved(3) blocks(8) rows(8) chain(8) checksum(8) end magic(8)
inline constexpr std::size_t kFooterSize = 44;
// The footer checksum covers the footer's first 28 bytes.
inline constexpr std::size_t kFooterHashedSize = 28;

// How a block's stored bytes give its rows: as they are; zstd of the rows;
// zstd of the rows turned into one stream per field (cds_columns.h).
enum class Codec : std::uint8_t { kNone = 0, kZstd = 1, kZstdColumns = 2 };

// A block's decoded rows never exceed this; a larger row is refused by the
// writer and a larger length in a file is corruption.
inline constexpr std::uint32_t kMaxBlockBytes = 1u << 30;

// The smallest block a writer is asked for (a job table's: a damaged byte
// costs the rows of one block).
inline constexpr std::size_t kMinBlockBytes = 256;
// Rows are gathered into blocks of about this many bytes before writing.
inline constexpr std::size_t kDefaultBlockBytes = 1u << 20;

// Fixed widths of the fixed-size storage classes; variable values carry a
// 4-byte length in front of their bytes.
inline constexpr std::size_t kLengthPrefixSize = 4;

// A value of an ftVariant field (type code 32) is one tag byte, its
// VariantClass (1 integer, 2 real, 3 text, 4 bytes), then the value as a
// field of that class stores it: i64 (8 bytes), IEEE double (8 bytes, bit
// for bit), or a length-prefixed run of UTF-8 text or bytes. NULL is in the
// row's bitmap as for every field; any other tag is damage.
inline constexpr std::size_t kVariantTagSize = 1;

// Besides -?[0-9]+(\.[0-9]+)?, the text of an exact decimal (ftBCD,
// ftFMTBcd) may be exactly one of these: the values a PostgreSQL numeric
// holds besides numbers. No other spelling (case, "+", "inf") is a decimal.
inline constexpr std::string_view kDecimalNaN = "NaN";
inline constexpr std::string_view kDecimalInfinity = "Infinity";
inline constexpr std::string_view kDecimalMinusInfinity = "-Infinity";

}  // namespace corvane::dataset::cds
