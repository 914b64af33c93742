#pragma once

// Test helper: makes a .cds image's checksums match its bytes again, so a
// test or the fuzzer can damage lengths and layouts and have the reader's
// structural checks, not its checksums, find the damage.

#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dataset/cds_format.h"

namespace corvane::testing {

namespace cds = corvane::dataset::cds;

// Recomputes the header, block and footer checksums in place.
inline void ResealCdsChecksums(std::vector<char>& b) {
    if (b.size() < cds::kHeaderPrefixSize) return;
    std::uint32_t body;
    std::memcpy(&body, b.data() + 12, 4);
    std::size_t at = cds::kHeaderPrefixSize + body;
    if (body > b.size() || at + 8 > b.size()) return;
    std::uint64_t h = XXH3_64bits(b.data() + 8, at - 8);
    std::memcpy(b.data() + at, &h, 8);
    at += 8;
    std::uint64_t chain = 0, blocks = 0, rows = 0;
    while (at + cds::kBlockHeaderSize <= b.size() && b[at] == 'B') {
        std::uint32_t stored, n;
        std::memcpy(&n, b.data() + at + 4, 4);
        std::memcpy(&stored, b.data() + at + 12, 4);
        if (stored > b.size() - at - cds::kBlockHeaderSize) return;
        std::uint64_t seed = XXH3_64bits(b.data() + at, cds::kBlockHeaderHashedSize);
        std::uint64_t sum =
            XXH3_64bits_withSeed(b.data() + at + cds::kBlockHeaderSize, stored, seed);
        std::memcpy(b.data() + at + 16, &sum, 8);
        chain = XXH3_64bits_withSeed(&sum, 8, chain);
        ++blocks;
        rows += n;
        at += cds::kBlockHeaderSize + stored;
    }
    if (at + cds::kFooterSize <= b.size() && b[at] == 'E') {
        std::memcpy(b.data() + at + 4, &blocks, 8);
        std::memcpy(b.data() + at + 12, &rows, 8);
        std::memcpy(b.data() + at + 20, &chain, 8);
        std::uint64_t f = XXH3_64bits(b.data() + at, cds::kFooterHashedSize);
        std::memcpy(b.data() + at + 28, &f, 8);
    }
}

}  // namespace corvane::testing
