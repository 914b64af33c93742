// Feeds arbitrary bytes to the .cds reader: it must report an error or read
// rows, never crash, hang or read out of bounds.
//
// The first input byte is a switch: when it is odd the harness recomputes
// every checksum in the rest of the input before reading it, so damaged
// lengths, bitmaps and row layouts reach the row decoder instead of stopping
// at a checksum mismatch. Seeds: corvane_cds_fuzz_seeds DIR writes real files
// of every field type, plain and compressed.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/cds_format.h"
#include "dataset/cds_reader.h"
#include "dataset/cds_reseal.h"  // tests/dataset/

using namespace corvane::dataset;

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
    if (data[0] & 1) corvane::testing::ResealCdsChecksums(bytes);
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
