#pragma once

// The text stream of a LOAD DATA LOCAL INFILE load: .cds rows written on
// demand, as the client library asks for more, in LOAD DATA's default format
// (tab-separated, "\n" lines, "\" escapes, \N for NULL). One feed serves
// one load on one thread; a damaged source ends the stream with -1 and its
// status.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/cds_reader.h"
#include "db/connection.h"

namespace corvane::db::mysql_detail {

using dataset::StorageClass;

// One destination column of a load: the source field it takes and how it is
// written.
struct LoadColumn {
    std::string name;
    int source = 0;
    StorageClass storage = StorageClass::kText;  // the source field's class
    bool bit = false;   // BIT columns take numbers through CAST(... AS UNSIGNED)
    bool year = false;  // YEAR columns read the text "0" as 2000: numbers go as four digits
};

// Turns .cds rows into LOAD DATA's text stream on demand.
class RowFeed {
public:
    RowFeed(dataset::CdsReader& source, const std::vector<LoadColumn>& columns,
            const LoadProgress& progress)
        : source_(source), columns_(columns), progress_(progress) {
        buf_.resize(std::size_t{1} << 20);
    }

    // Fills out with up to len bytes: the count, 0 at the end, -1 when the
    // source failed (status()).
    int read(char* out, unsigned len);

    std::uint64_t rows() const { return rows_; }
    const Status& status() const { return status_; }

private:
    static constexpr std::uint64_t kProgressRows = 1 << 16;

    static constexpr std::size_t kExactRoomFrom = 64 * 1024;

    char* room(std::size_t n) {
        if (tail_ + n > buf_.size())
            buf_.resize(std::max(buf_.size() + buf_.size() / 2, tail_ + n));
        return buf_.data() + tail_;
    }

    void writeRow(const dataset::RowView& row);
    static char* writeValue(char* p, const dataset::RowView& row, std::size_t i,
                            const LoadColumn& c);

    dataset::CdsReader& source_;
    const std::vector<LoadColumn>& columns_;
    const LoadProgress& progress_;
    std::vector<char> buf_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool done_ = false;
    std::uint64_t rows_ = 0;
    Status status_;
};

}  // namespace corvane::db::mysql_detail
