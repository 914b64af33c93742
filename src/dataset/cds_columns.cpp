/*
 * Converts a block's rows into one stream per field and back, for the column codec. RowShape::Of
 * gives each field a width code from its storage class. RowsToColumns walks the rows twice: first
 * to size each field's stream, then to copy bitmaps and values into place. ColumnsToRows reads the
 * length index, checks that the streams tile the block exactly, and interleaves the values back
 * into rows. Both directions measure values with the same ValueSize, so a value spans the same
 * bytes on either side.
 */
#include "dataset/cds_columns.h"

#include <cstring>

#include "dataset/cds_format.h"

namespace corvane::dataset::cds {

namespace {

std::uint32_t Load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A set bit means NULL. Field f is bit f&7 of byte f/8, so field 10 is bit 2 of byte 1.
bool IsNull(const char* bitmap, std::size_t field) {
    return (static_cast<unsigned char>(bitmap[field >> 3]) & (1u << (field & 7))) != 0;
}

// The bytes of a length-prefixed value at p, or 0 when it runs past left.
std::size_t PrefixedSize(const char* p, std::size_t left) {
    if (left < kLengthPrefixSize) return 0;
    const std::uint32_t len = Load32(p);
    // Compares len against the bytes left after the prefix instead of adding to it, so a huge len
    // cannot overflow the sum.
    if (left - kLengthPrefixSize < len) return 0;
    return kLengthPrefixSize + len;
}

// The bytes of the value at p of a field of width w, or 0 when it runs
// past left or holds an unknown variant class. No value is empty.
std::size_t ValueSize(const char* p, std::size_t left, std::uint8_t w) {
    if (w == RowShape::kLengthPrefixed) return PrefixedSize(p, left);
    // Fixed widths from Of are 1, 4 or 8, so the codes 0 and 0xFF never collide with a real width.
    if (w != RowShape::kVariantValue) return w <= left ? w : 0;
    if (left < kVariantTagSize) return 0;
    switch (static_cast<VariantClass>(*p)) {
        case VariantClass::kInteger:
        case VariantClass::kReal:
            // Integer and real take 8 bytes after the tag, 9 in all.
            return left >= kVariantTagSize + 8 ? kVariantTagSize + 8 : 0;
        case VariantClass::kText:
        case VariantClass::kBytes: {
            const std::size_t n = PrefixedSize(p + kVariantTagSize, left - kVariantTagSize);
            return n == 0 ? 0 : kVariantTagSize + n;
        }
        default:
            return 0;
    }
}

}  // namespace

RowShape RowShape::Of(const std::vector<StorageClass>& storage) {
    RowShape shape;
    // One bit per field, rounded up to whole bytes: 9 fields need 2 bytes.
    shape.bitmapBytes = (storage.size() + 7) / 8;
    for (StorageClass c : storage) {
        switch (c) {
            case StorageClass::kInt64:
            case StorageClass::kDouble:
            case StorageClass::kTime:
            case StorageClass::kDateTime:
                shape.widths.push_back(8);
                break;
            case StorageClass::kDate:
                shape.widths.push_back(4);
                break;
            case StorageClass::kBool:
                shape.widths.push_back(1);
                break;
            case StorageClass::kVariant:
                shape.widths.push_back(kVariantValue);
                break;
            // Every other storage class is stored as a length prefix followed by its bytes.
            default:
                shape.widths.push_back(kLengthPrefixed);
                break;
        }
    }
    return shape;
}

bool RowsToColumns(const char* rows, std::size_t size, std::uint32_t count, const RowShape& shape,
                   std::vector<char>& out) {
    const std::size_t fields = shape.widths.size();
    // First the length of each stream, then the streams.
    std::vector<std::size_t> lengths(fields, 0);
    const char* p = rows;
    const char* end = rows + size;
    for (std::uint32_t r = 0; r < count; ++r) {
        // This first pass only validates and sizes. A false return here leaves out untouched.
        if (static_cast<std::size_t>(end - p) < shape.bitmapBytes) return false;
        const char* bitmap = p;
        p += shape.bitmapBytes;
        for (std::size_t f = 0; f < fields; ++f) {
            if (IsNull(bitmap, f)) continue;
            const std::size_t n = ValueSize(p, static_cast<std::size_t>(end - p), shape.widths[f]);
            if (n == 0) return false;
            lengths[f] += n;
            p += n;
        }
    }
    // The rows must use up exactly size bytes; trailing bytes are refused.
    if (p != end) return false;

    const std::size_t start = out.size();
    const std::size_t index = fields * sizeof(std::uint32_t);
    // Columns hold the same bytes as the rows, only reordered, so the output is the index plus
    // exactly size bytes. For example, 3 fields add 12 bytes.
    out.resize(start + index + size);
    char* base = out.data() + start;
    std::vector<std::size_t> at(fields);
    // Streams begin after the index and every row's bitmap.
    std::size_t offset = index + count * shape.bitmapBytes;
    for (std::size_t f = 0; f < fields; ++f) {
        const auto len = static_cast<std::uint32_t>(lengths[f]);
        std::memcpy(base + f * sizeof len, &len, sizeof len);
        at[f] = offset;
        offset += lengths[f];
    }
    std::size_t bitmaps = index;
    p = rows;
    for (std::uint32_t r = 0; r < count; ++r) {
        const char* bitmap = p;
        std::memcpy(base + bitmaps, bitmap, shape.bitmapBytes);
        bitmaps += shape.bitmapBytes;
        p += shape.bitmapBytes;
        for (std::size_t f = 0; f < fields; ++f) {
            if (IsNull(bitmap, f)) continue;
            // The sizes found here match the first pass, which already proved them nonzero and in
            // range.
            const std::size_t n = ValueSize(p, static_cast<std::size_t>(end - p), shape.widths[f]);
            std::memcpy(base + at[f], p, n);
            at[f] += n;
            p += n;
        }
    }
    return true;
}

const char* ColumnsToRows(const char* columns, std::size_t size, std::uint32_t count,
                          const RowShape& shape, std::vector<char>& out) {
    static constexpr const char* kPastEnd = "a value runs past its column";
    const std::size_t fields = shape.widths.size();
    const std::size_t index = fields * sizeof(std::uint32_t);
    if (size < index) return "its column lengths are cut short";
    // Computed in 64 bits so that count times bitmapBytes cannot wrap.
    const std::uint64_t bitmaps = static_cast<std::uint64_t>(count) * shape.bitmapBytes;
    std::vector<const char*> at(fields);
    std::vector<const char*> ends(fields);
    std::uint64_t offset = index + bitmaps;
    for (std::size_t f = 0; f < fields; ++f) {
        const std::uint64_t len = Load32(columns + f * sizeof(std::uint32_t));
        // offset is checked first so that size - offset cannot underflow.
        if (offset > size || len > size - offset) return "its column lengths exceed the block";
        at[f] = columns + offset;
        ends[f] = at[f] + len;
        offset += len;
    }
    if (offset != size) return "its column lengths do not add up to the block";

    // Every stream's bytes go out once at most, so the rows never outgrow
    // the block less its column lengths.
    out.resize(size - index);
    char* w = out.data();
    const char* bitmap = columns + index;
    for (std::uint32_t r = 0; r < count; ++r, bitmap += shape.bitmapBytes) {
        std::memcpy(w, bitmap, shape.bitmapBytes);
        w += shape.bitmapBytes;
        for (std::size_t f = 0; f < fields; ++f) {
            if (IsNull(bitmap, f)) continue;
            const std::size_t n =
                ValueSize(at[f], static_cast<std::size_t>(ends[f] - at[f]), shape.widths[f]);
            // Bounding by ends[f] keeps a value from reading into the next field's stream.
            if (n == 0) return kPastEnd;
            std::memcpy(w, at[f], n);
            w += n;
            at[f] += n;
        }
    }
    for (std::size_t f = 0; f < fields; ++f) {
        // Every stream must be consumed exactly; otherwise the counts in the header and the
        // streams disagree.
        if (at[f] != ends[f]) return "bytes are left over in a column";
    }
    return nullptr;
}

}  // namespace corvane::dataset::cds
