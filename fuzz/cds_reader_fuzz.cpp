// Feeds arbitrary bytes to the .cds reader: it must report an error or read
// rows, never crash, hang or read out of bounds.
//
// The first input byte is a switch: when it is odd the harness recomputes
// every checksum in the rest of the input before reading it, so damaged
// lengths, bitmaps and row layouts reach the row decoder instead of stopping
// at a checksum mismatch. Seeds: corvane_cds_fuzz_seeds DIR writes real files
// of every field type, plain and compressed.

#include <unistd.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/cds_format.h"
#include "dataset/cds_reader.h"

using namespace corvane::dataset;

namespace {

// Recomputes header, block and footer checksums so that structural damage
// (lengths, bitmaps, row layouts) reaches the decoder instead of stopping at
// a checksum mismatch.
void Reseal(std::vector<char>& b) {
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
        std::uint64_t sum = XXH3_64bits_withSeed(b.data() + at + cds::kBlockHeaderSize, stored, seed);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        char name[] = "/tmp/corvane-fuzz-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) std::abort();
        close(fd);
        return std::string(name);
    }();
    if (size == 0) return 0;
    std::vector<char> bytes(data + 1, data + size);
    if (data[0] & 1) Reseal(bytes);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);

    auto reader = CdsReader::Open(path);
    if (!reader.ok()) return 0;
    CdsReader& r = **reader;
    std::size_t touched = 0;
    while (r.next()) {
        const RowView& row = r.row();
        for (std::size_t i = 0; i < row.size(); ++i) touched += row.value(i).toText().size();
    }
    (void)VerifyCdsFile(path);
    return touched == static_cast<std::size_t>(-1);
}
