#pragma once

// Streaming writer of .cds dataset files.
//
//   auto w = CdsWriter::Create(path, "ORDERS", fields);
//   for each row: w->addInt(...); w->addText(...); w->addNull(); ... ; w->endRow();
//   Status s = w->finish();
//
// Values are added field by field in field order. Rows are gathered into
// blocks of about a megabyte, so memory stays flat whatever the row count.
// The file appears under its name only when finish() succeeds (temporary
// file, sync, rename); a writer destroyed before that leaves the old file,
// if any, untouched. The first error sticks: later calls do nothing and
// endRow()/finish() return it. Not thread-safe; one writer per thread.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/cds_columns.h"
#include "dataset/cds_format.h"
#include "dataset/field.h"
#include "dataset/value.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::util {
class AtomicFile;
}

namespace corvane::dataset {

// The zstd levels a backup may write .cds blocks at: 0 writes them as they
// are; the default measured best for speed against size on text-heavy tables.
inline constexpr int kNoCompression = 0;
inline constexpr int kDefaultCompressLevel = 3;
inline constexpr int kMaxCompressLevel = 19;

struct CdsWriteOptions {
    cds::Codec codec = cds::Codec::kNone;
    int zstdLevel = 1;
    std::size_t blockBytes = cds::kDefaultBlockBytes;
    unsigned fileMode = 0600;
    // The file calls a new file is written with; nullptr: the system's.
    util::FileOps* ops = nullptr;
    // false: finish() renames the file into place without flushing it to
    // disk; the caller flushes (util::FlushToDisk) before anything relies
    // on it surviving a crash.
    bool flushOnFinish = true;
    // true: the file is written under its own name rather than beside it
    // and renamed (util::AtomicFile::writeInPlace), for a folder that is
    // itself put in place only once complete.
    bool inPlace = false;
    // Threads compressing a table of several blocks side by side; 0: one
    // per core, at most 4.
    unsigned packThreads = 0;
};

class CdsWriter {
public:
    // What one thread needs to compress blocks (its zstd context and buffers).
    struct Packer;

    // Checks the field definitions (at least one field, known type codes,
    // names present) and opens the temporary file beside `path`.
    static Result<std::unique_ptr<CdsWriter>> Create(const std::string& path,
                                                     std::string_view tableName, FieldDefs fields,
                                                     const CdsWriteOptions& options = {});
    // Opens the whole .cds file at path to add rows after its last block in
    // place, without rewriting it; the rows must fit the file's own fields
    // (fields()). The file is locked (flock) against other writers until the
    // writer is destroyed. finish() writes the new blocks over the old footer,
    // then a new footer, and flushes the file; a failure before the flush
    // succeeds puts the old end back, so the file holds the old rows or all
    // of them. A crash during finish() leaves the old blocks whole and a torn
    // tail after them, which a reader reports as Truncated (or, rarely, as a
    // damaged last block). Refuses (Truncated, Corruption) a file whose
    // footer is not whole; NotFound when there is no file.
    static Result<std::unique_ptr<CdsWriter>> OpenForAppend(
        const std::string& path, const CdsWriteOptions& options = {},
        util::FileOps& ops = util::FileOps::System());
    ~CdsWriter();
    CdsWriter(const CdsWriter&) = delete;
    CdsWriter& operator=(const CdsWriter&) = delete;

    const FieldDefs& fields() const { return fields_; }

    // Each adds the value of the next field of the current row. A value of
    // the wrong kind for its field is an error (InvalidArgument). An
    // ftVariant field takes addInt, addDouble, addText and addBytes, and
    // keeps each value in the class it was added as.
    void addNull();
    void addInt(std::int64_t v) { addFixed(StorageClass::kInt64, &v, 8); }
    void addDouble(double v) { addFixed(StorageClass::kDouble, &v, 8); }
    void addBool(bool v) {
        unsigned char b = v ? 1 : 0;
        addFixed(StorageClass::kBool, &b, 1);
    }
    void addDate(Date v) { addFixed(StorageClass::kDate, &v.days, 4); }
    void addTime(Time v) { addFixed(StorageClass::kTime, &v.micros, 8); }
    void addDateTime(DateTime v) { addFixed(StorageClass::kDateTime, &v.micros, 8); }
    // Text and byte fields take their bytes; decimal fields take canonical
    // decimal text ([-]digits[.digits]) and refuse anything else.
    void addText(std::string_view v) {
        // Fast path: a text or byte field with room in the block.
        const std::size_t n = cds::kLengthPrefixSize + v.size();
        if (field_ != 0 && field_ < storage_.size() &&
            (storage_[field_] == StorageClass::kText || storage_[field_] == StorageClass::kBytes) &&
            used_ + n <= buf_.size()) {
            const auto len = static_cast<std::uint32_t>(v.size());
            std::memcpy(buf_.data() + used_, &len, sizeof len);
            std::memcpy(buf_.data() + used_ + sizeof len, v.data(), v.size());
            used_ += n;
            ++field_;
            return;
        }
        addTextSlow(v);
    }
    // Bytes for a byte field, or a bytes value of an ftVariant field.
    void addBytes(std::string_view v);
    void addValue(const Value& v);

    // Ends the row; an error when the row does not have one value per field.
    Status endRow() {
        if (field_ == storage_.size() && status_.ok() &&
            used_ - cds::kBlockHeaderSize < options_.blockBytes) {
            field_ = 0;
            ++rows_;
            ++blockRows_;
            return Status::Ok();
        }
        return endRowSlow();
    }
    // Adds a whole row of Values, one per field.
    Status appendRow(const std::vector<Value>& values);

    // Writes the last block and the footer, syncs and renames the file into
    // place. Call once.
    Status finish();
    // finish(), putting the file at path instead of the path it was created
    // for; path must be in the same folder. Lets a writer that turns out to
    // hold a volume of a larger table be kept under the volume's name.
    Status finishAs(const std::string& path);

    std::uint64_t rowCount() const { return rows_; }
    // The file's size so far: the header and blocks written plus the rows
    // gathered for the next blocks (before compression), so never less than
    // the file will be once they are written.
    std::uint64_t bytesSoFar() const;
    const Status& status() const { return status_; }

private:
    // The hot path: one compare, one copy.
    void addFixed(StorageClass storage, const void* data, std::size_t n) {
        if (field_ == 0) beginRow();
        if (field_ >= storage_.size() || storage_[field_] != storage) {
            return addFixedOther(storage, data, n);
        }
        if (used_ + n > buf_.size()) {
            grow(n);
            if (field_ > storage_.size()) return;
        }
        std::memcpy(buf_.data() + used_, data, n);
        used_ += n;
        ++field_;
    }
    void addTextSlow(std::string_view v);
    // A fixed-size value for a field of another class: an ftVariant field
    // takes integers and reals; anything else is a mismatch.
    void addFixedOther(StorageClass given, const void* data, std::size_t n);
    // The tag and the value of an ftVariant field (n bytes at data).
    void addVariant(VariantClass c, const void* data, std::size_t n);
    Status endRowSlow();
    void beginRow();
    void grow(std::size_t n);
    void mismatch(StorageClass given);

    CdsWriter(std::string path, FieldDefs fields, const CdsWriteOptions& options);
    Status writeHeader(std::string_view tableName);
    // Hands the gathered rows on as a block: to the pipeline (started by
    // the first block of a compressing writer that is not its last), else
    // compressed and written now.
    Status flushBlock(bool last);
    // Compresses (when asked), checksums and writes one block whose rows
    // follow the header room at buf.
    Status writeBlock(char* buf, std::size_t used, std::uint32_t rows);
    // A block buffer's size once rows fill it: the header room, the block
    // and room for the row that ends it.
    std::size_t fullBlockBytes() const {
        return cds::kBlockHeaderSize + options_.blockBytes + 64 * 1024;
    }
    // A block as it goes into the file: block points at the header room
    // before its stored bytes (buf's own, or k's packed buffer).
    struct PackedBlock {
        char* block;
        std::size_t stored;
        cds::Codec codec;
    };
    // Compresses the block at buf with k when asked and worth it; touches
    // nothing of the writer's, so threads pack side by side.
    PackedBlock pack(Packer& k, char* buf, std::size_t used, std::uint32_t rows) const;
    // Fills in the block header and checksum and writes the block; blocks
    // go through here one at a time, in order.
    Status emit(const PackedBlock& b, std::size_t used, std::uint32_t rows);
    // Compressing writers compress on threads of their own.
    struct Pipeline;
    void startPipeline();
    void runPipeline();
    // Waits for every handed-on block to be written and ends the thread; the
    // first error of the pipeline, if any.
    Status stopPipeline();
    void fail(Status s);
    // Writes bytes to the new file, or after the blocks of an appended one.
    Status put(std::string_view bytes);
    // Writes what put() gathered.
    Status putPending();
    // Drops what was written: the temporary file, or an appended file's new
    // tail (its old footer put back).
    void abandon();

    // Appending (OpenForAppend): the open file, where the next bytes go, and
    // the old end to put back when the append fails.
    util::FileOps* ops_ = nullptr;
    int appendFd_ = -1;
    std::uint64_t appendAt_ = 0;
    std::uint64_t oldSize_ = 0;
    char oldFooter_[cds::kFooterSize] = {};
    bool appendTouched_ = false;

    std::string path_;
    FieldDefs fields_;
    std::vector<StorageClass> storage_;
    CdsWriteOptions options_;
    std::unique_ptr<util::AtomicFile> file_;
    Status status_;

    // Block buffer: the block header's room first, then the encoded rows.
    std::vector<char> buf_;
    std::size_t used_ = 0;
    std::string pending_;    // bytes of a new file not yet written (put)
    bool gathering_ = true;  // the file is still small enough to go out at once
    cds::RowShape shape_;
    std::unique_ptr<Packer> packer_;  // for blocks written on the caller's thread

    std::size_t bitmapBytes_;
    std::size_t rowStart_ = 0;
    std::size_t field_ = 0;
    std::uint32_t blockRows_ = 0;
    std::uint64_t rows_ = 0;
    std::uint64_t blocks_ = 0;
    std::atomic<std::uint64_t> written_{0};
    std::uint64_t chain_ = 0;
    bool finished_ = false;
    std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace corvane::dataset
