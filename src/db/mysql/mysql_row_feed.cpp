#include "db/mysql/mysql_row_feed.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "db/driver_support/load_text.h"
#include "db/mysql/mysql_dates.h"

namespace corvane::db::mysql_detail {

namespace {

using driver_support::PutEscaped;

char* PutDigits(char* p, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

char* PutYear(char* p, std::int64_t year) {
    if (year >= 0 && year <= 9999) return PutDigits(p, static_cast<std::uint64_t>(year), 4);
    return std::to_chars(p, p + 24, year).ptr;
}

char* PutFraction(char* p, std::int64_t micros) {
    if (micros == 0) return p;
    *p++ = '.';
    return PutDigits(p, static_cast<std::uint64_t>(micros), 6);
}

char* PutDate(char* p, const DateParts& d) {
    p = PutYear(p, d.year);
    *p++ = '-';
    p = PutDigits(p, d.month, 2);
    *p++ = '-';
    return PutDigits(p, d.day, 2);
}

char* PutTimeOfDay(char* p, std::uint64_t micros, bool longHours) {
    const std::uint64_t secs = micros / kMicrosPerSecond;
    const std::uint64_t hours = secs / 3600;
    if (longHours && hours > 99) {
        p = std::to_chars(p, p + 24, hours).ptr;
    } else {
        p = PutDigits(p, hours, 2);
    }
    *p++ = ':';
    p = PutDigits(p, secs / 60 % 60, 2);
    *p++ = ':';
    p = PutDigits(p, secs % 60, 2);
    return PutFraction(p, static_cast<std::int64_t>(micros % kMicrosPerSecond));
}

// Longest text a fixed-size value takes in the load stream.
constexpr std::size_t kMaxFixedText = 64;

// Bytes that LOAD DATA's default format (tab-separated fields, "\n" lines,
// "\" escapes) needs escaped, as the server's own SELECT ... INTO OUTFILE
// writes them: the escape itself, the separators and NUL (no "\r": the
// lines end with "\n" alone).
constexpr driver_support::EscapeSet kLoadEscapes = {
    {'\\', '\\'}, {'\t', 't'}, {'\n', 'n'}, {'\0', '0'}};

}  // namespace

int RowFeed::read(char* out, unsigned len) {
    // Rows are added only when less than len bytes wait, and only those
    // few move to the front first: a large row is written once and
    // handed out in place, never moved again per read.
    if (tail_ - head_ < len && !done_ && head_ > 0) {
        std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
    }
    while (tail_ - head_ < len && !done_) {
        if (!source_.next()) {
            done_ = true;
            if (!source_.status().ok()) status_ = source_.status();
            break;
        }
        writeRow(source_.row());
        ++rows_;
        if (progress_ && rows_ % kProgressRows == 0) progress_(rows_, source_.declaredRows());
    }
    if (!status_.ok()) return -1;
    const std::size_t n = std::min<std::size_t>(len, tail_ - head_);
    std::memcpy(out, buf_.data() + head_, n);
    head_ += n;
    return static_cast<int>(n);
}

void RowFeed::writeRow(const dataset::RowView& row) {
    for (std::size_t k = 0; k < columns_.size(); ++k) {
        const LoadColumn& c = columns_[k];
        const std::size_t i = static_cast<std::size_t>(c.source);
        std::size_t need = kMaxFixedText;
        const bool variable = c.storage == StorageClass::kText ||
                              c.storage == StorageClass::kBytes ||
                              c.storage == StorageClass::kDecimal ||
                              (c.storage == StorageClass::kVariant && !row.isNull(i) &&
                               (row.variantClass(i) == dataset::VariantClass::kText ||
                                row.variantClass(i) == dataset::VariantClass::kBytes));
        if (!row.isNull(i) && variable) {
            // A large value takes its exact room (one pass to count what it
            // escapes) rather than room for every byte escaped: a buffer
            // twice the size of a row of large values would be most of a
            // restore's memory.
            const std::string_view v = row.getBytes(i);
            need += v.size() > kExactRoomFrom ? driver_support::EscapedSize(v, kLoadEscapes)
                                              : 2 * v.size();
        }
        char* p = room(need);
        if (k > 0) *p++ = '\t';
        p = writeValue(p, row, i, c);
        tail_ = static_cast<std::size_t>(p - buf_.data());
    }
    *room(1) = '\n';
    ++tail_;
}

char* RowFeed::writeValue(char* p, const dataset::RowView& row, std::size_t i,
                          const LoadColumn& c) {
    if (row.isNull(i)) {
        *p++ = '\\';
        *p++ = 'N';
        return p;
    }
    switch (c.storage) {
        case StorageClass::kInt64:
            if (c.year) return PutYear(p, row.getInt(i));
            return std::to_chars(p, p + 24, row.getInt(i)).ptr;
        case StorageClass::kDouble:
            // Shortest text that reads back to the same bits.
            return std::to_chars(p, p + 32, row.getDouble(i)).ptr;
        case StorageClass::kBool:
            *p++ = row.getBool(i) ? '1' : '0';
            return p;
        case StorageClass::kDate:
            return PutDate(p, PartsOfDays(row.getDate(i).days));
        case StorageClass::kTime: {
            const std::int64_t v = row.getTime(i).micros;
            if (v < 0) *p++ = '-';
            const std::uint64_t mag =
                v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            return PutTimeOfDay(p, mag, true);
        }
        case StorageClass::kDateTime: {
            std::int64_t tod = 0;
            const DateParts d = PartsOfMicros(row.getDateTime(i).micros, &tod);
            p = PutDate(p, d);
            *p++ = ' ';
            return PutTimeOfDay(p, static_cast<std::uint64_t>(tod), false);
        }
        case StorageClass::kDecimal:
        case StorageClass::kText:
        case StorageClass::kBytes:
            return PutEscaped(p, row.getBytes(i), kLoadEscapes);
        case StorageClass::kVariant:
            // Numbers as their text, text and bytes as they are: the
            // column's type takes each as it takes any loaded text.
            switch (row.variantClass(i)) {
                case dataset::VariantClass::kInteger:
                    return std::to_chars(p, p + 24, row.getInt(i)).ptr;
                case dataset::VariantClass::kReal:
                    return std::to_chars(p, p + 32, row.getDouble(i)).ptr;
                case dataset::VariantClass::kText:
                case dataset::VariantClass::kBytes:
                    return PutEscaped(p, row.getBytes(i), kLoadEscapes);
            }
            break;
    }
    return p;
}

}  // namespace corvane::db::mysql_detail
