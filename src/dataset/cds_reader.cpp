/*
 * Reads .cds dataset files as a stream of checksummed blocks and decodes their rows into one
 * reusable RowView. Open reads and checks the header, derives each field's storage class and
 * width, and peeks at the footer for a row count. next() then pulls blocks through loadBlock,
 * which verifies each block's seeded checksum, folds it into a running chain and decompresses it,
 * while decodeRow points each field into the block buffer. At the footer, the block count, row
 * count and chain must match what was read. OpenSequence and openNextFile let one reader go on
 * through several files of one table, each ending cleanly before the next is swapped in.
 */
#include "dataset/cds_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "dataset/cds_format.h"

namespace corvane::dataset {

namespace {

using cds::Load;

// width_ of an ftVariant field: its tag says how the value is stored.
constexpr std::uint8_t kVariantWidth = 0xFF;

// Bytes a value of the class takes in a row. Classes not listed, such as text, bytes and decimal,
// get 0 and are length-prefixed. kVariantWidth means only the value's tag tells, which decodeRow
// resolves per row.
std::uint8_t FixedWidth(StorageClass c) {
    switch (c) {
        case StorageClass::kInt64:
        case StorageClass::kDouble:
        case StorageClass::kTime:
        case StorageClass::kDateTime:
            return 8;
        case StorageClass::kDate:
            return 4;
        case StorageClass::kBool:
            return 1;
        case StorageClass::kVariant:
            return kVariantWidth;
        default:
            return 0;
    }
}

// Bounds-checked cursor over the header body.
class Cursor {
public:
    Cursor(const char* p, std::size_t n) : p_(p), end_(p + n) {}
    template <class T>
    bool get(T* v) {
        // A read that would pass the end returns false without moving, so a damaged count in the
        // header body cannot read beyond it.
        if (static_cast<std::size_t>(end_ - p_) < sizeof(T)) return false;
        *v = Load<T>(p_);
        p_ += sizeof(T);
        return true;
    }
    bool getString(std::string* s) {
        std::uint32_t n;
        // A 4-byte length followed by that many bytes. A length of 10 with 6 bytes left fails, and
        // the caller reports the field list as damaged.
        if (!get(&n) || static_cast<std::size_t>(end_ - p_) < n) return false;
        s->assign(p_, n);
        p_ += n;
        return true;
    }
    // Lets readHeader reject a body with bytes left over after the last field.
    bool atEnd() const { return p_ == end_; }

private:
    const char* p_;
    const char* end_;
};

}  // namespace

// The storage class picks the getter. Decimals stay as their text, and kBytes storage yields a
// plain string while a variant of class kBytes is wrapped in Bytes. A variant class not handled
// here falls through to a null Value.
Value RowView::value(std::size_t i) const {
    if (isNull(i)) return Value();
    switch ((*storage_)[i]) {
        case StorageClass::kInt64:
            return Value(getInt(i));
        case StorageClass::kDouble:
            return Value(getDouble(i));
        case StorageClass::kBool:
            return Value(getBool(i));
        case StorageClass::kDate:
            return Value(getDate(i));
        case StorageClass::kTime:
            return Value(getTime(i));
        case StorageClass::kDateTime:
            return Value(getDateTime(i));
        case StorageClass::kDecimal:
            return Value(Decimal{std::string(getBytes(i))});
        case StorageClass::kText:
        case StorageClass::kBytes:
            return Value(std::string(getBytes(i)));
        case StorageClass::kVariant:
            switch (variantClass(i)) {
                case VariantClass::kInteger:
                    return Value(getInt(i));
                case VariantClass::kReal:
                    return Value(getDouble(i));
                case VariantClass::kText:
                    return Value(std::string(getBytes(i)));
                case VariantClass::kBytes:
                    return Value(Bytes{std::string(getBytes(i))});
            }
            break;
    }
    return Value();
}

// One Value per field, in field order.
std::vector<Value> RowView::values() const {
    std::vector<Value> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.push_back(value(i));
    return out;
}

Result<std::unique_ptr<CdsReader>> CdsReader::Open(const std::string& path, util::FileOps& ops) {
    std::unique_ptr<CdsReader> r(new CdsReader(path, ops));
    // Every open, stat and read goes through ops, so tests can substitute their own file
    // operations.
    r->fd_ = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (r->fd_ < 0) {
        // errno is saved before building the message, since the string operations may change it.
        int e = errno;
        std::string msg = "cannot open " + path + ": " + std::strerror(e);
        return e == ENOENT ? Status::NotFound(msg) : Status::IoError(msg);
    }
    struct stat st;
    if (ops.fstat(r->fd_, &st) != 0) {
        return Status::IoError("cannot read " + path + ": " + std::strerror(errno));
    }
    // A directory or pipe passes open but has no meaningful size, so it is refused here.
    if (!S_ISREG(st.st_mode)) return Status::InvalidArgument(path + " is not a regular file");
    r->fileSize_ = static_cast<std::uint64_t>(st.st_size);
    constexpr std::uint64_t kWholeFileBytes = 64 * 1024;
    // Files up to 64 KiB are read in one pass, and readExact then serves every later read from
    // whole_ instead of the descriptor.
    if (r->fileSize_ <= kWholeFileBytes) {
        r->whole_.resize(r->fileSize_);
        std::size_t got = 0;
        while (got < r->whole_.size()) {
            const ssize_t k = ops.read(r->fd_, r->whole_.data() + got, r->whole_.size() - got);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return Status::IoError("cannot read " + path + ": " + std::strerror(errno));
            // End of file before the stated size: the file shrank after fstat, and whatever was
            // read is kept.
            if (k == 0) break;
            got += static_cast<std::size_t>(k);
        }
        r->whole_.resize(got);  // cut short since the size was read: read as it is
        // The bounds checks in readHeader and loadBlock use fileSize_, so it must equal the bytes
        // actually held.
        r->fileSize_ = got;
        r->inMemory_ = true;
    } else {
        // Only a hint to the kernel's read-ahead: nothing a read depends on,
        // so it stays outside ops.
        ::posix_fadvise(r->fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    // Leaves offset_ just past the header, where the first block starts.
    if (Status s = r->readHeader(); !s.ok()) return s;
    // Peek at the footer for the row count; it is checked for real at the end.
    char footer[cds::kFooterSize];
    // In a large file this uses pread, which leaves the file position alone so sequential reading
    // still starts right after the header.
    auto peek = [&r, &footer] {
        const off_t at = static_cast<off_t>(r->fileSize_ - cds::kFooterSize);
        if (r->inMemory_) {
            std::memcpy(footer, r->whole_.data() + at, sizeof footer);
            return true;
        }
        return r->ops_->pread(r->fd_, footer, sizeof footer, at) ==
               static_cast<ssize_t>(sizeof footer);
    };
    // The size test comes first so the unsigned subtraction in peek cannot wrap. The footer starts
    // with its tag, holds a hash of its first kFooterHashedSize bytes at 28 and the end magic at
    // 36. Any failure here only leaves declaredRows_ at 0 and footerWhole_ false; loadBlock
    // reports the real fault later.
    if (r->fileSize_ >= r->offset_ + cds::kFooterSize && peek() &&
        static_cast<std::uint8_t>(footer[0]) == cds::kFooterTag &&
        XXH3_64bits(footer, cds::kFooterHashedSize) == Load<std::uint64_t>(footer + 28) &&
        std::memcmp(footer + 36, cds::kEndMagic, sizeof cds::kEndMagic) == 0) {
        // The footer's row count, at offset 12, only feeds progress figures.
        r->declaredRows_ = Load<std::uint64_t>(footer + 12);
        r->footerWhole_ = true;
    }
    return r;
}

// Every later file is opened here only to compare its header, then closed when other goes out of
// scope. Only its path is kept, and openNextFile reopens it when reading reaches it.
Result<std::unique_ptr<CdsReader>> CdsReader::OpenSequence(const std::vector<std::string>& paths,
                                                           util::FileOps& ops) {
    if (paths.empty()) return Status::InvalidArgument("no data file to read");
    auto first = Open(paths.front(), ops);
    if (!first.ok()) return first.status();
    CdsReader& r = **first;
    for (std::size_t i = 1; i < paths.size(); ++i) {
        auto other = Open(paths[i], ops);
        if (!other.ok()) return other.status();
        const CdsReader& o = **other;
        if (o.tableName_ != r.tableName_) {
            return Status::Corruption(paths[i] + " holds table " + o.tableName_ + ", not " +
                                      r.tableName_ + " as " + paths.front() + " does");
        }
        if (o.fields_ != r.fields_) {
            return Status::Corruption(paths[i] + " holds other fields of " + r.tableName_ +
                                      " than " + paths.front());
        }
        // A file whose footer could not be peeked adds 0 to the declared total.
        r.declaredRows_ += o.declaredRows_;
        r.nextFiles_.push_back(paths[i]);
    }
    // The first reader carries the rest of the sequence in nextFiles_.
    return first;
}

bool CdsReader::openNextFile() {
    if (nextFiles_.empty()) return false;
    auto opened = Open(nextFiles_.front(), *ops_);
    // The path stays at the front of nextFiles_, and status() reports the open error.
    if (!opened.ok()) return fail(opened.status());
    nextFiles_.erase(nextFiles_.begin());
    CdsReader& n = **opened;
    // The headers were compared when the sequence was opened; a file
    // replaced since then is refused rather than read under the wrong fields.
    if (n.tableName_ != tableName_ || n.fields_ != fields_) {
        return fail(Status::Corruption(n.path_ + " changed while it was being read"));
    }
    // The new reader's descriptor is taken with exchange so that its destructor, at the end of
    // this function, does not close it.
    ops_->close(fd_);
    fd_ = std::exchange(n.fd_, -1);
    path_ = std::move(n.path_);
    fileSize_ = n.fileSize_;
    offset_ = n.offset_;
    whole_ = std::move(n.whole_);
    inMemory_ = n.inMemory_;
    // blocksBefore_ keeps blockCount() running across files. blocks_, fileRows_ and chain_ restart
    // because each footer checks only its own file. totalRows_ and rowsRead_ are left running.
    blocksBefore_ += blocks_;
    blocks_ = 0;
    fileRows_ = 0;
    chain_ = 0;
    // With cur_ equal to end_, next() does not report leftover bytes from the previous file's last
    // block.
    cur_ = end_ = nullptr;
    blockRowsLeft_ = 0;
    // The clean footer of the previous file had set done_.
    done_ = false;
    return true;
}

CdsReader::CdsReader(std::string path, util::FileOps& ops) : path_(std::move(path)), ops_(&ops) {}

CdsReader::~CdsReader() {
    if (fd_ >= 0) ops_->close(fd_);
    if (zstd_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(zstd_));
}

// Only the first error is kept, so later failures caused by it do not hide the cause. Returning
// false lets callers write return fail(...).
bool CdsReader::fail(Status s) {
    if (status_.ok()) status_ = std::move(s);
    done_ = true;
    return false;
}

// Copies up to n bytes from offset_. got is below n only at the end of the file, and false means a
// read error, already recorded by fail.
bool CdsReader::readExact(void* to, std::size_t n, std::size_t* got) {
    char* p = static_cast<char*>(to);
    std::size_t done = 0;
    if (inMemory_) {
        // With whole_ holding 100 bytes, offset_ 90 and n 24, done is 10. n is cut to done so the
        // loop below does nothing.
        done = offset_ >= whole_.size() ? 0 : std::min<std::size_t>(n, whole_.size() - offset_);
        if (done > 0) std::memcpy(p, whole_.data() + offset_, done);
        n = done;
    }
    while (done < n) {
        ssize_t k = ops_->read(fd_, p + done, n - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            return fail(Status::IoError("cannot read " + path_ + ": " + std::strerror(errno)));
        }
        if (k == 0) break;
        done += static_cast<std::size_t>(k);
    }
    // offset_ tracks the position in both modes, so fileSize_ minus offset_ is always the count of
    // unread bytes.
    offset_ += done;
    *got = done;
    return true;
}

Status CdsReader::readHeader() {
    char prefix[cds::kHeaderPrefixSize];
    std::size_t got = 0;
    if (!readExact(prefix, sizeof prefix, &got)) return status_;
    if (got == 0) return Status::Truncated(path_ + " is empty");
    // Only the bytes actually read are compared, so a short file that starts with the magic is
    // reported as truncated, not as a foreign file.
    if (std::memcmp(prefix, cds::kMagic, std::min(got, sizeof cds::kMagic)) != 0) {
        return Status::Corruption(path_ + " is not a Corvane dataset file");
    }
    if (got < sizeof prefix) return Status::Truncated(path_ + " ends inside its header");
    // The prefix holds the magic, then the version at 8, the flags at 10 and the body length at
    // 12.
    const auto version = Load<std::uint16_t>(prefix + 8);
    const auto flags = Load<std::uint16_t>(prefix + 10);
    const auto bodySize = Load<std::uint32_t>(prefix + 12);
    if (version != cds::kFormatVersion || flags != 0) {
        return Status::Unsupported(path_ + " uses dataset format version " +
                                   std::to_string(version) + ", which this version cannot read");
    }
    // The cap and the size test below run before the buffer for the body is allocated, so a
    // damaged length cannot force a huge allocation.
    if (bodySize > cds::kMaxHeaderBody) {
        return Status::Corruption(path_ + ": the header is damaged (impossible length)");
    }
    if (cds::kHeaderPrefixSize + bodySize + cds::kHeaderChecksumSize > fileSize_) {
        return Status::Truncated(path_ + " ends inside its header");
    }
    // The checksum covers the version, flags and length together with the body, so those 8 prefix
    // bytes are copied in ahead of it.
    std::vector<char> head(8 + bodySize + cds::kHeaderChecksumSize);
    std::memcpy(head.data(), prefix + 8, 8);
    if (!readExact(head.data() + 8, bodySize + cds::kHeaderChecksumSize, &got)) return status_;
    if (got != bodySize + cds::kHeaderChecksumSize) {
        return Status::Truncated(path_ + " ends inside its header");
    }
    const auto stored = Load<std::uint64_t>(head.data() + 8 + bodySize);
    if (XXH3_64bits(head.data(), 8 + bodySize) != stored) {
        return Status::Corruption(path_ + ": the header is damaged (checksum mismatch)");
    }

    Cursor c(head.data() + 8, bodySize);
    std::uint32_t count = 0;
    const Status damaged = Status::Corruption(path_ + ": the header is damaged (bad field list)");
    // A table needs between one and kMaxFields fields. A count of 0 counts as damage.
    if (!c.getString(&tableName_) || !c.get(&count) || count == 0 || count > cds::kMaxFields) {
        return damaged;
    }
    fields_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        FieldDef f;
        std::uint8_t type, required;
        // Each field is stored as its name, a type code byte, a required byte, then precision,
        // scale and size.
        if (!c.getString(&f.name) || !c.get(&type) || !c.get(&required) || !c.get(&f.precision) ||
            !c.get(&f.scale) || !c.get(&f.size)) {
            return damaged;
        }
        // A well-formed header with an unknown type code is reported as Unsupported, not as
        // damage.
        if (!IsKnownFieldType(type)) {
            return Status::Unsupported(path_ + ": field " + f.name + " has type code " +
                                       std::to_string(type) + ", which this version does not know");
        }
        f.type = static_cast<FieldType>(type);
        f.required = required != 0;
        fields_.push_back(std::move(f));
    }
    if (!c.atEnd()) return damaged;

    for (const FieldDef& f : fields_) {
        storage_.push_back(StorageClassOf(f.type));
        width_.push_back(FixedWidth(storage_.back()));
    }
    // One null bit per field, rounded up: 9 fields need 2 bytes.
    bitmapBytes_ = (fields_.size() + 7) / 8;
    // row_ points at storage_ inside this reader, so a RowView stays usable only while its reader
    // lives.
    row_.storage_ = &storage_;
    row_.ptr_.resize(fields_.size());
    row_.len_.resize(fields_.size());
    row_.class_.resize(fields_.size(), VariantClass::kInteger);
    return Status::Ok();
}

bool CdsReader::loadBlock(bool decode) {
    // blocks_ + 1 is the 1-based number of the block about to be read.
    const std::string where = path_ + ": block " + std::to_string(blocks_ + 1);
    // Sized for the footer, which shares its first kBlockHeaderSize bytes with a block header. The
    // tag byte is read first, then the rest of the footer is appended.
    char h[cds::kFooterSize];
    std::size_t got = 0;
    if (!readExact(h, cds::kBlockHeaderSize, &got)) return false;
    // A clean end of file where a block or footer should start means the footer is missing.
    if (got == 0) {
        return fail(Status::Truncated(path_ + " is truncated: it ends after block " +
                                      std::to_string(blocks_) + " without its footer"));
    }
    if (static_cast<std::uint8_t>(h[0]) == cds::kFooterTag) {
        std::size_t more = 0;
        if (got < cds::kBlockHeaderSize ||
            !readExact(h + cds::kBlockHeaderSize, cds::kFooterSize - cds::kBlockHeaderSize,
                       &more)) {
            return fail(Status::Truncated(path_ + " is truncated: it ends inside its footer"));
        }
        if (more != cds::kFooterSize - cds::kBlockHeaderSize) {
            return fail(Status::Truncated(path_ + " is truncated: it ends inside its footer"));
        }
        if (XXH3_64bits(h, cds::kFooterHashedSize) != Load<std::uint64_t>(h + 28) ||
            std::memcmp(h + 36, cds::kEndMagic, sizeof cds::kEndMagic) != 0) {
            return fail(Status::Corruption(path_ + ": the footer is damaged"));
        }
        // A footer holds the file's block count at 4, row count at 12 and checksum chain at 20. A
        // block that is dropped, repeated or moved, each intact on its own, changes these figures
        // and is caught here.
        if (Load<std::uint64_t>(h + 4) != blocks_ || Load<std::uint64_t>(h + 12) != fileRows_ ||
            Load<std::uint64_t>(h + 20) != chain_) {
            return fail(Status::Corruption(
                path_ + ": blocks are missing or out of order (the footer counts " +
                std::to_string(Load<std::uint64_t>(h + 4)) + " blocks and " +
                std::to_string(Load<std::uint64_t>(h + 12)) + " rows, the file holds " +
                std::to_string(blocks_) + " and " + std::to_string(fileRows_) + ")"));
        }
        if (offset_ != fileSize_) {
            return fail(Status::Corruption(path_ + ": unexpected data after the footer"));
        }
        // A clean end: status_ stays Ok while done_ stops further reading.
        done_ = true;
        return false;
    }
    if (got < cds::kBlockHeaderSize) {
        return fail(Status::Truncated(where + " is cut short (the file is truncated)"));
    }
    if (static_cast<std::uint8_t>(h[0]) != cds::kBlockTag) {
        return fail(Status::Corruption(where + " is damaged (no block header)"));
    }
    // A block header holds the codec in byte 1, two zero bytes, then the row count at 4, raw size
    // at 8, stored size at 12 and the payload checksum at 16.
    const auto codec = static_cast<std::uint8_t>(h[1]);
    const auto rows = Load<std::uint32_t>(h + 4);
    const auto raw = Load<std::uint32_t>(h + 8);
    const auto stored = Load<std::uint32_t>(h + 12);
    const auto sum = Load<std::uint64_t>(h + 16);
    // Every row holds at least its null bitmap, so with 3 fields (1 bitmap byte) a block of 100
    // rows cannot fit in 50 raw bytes. The product is taken in 64 bits so it cannot wrap.
    if (codec > static_cast<std::uint8_t>(cds::Codec::kZstdColumns) ||
        Load<std::uint16_t>(h + 2) != 0 || rows == 0 || raw > cds::kMaxBlockBytes ||
        stored > cds::kMaxBlockBytes || (codec == 0 && stored != raw) ||
        static_cast<std::uint64_t>(rows) * bitmapBytes_ > raw) {
        return fail(Status::Corruption(where + " is damaged (impossible block header)"));
    }
    // Checked before stored_ is resized, so a damaged length cannot force a large allocation.
    if (stored > fileSize_ - offset_) {
        return fail(Status::Truncated(where + " is cut short (the file is truncated)"));
    }
    stored_.resize(stored);
    if (!readExact(stored_.data(), stored, &got)) return false;
    if (got != stored)
        return fail(Status::Truncated(where + " is cut short (the file is truncated)"));
    // Seeding the payload hash with the header's hash ties the stored checksum to the header
    // fields as well as the payload.
    const XXH64_hash_t seed = XXH3_64bits(h, cds::kBlockHeaderHashedSize);
    if (XXH3_64bits_withSeed(stored_.data(), stored, seed) != sum) {
        return fail(Status::Corruption(where + " is damaged (checksum mismatch)"));
    }
    // Folds each block's checksum into the chain in file order, as the footer's chain field
    // expects.
    chain_ = XXH3_64bits_withSeed(&sum, sizeof sum, chain_);
    // The counts are updated before decoding, so skipToEnd with decode false reaches the same
    // footer figures.
    ++blocks_;
    fileRows_ += rows;
    totalRows_ += rows;
    if (!decode) return true;

    if (codec != static_cast<std::uint8_t>(cds::Codec::kNone)) {
        // The frame states its size; believe no other length before allocating.
        const bool columns = codec == static_cast<std::uint8_t>(cds::Codec::kZstdColumns);
        // A column block's frame holds the raw bytes plus one 32-bit word per field: raw 1000 with
        // 5 fields gives 1020.
        const std::uint64_t size =
            raw + (columns ? storage_.size() * sizeof(std::uint32_t) : std::uint64_t{0});
        // Unknown or error content sizes also fail this comparison, so the buffer is never sized
        // from anything but the checked header.
        if (ZSTD_getFrameContentSize(stored_.data(), stored) != size) {
            return fail(Status::Corruption(where + " is damaged (bad compressed frame)"));
        }
        // Created on the first compressed block, reused for the rest, and freed by the destructor.
        if (!zstd_) zstd_ = ZSTD_createDCtx();
        std::vector<char>& into = columns ? columns_ : raw_;
        into.resize(size);
        std::size_t n = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(zstd_), into.data(), size,
                                            stored_.data(), stored);
        if (ZSTD_isError(n) || n != size) {
            return fail(Status::Corruption(where + " is damaged (cannot be decompressed)"));
        }
        // Column blocks are decompressed into columns_ and rebuilt row by row into raw_. A
        // non-null return from ColumnsToRows describes the damage.
        if (columns) {
            // The row shape depends only on the fields, so it is built once.
            if (shape_.widths.empty()) shape_ = cds::RowShape::Of(storage_);
            if (const char* problem =
                    cds::ColumnsToRows(columns_.data(), size, rows, shape_, raw_)) {
                return fail(Status::Corruption(where + " is damaged (" + problem + ")"));
            }
        }
        cur_ = raw_.data();
    } else {
        // Uncompressed rows are read straight from stored_.
        cur_ = stored_.data();
    }
    // The rows must use exactly raw bytes. next() rejects a block with bytes left after its last
    // row.
    end_ = cur_ + raw;
    blockRowsLeft_ = rows;
    return true;
}

bool CdsReader::next() {
    if (done_) return false;
    // Rows counts are never 0 in an accepted block, so this normally loads a single block.
    while (blockRowsLeft_ == 0) {
        if (cur_ != end_) {
            return fail(Status::Corruption(path_ + ": block " + std::to_string(blocks_) +
                                           " is damaged (bytes after its last row)"));
        }
        if (!loadBlock(true)) {
            // A clean footer with files still left in the sequence continues with the next file.
            // An error or the last footer ends reading.
            if (done_ && status_.ok() && openNextFile()) continue;
            return false;
        }
    }
    if (const char* problem = decodeRow()) {
        return fail(Status::Corruption(path_ + ": block " + std::to_string(blocks_) +
                                       " is damaged (" + problem + ")"));
    }
    --blockRowsLeft_;
    ++rowsRead_;
    return true;
}

// A row is its null bitmap, with field i at bit i % 8 of byte i / 8, followed by each non-null
// field in order. A field is either fixed-width bytes or a 4-byte length and that many bytes. A
// variant field is a tag and then its value in one of those two forms.
const char* CdsReader::decodeRow() {
    static constexpr const char* kPastEnd = "a row runs past the block's end";
    const char* p = cur_;
    if (static_cast<std::size_t>(end_ - p) < bitmapBytes_) return kPastEnd;
    const auto* nulls = reinterpret_cast<const std::uint8_t*>(p);
    p += bitmapBytes_;
    const std::size_t n = storage_.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (nulls[i >> 3] & (1u << (i & 7))) {
            // len_ and class_ keep stale entries for a null field. isNull is what callers test.
            row_.ptr_[i] = nullptr;
            continue;
        }
        std::size_t w = width_[i];
        auto left = static_cast<std::size_t>(end_ - p);
        if (w == kVariantWidth) {
            if (left < cds::kVariantTagSize) return kPastEnd;
            const auto c = static_cast<VariantClass>(*p);
            switch (c) {
                case VariantClass::kInteger:
                case VariantClass::kReal:
                    // Integers and reals take 8 bytes. Text and bytes fall to the length-prefixed
                    // path below.
                    w = 8;
                    break;
                case VariantClass::kText:
                case VariantClass::kBytes:
                    w = 0;
                    break;
                default:
                    return "a value of an unknown class";
            }
            row_.class_[i] = c;
            p += cds::kVariantTagSize;
            left -= cds::kVariantTagSize;
        }
        if (w) {
            if (left < w) return kPastEnd;
            // Pointers go into raw_ or stored_, which the next block load overwrites. This is why
            // a row is valid only until the next call to next().
            row_.ptr_[i] = p;
            p += w;
        } else {
            if (left < cds::kLengthPrefixSize) return kPastEnd;
            const auto len = Load<std::uint32_t>(p);
            // The length is compared against what is left, instead of adding it to p, so a huge
            // length cannot overflow the pointer.
            if (left - cds::kLengthPrefixSize < len) return kPastEnd;
            row_.ptr_[i] = p + cds::kLengthPrefixSize;
            row_.len_[i] = len;
            p += cds::kLengthPrefixSize + len;
        }
    }
    // cur_ moves only when the whole row decoded, so a failed row leaves the position at its
    // start.
    cur_ = p;
    return nullptr;
}

Status CdsReader::skipToEnd() {
    // Any unread rows of the current block are dropped. Setting cur_ and end_ to null keeps next()
    // from reporting them as bytes after the last row.
    blockRowsLeft_ = 0;
    cur_ = end_ = nullptr;
    for (;;) {
        // Checks and counts blocks without decoding until the footer or an error sets done_.
        while (!done_ && loadBlock(false)) {
        }
        // Ok only after the clean footer of the last file. Otherwise it returns the first error.
        if (!status_.ok() || !openNextFile()) return status_;
    }
}

Result<CdsFileInfo> VerifyCdsFile(const std::string& path, util::FileOps& ops) {
    auto reader = CdsReader::Open(path, ops);
    if (!reader.ok()) return reader.status();
    CdsReader& r = **reader;
    if (Status s = r.skipToEnd(); !s.ok()) return s;
    // totalRows covers every block, since skipToEnd counts them without decoding.
    return CdsFileInfo{r.tableName(), r.fields(), r.totalRows(), r.blockCount()};
}

Result<CdsFileInfo> ReadCdsHeader(const std::string& path, util::FileOps& ops) {
    auto reader = CdsReader::Open(path, ops);
    if (!reader.ok()) return reader.status();
    // No block is read, so rows and blocks stay 0 whatever the file holds.
    return CdsFileInfo{(*reader)->tableName(), (*reader)->fields(), 0, 0};
}

}  // namespace corvane::dataset
