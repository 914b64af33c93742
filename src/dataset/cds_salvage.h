#pragma once

// Getting the rows back out of a damaged .cds file: every block whose header
// and checksum are intact, before and after the damage, under the file's
// header (or one given when the header itself is damaged). For small files
// the user cannot afford to lose whole (the job table); a backup set is
// never salvaged, it is refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "dataset/field.h"
#include "util/status.h"

namespace corvane::dataset {

struct SalvageReport {
    std::uint64_t blocksKept = 0;
    std::uint64_t rowsKept = 0;
    std::uint64_t damagedRuns = 0;  // stretches of bytes skipped as damaged
    bool headerRebuilt = false;     // the file's own header was damaged
    bool footerFound = false;       // the file ends in an intact footer
};

// The largest file salvage reads (it is read whole).
inline constexpr std::uint64_t kMaxSalvageBytes = 256u << 20;

// Reads the .cds file at `path` and writes `outPath` as a whole .cds file
// (atomically, mode 0600) holding, in their order, every block of it whose
// header and checksum are intact, under its header or, when that is
// damaged, `fallbackHeader` (the header bytes of a file of the expected
// fields: WrittenHeaderOf), and a footer of its own. A block is never
// partly kept. Corruption when no header can be had; NotFound or IoError
// when the file cannot be read; Failed when it is larger than
// kMaxSalvageBytes.
Result<SalvageReport> SalvageCdsFile(const std::string& path, const std::string& outPath,
                                     std::string_view fallbackHeader = {});

// The header bytes of the .cds file that CdsWriter writes for a table of
// `fields` named tableName (written to scratchPath, which is removed after).
Result<std::string> WrittenHeaderOf(const FieldDefs& fields, std::string_view tableName,
                                    const std::string& scratchPath);

}  // namespace corvane::dataset
