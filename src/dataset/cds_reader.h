#pragma once

// Streaming reader of .cds dataset files.
//
//   auto r = CdsReader::Open(path);           // header read and checked
//   while ((*r)->next()) { const RowView& row = (*r)->row(); ... }
//   if (!(*r)->status().ok()) -> the file is damaged or truncated; the
//                                  message says where
//
// Rows are handed out only from blocks whose checksum matched, but a file
// cut short still yields the rows of its whole blocks before next() returns
// false with a kTruncated status. A caller that must not act on part of a
// table checks status() before committing, or runs VerifyCdsFile() first.
// Memory use is one block (about a megabyte) whatever the row count. Not
// thread-safe; one reader per thread.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/cds_columns.h"
#include "dataset/field.h"
#include "dataset/value.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::dataset {

// One decoded row. Valid until the reader's next call to next(). The typed
// getters require a non-NULL value of the field's storage class; a value of
// an ftVariant field is read with the getter of its variantClass().
class RowView {
public:
    std::size_t size() const { return ptr_.size(); }
    bool isNull(std::size_t i) const { return ptr_[i] == nullptr; }

    std::int64_t getInt(std::size_t i) const { return load<std::int64_t>(i); }
    double getDouble(std::size_t i) const { return load<double>(i); }
    bool getBool(std::size_t i) const { return *ptr_[i] != 0; }
    Date getDate(std::size_t i) const { return Date{load<std::int32_t>(i)}; }
    Time getTime(std::size_t i) const { return Time{load<std::int64_t>(i)}; }
    DateTime getDateTime(std::size_t i) const { return DateTime{load<std::int64_t>(i)}; }
    // Text, bytes and decimal text; points into the reader's block buffer.
    std::string_view getBytes(std::size_t i) const { return {ptr_[i], len_[i]}; }
    // The class of a non-NULL value of an ftVariant field.
    VariantClass variantClass(std::size_t i) const { return class_[i]; }

    // The value as a Value (copies text and bytes).
    Value value(std::size_t i) const;
    std::vector<Value> values() const;

private:
    friend class CdsReader;
    template <class T>
    T load(std::size_t i) const {
        T v;
        std::memcpy(&v, ptr_[i], sizeof v);
        return v;
    }

    const std::vector<StorageClass>* storage_ = nullptr;
    std::vector<const char*> ptr_;  // nullptr for NULL
    std::vector<std::uint32_t> len_;
    std::vector<VariantClass> class_;  // of ftVariant fields' values
};

class CdsReader {
public:
    // Opens the file and reads its header. NotFound when the file is
    // missing; Corruption, Truncated or Unsupported when it is not a
    // readable .cds file. Every read goes through ops, which must outlive
    // the reader.
    static Result<std::unique_ptr<CdsReader>> Open(const std::string& path,
                                                   util::FileOps& ops = util::FileOps::System());
    // Opens the files of one table (its volumes and its own file) to be read
    // as one stream, in the order given. Every header is read first: a file
    // that names another table or other fields than the first is an error
    // here, before any row is read. Each file's footer is still checked when
    // reading reaches it, and errors name the file.
    static Result<std::unique_ptr<CdsReader>> OpenSequence(
        const std::vector<std::string>& paths, util::FileOps& ops = util::FileOps::System());
    ~CdsReader();
    CdsReader(const CdsReader&) = delete;
    CdsReader& operator=(const CdsReader&) = delete;

    const std::string& tableName() const { return tableName_; }
    const FieldDefs& fields() const { return fields_; }

    // Moves to the next row: true when row() holds one; false at the end of
    // the file or on an error (see status()).
    bool next();
    const RowView& row() const { return row_; }

    // Ok while reading and at a clean end (footer checked); the first error
    // otherwise, naming the file and the block.
    const Status& status() const { return status_; }
    bool atEnd() const { return done_; }
    std::uint64_t rowsRead() const { return rowsRead_; }

    // Reads the rest of the file (of every file of a sequence) checking
    // every block's checksum without decoding rows. The counts include rows
    // already read.
    Status skipToEnd();
    std::uint64_t totalRows() const { return totalRows_; }
    // The row count the footer states (the sum over a sequence), read when
    // the file is opened, for progress figures; 0 for a file whose footer
    // is missing or damaged (reading then reports why when it gets there).
    std::uint64_t declaredRows() const { return declaredRows_; }
    // Whether the file (the first of a sequence) ends in a footer whose
    // checksum and end magic are right, as read when it was opened. Says
    // nothing about the blocks before it.
    bool footerWhole() const { return footerWhole_; }
    std::uint64_t blockCount() const { return blocksBefore_ + blocks_; }

private:
    CdsReader(std::string path, util::FileOps& ops);
    Status readHeader();
    // Reads the next block header and payload. false at the footer or an error.
    bool loadBlock(bool decode);
    // Decodes the row at cur_ into row_; nullptr, or what is wrong with it.
    const char* decodeRow();
    bool fail(Status s);
    // At the clean end of one file of a sequence: goes on with the next.
    // false when there is none or it cannot be opened (then status() says why).
    bool openNextFile();
    bool readExact(void* to, std::size_t n, std::size_t* got);

    std::string path_;
    util::FileOps* ops_;
    int fd_ = -1;
    std::uint64_t fileSize_ = 0;
    std::uint64_t offset_ = 0;
    // A small file read whole at once (most tables of a large schema are
    // small): the reads are served from here, at offset_.
    std::string whole_;
    bool inMemory_ = false;
    std::string tableName_;
    FieldDefs fields_;
    std::vector<StorageClass> storage_;
    // Fixed widths; 0 for length-prefixed values, kVariantWidth for ftVariant.
    std::vector<std::uint8_t> width_;
    std::size_t bitmapBytes_ = 0;

    std::vector<char> stored_;
    std::vector<char> raw_;
    std::vector<char> columns_;  // a kZstdColumns block before it is turned into rows
    cds::RowShape shape_;
    void* zstd_ = nullptr;  // ZSTD_DCtx
    const char* cur_ = nullptr;
    const char* end_ = nullptr;
    std::uint32_t blockRowsLeft_ = 0;

    RowView row_;
    Status status_;
    bool done_ = false;
    std::uint64_t blocks_ = 0;    // of the current file
    std::uint64_t fileRows_ = 0;  // of the current file
    std::uint64_t blocksBefore_ = 0;
    std::vector<std::string> nextFiles_;  // the rest of a sequence
    std::uint64_t totalRows_ = 0;
    std::uint64_t rowsRead_ = 0;
    std::uint64_t chain_ = 0;
    std::uint64_t declaredRows_ = 0;
    bool footerWhole_ = false;
};

// Summary of a whole, undamaged file.
struct CdsFileInfo {
    std::string tableName;
    FieldDefs fields;
    std::uint64_t rows = 0;
    std::uint64_t blocks = 0;
};

// Checks a whole file (header, every block's checksum, footer) without
// decoding rows. An error names the file and what is wrong where.
Result<CdsFileInfo> VerifyCdsFile(const std::string& path,
                                  util::FileOps& ops = util::FileOps::System());

// Reads only the header: the table name and field definitions.
Result<CdsFileInfo> ReadCdsHeader(const std::string& path,
                                  util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::dataset
