#pragma once

// The column order of a .cds block (codec kZstdColumns). A block's rows lie
// one after the other, each its null bitmap and its values; values of one
// field are alike (dates near dates, words near words), so a compressor
// finds more to share when they stand together. Before compression the
// writer turns the rows into streams:
//
//   u32 x fields   the byte length of each field's stream
//   bitmaps        every row's null bitmap, in row order
//   stream 0 ...   each field's values of the rows where it is not NULL, in
//                  row order, each exactly as a row holds it (fixed bytes;
//                  length prefix and bytes; variant tag and value)
//
// and the reader turns them back into the rows, byte for byte. The header's
// raw length stays the length of the rows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dataset/field.h"

namespace corvane::dataset::cds {

// How a row of a file's fields is laid out.
struct RowShape {
    std::size_t bitmapBytes = 0;
    // Per field: the width of a fixed-size value, kLengthPrefixed for a
    // length-prefixed one, kVariantValue for an ftVariant value.
    std::vector<std::uint8_t> widths;

    static constexpr std::uint8_t kLengthPrefixed = 0;
    static constexpr std::uint8_t kVariantValue = 0xFF;

    static RowShape Of(const std::vector<StorageClass>& storage);
};

// The streams of `count` rows at rows (size bytes), appended to out. False
// when the rows do not fill exactly size bytes as the shape says (the
// writer's own rows always do).
bool RowsToColumns(const char* rows, std::size_t size, std::uint32_t count, const RowShape& shape,
                   std::vector<char>& out);

// The rows of the streams at columns (size bytes) into out (replaced):
// nullptr, or what is wrong with the streams (a length or value that runs
// past its stream, bytes left over in one), for a damage message.
const char* ColumnsToRows(const char* columns, std::size_t size, std::uint32_t count,
                          const RowShape& shape, std::vector<char>& out);

}  // namespace corvane::dataset::cds
