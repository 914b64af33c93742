/*
 * Writes a .cds dataset file: a checksummed header of the table name and field definitions, then
 * blocks of rows, each stored raw or zstd-compressed in row or column order with its own checksum,
 * then a footer holding the block count, row count and a chain hash over every block checksum.
 * Values go into buf_ one at a time through the add methods, and endRow closes each row; once a
 * block's payload reaches blockBytes, flushBlock either writes it on the calling thread or hands
 * it to a Pipeline whose workers compress blocks side by side but emit them strictly in sequence.
 * A new file goes through an AtomicFile and is committed at finish, while OpenForAppend locks an
 * existing file, writes over its old footer, and puts the old size and footer back if the writer
 * is abandoned. Leftovers passes buffers and zstd contexts from finished writers to later ones,
 * and the first error is kept in status_ until finish reports it.
 */
#include "dataset/cds_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "dataset/cds_columns.h"
#include "dataset/cds_reader.h"
#include "util/atomic_file.h"

namespace corvane::dataset {

namespace {

// Appends v's bytes in the host's byte order, exactly sizeof v bytes; every fixed-width header
// field goes through here.
template <class T>
void Put(std::vector<char>& out, T v) {
    const char* p = reinterpret_cast<const char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

// The length goes first as a 32-bit count, then the bytes with no terminator, so a reader can skip
// a string without scanning it.
void PutString(std::vector<char>& out, std::string_view s) {
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

using cds::Store;

// Names a storage class for mismatch messages, e.g. "field qty (...) was given a text"; the return
// after the switch covers a byte that matches no enumerator.
std::string_view StorageName(StorageClass c) {
    switch (c) {
        case StorageClass::kInt64:
            return "an integer";
        case StorageClass::kDouble:
            return "a floating-point number";
        case StorageClass::kBool:
            return "a boolean";
        case StorageClass::kDate:
            return "a date";
        case StorageClass::kTime:
            return "a time";
        case StorageClass::kDateTime:
            return "a date and time";
        case StorageClass::kDecimal:
            return "a decimal";
        case StorageClass::kText:
            return "a text";
        case StorageClass::kBytes:
            return "bytes";
        case StorageClass::kVariant:
            return "a value of any class";
    }
    return "a value";
}

}  // namespace

// What one thread needs to compress blocks: its zstd context and buffers.
struct CdsWriter::Packer {
    // Created lazily by pack on the first block worth compressing and freed only with the packer,
    // so a reused packer keeps its context.
    ZSTD_CCtx* zstd = nullptr;
    std::vector<char> columns;  // the block in column order (kZstdColumns)
    std::vector<char> packed;   // the compressed block after its header room
    Packer() = default;
    // Copying is deleted because the destructor frees the zstd context, and two copies would free
    // it twice.
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;
    ~Packer() {
        if (zstd != nullptr) ZSTD_freeCCtx(zstd);
    }
};

namespace {

// What finished writers leave for the next ones: block buffers and packers
// whose memory is already mapped in. A table split into volumes, or
// thousands of tables in a row, would otherwise map, fault in and unmap a
// fresh megabyte buffer and zstd context for every file. A few of each are
// kept, so a big run holds no more than its busiest moment did.
class Leftovers {
public:
    // Built on first use, with static initialisation that is thread-safe, and never deleted, so a
    // writer destroyed late in the program can still hand its buffers back.
    static Leftovers& Get() {
        static Leftovers* leftovers = new Leftovers;  // outlives every writer
        return *leftovers;
    }

    // Hands out the most recently kept packer, or a new one with no zstd context yet when none are
    // kept.
    std::unique_ptr<CdsWriter::Packer> packer() {
        std::lock_guard lock(m_);
        if (packers_.empty()) return std::make_unique<CdsWriter::Packer>();
        auto k = std::move(packers_.back());
        packers_.pop_back();
        return k;
    }
    // A null packer is ignored; past kPackers kept packers a returned one is simply destroyed,
    // freeing its context.
    void keep(std::unique_ptr<CdsWriter::Packer> k) {
        if (!k) return;
        // A block of one huge row grew these far past a block: not kept.
        for (std::vector<char>* v : {&k->columns, &k->packed}) {
            // Swapping with an empty vector releases the capacity, which clear() would keep.
            if (v->capacity() > kMaxKeptBytes) std::vector<char>().swap(*v);
        }
        std::lock_guard lock(m_);
        if (packers_.size() < kPackers) packers_.push_back(std::move(k));
    }

    // A buffer of at least bytes, or an empty one when none is left.
    std::vector<char> buffer(std::size_t bytes) {
        std::lock_guard lock(m_);
        // First fit, not best fit: a request for 100 KiB takes the first kept buffer of at least
        // that size, however much larger it is.
        for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
            if (it->size() >= bytes) {
                std::vector<char> b = std::move(*it);
                buffers_.erase(it);
                return b;
            }
        }
        // Callers read an empty result as "allocate your own"; grow then resizes and flushBlock
        // assigns a zeroed full block.
        return {};
    }
    void keep(std::vector<char> b, std::size_t blockBytes) {
        // A small table's is not worth keeping, one grown for a huge row too big.
        if (b.size() < blockBytes || b.size() > kMaxKeptBytes) return;
        std::lock_guard lock(m_);
        if (buffers_.size() < kBuffers) buffers_.push_back(std::move(b));
    }

private:
    static constexpr std::size_t kPackers = 4;
    // Four default blocks: enough for any writer that keeps its blocks near the default size, too
    // small for buffers grown to hold a single huge row.
    static constexpr std::size_t kMaxKeptBytes = 4 * cds::kDefaultBlockBytes;
    static constexpr std::size_t kBuffers = 6;
    std::mutex m_;
    std::vector<std::unique_ptr<CdsWriter::Packer>> packers_;
    std::vector<std::vector<char>> buffers_;
};

}  // namespace

// Full blocks wait here for the writer's own threads, which compress them
// side by side while the rows of the next block are read, then checksum and
// write them one at a time in the order they came. At most kDepth wait, so
// a writer holds a few blocks whatever the table's size.
struct CdsWriter::Pipeline {
    // Counts only queued blocks; each worker also holds the block it is packing or waiting to
    // write, so with four workers up to seven block buffers may be alive, plus the spares.
    static constexpr std::size_t kDepth = 2;
    struct Block {
        std::vector<char> buf;
        // used includes the header room at the front; seq is the block's place in handOn order and
        // decides when it may be written.
        std::size_t used;
        std::uint32_t rows;
        std::uint64_t seq;
    };
    std::mutex m;
    std::condition_variable changed;
    std::deque<Block> waiting;
    std::vector<std::vector<char>> spare;  // written blocks' buffers, for new blocks
    // Handed-on and written counts together tell whether anything is still outstanding: nextWrite
    // == handedOn means every handed-on block is in the file.
    std::uint64_t handedOn = 0;            // blocks handed on so far
    std::uint64_t nextWrite = 0;           // the block whose turn it is to be written
    bool closing = false;
    Status error;                            // the first failed write; later blocks are dropped
    // Atomic so bytesSoFar can read it without taking the mutex; it counts uncompressed bytes.
    std::atomic<std::uint64_t> inFlight{0};  // bytes of blocks handed on, not yet written
    std::vector<std::thread> workers;
};

// Every check on the field list runs before the file is opened, so an invalid list leaves nothing
// on disk; the header is written last, right after open.
Result<std::unique_ptr<CdsWriter>> CdsWriter::Create(const std::string& path,
                                                     std::string_view tableName, FieldDefs fields,
                                                     const CdsWriteOptions& options) {
    if (fields.empty()) {
        return Status::InvalidArgument("cannot write " + path + ": a dataset needs a field");
    }
    if (fields.size() > cds::kMaxFields) {
        return Status::InvalidArgument("cannot write " + path + ": too many fields");
    }
    for (const FieldDef& f : fields) {
        if (f.name.empty()) {
            return Status::InvalidArgument("cannot write " + path + ": a field has no name");
        }
        // The type is checked as the byte the header will store, so a value cast into the enum
        // from outside still has to be a known type.
        if (!IsKnownFieldType(static_cast<std::uint8_t>(f.type))) {
            return Status::InvalidArgument("cannot write " + path + ": field " + f.name +
                                           " has an unknown type");
        }
    }
    // The constructor is private to this class, which is why the writer is built with new rather
    // than make_unique.
    std::unique_ptr<CdsWriter> w(new CdsWriter(path, std::move(fields), options));
    if (Status s = w->file_->open(); !s.ok()) return s;
    if (Status s = w->writeHeader(tableName); !s.ok()) return s;
    return w;
}

// bitmapBytes_ gives each field one null bit, rounded up to whole bytes: 9 fields need 2 bytes, 16
// fields also 2, 17 fields 3.
CdsWriter::CdsWriter(std::string path, FieldDefs fields, const CdsWriteOptions& options)
    : path_(std::move(path)),
      fields_(std::move(fields)),
      options_(options),
      file_(std::make_unique<util::AtomicFile>(
          path_, static_cast<mode_t>(options.fileMode),
          options.ops != nullptr ? *options.ops : util::FileOps::System())),
      bitmapBytes_((fields_.size() + 7) / 8) {
    storage_.reserve(fields_.size());
    for (const FieldDef& f : fields_) storage_.push_back(StorageClassOf(f.type));
    // An out-of-range block size is clamped rather than refused, e.g. 0 becomes kMinBlockBytes.
    options_.blockBytes =
        std::clamp<std::size_t>(options_.blockBytes, cds::kMinBlockBytes, cds::kMaxBlockBytes);
    // Grown to a whole block as rows come: a small table's file does not
    // pay for a block's worth of zeroed memory.
    buf_.resize(cds::kBlockHeaderSize + std::min<std::size_t>(options_.blockBytes, 64 * 1024));
    // The block header's room stays free at the front of buf_, so emit can fill the header in
    // place without copying the payload.
    used_ = cds::kBlockHeaderSize;
    if (options_.inPlace) file_->writeInPlace();
    // The row shape is worked out only for the column codec; pack hands it to RowsToColumns.
    if (options_.codec == cds::Codec::kZstdColumns) shape_ = cds::RowShape::Of(storage_);
}

// The existing file's fields come from CdsReader, not from the caller, and its old footer supplies
// the block count, row count and chain to continue from; new blocks overwrite that footer, and
// abandon restores it.
Result<std::unique_ptr<CdsWriter>> CdsWriter::OpenForAppend(const std::string& path,
                                                            const CdsWriteOptions& options,
                                                            util::FileOps& ops) {
    int fd = -1;
    // Another writer may replace the file (a rewrite renamed over it) while
    // this one waits for the lock; then the lock held is on the old file.
    for (int attempt = 0;; ++attempt) {
        // O_RDWR because blocks are written into this descriptor with pwrite, not through an
        // AtomicFile.
        fd = ops.open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            const int e = errno;
            const std::string msg = "cannot open " + path + ": " + std::strerror(e);
            return e == ENOENT ? Status::NotFound(msg) : Status::IoError(msg);
        }
        if (::flock(fd, LOCK_EX) != 0) {
            const int e = errno;
            ops.close(fd);
            return Status::IoError("cannot lock " + path + ": " + std::strerror(e));
        }
        struct stat held {
        }, named{};
        if (ops.fstat(fd, &held) != 0 || ops.stat(path.c_str(), &named) != 0) {
            const int e = errno;
            ops.close(fd);
            return Status::IoError("cannot read " + path + ": " + std::strerror(e));
        }
        // Same device and inode means the locked descriptor is still the file named by path;
        // otherwise it is closed and the new file is opened and locked, at most eleven times in
        // all.
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) break;
        ops.close(fd);
        if (attempt == 10) return Status::IoError(path + " keeps being replaced");
    }
    // Every failure after the lock closes the descriptor, which also releases the flock.
    auto closeWith = [&](Status s) -> Result<std::unique_ptr<CdsWriter>> {
        ops.close(fd);
        return s;
    };
    auto reader = CdsReader::Open(path, ops);
    if (!reader.ok()) return closeWith(reader.status());
    // Without a whole footer there is no trusted count or chain to continue, and no footer
    // position to write over.
    if (!(*reader)->footerWhole()) {
        return closeWith(
            Status::Truncated("cannot add to " + path + ": it does not end in a whole footer"));
    }
    struct stat st {};
    if (ops.fstat(fd, &st) != 0) {
        return closeWith(Status::IoError("cannot read " + path + ": " + std::strerror(errno)));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::unique_ptr<CdsWriter> w(new CdsWriter(path, (*reader)->fields(), options));
    if (ops.pread(fd, w->oldFooter_, cds::kFooterSize,
                  static_cast<off_t>(size - cds::kFooterSize)) !=
        static_cast<ssize_t>(cds::kFooterSize)) {
        return closeWith(Status::IoError("cannot read " + path + ": " + std::strerror(errno)));
    }
    std::uint64_t blocks, rows, chain;
    // Offsets 4, 12 and 20 are where finish stores the block count, row count and chain.
    std::memcpy(&blocks, w->oldFooter_ + 4, 8);
    std::memcpy(&rows, w->oldFooter_ + 12, 8);
    std::memcpy(&chain, w->oldFooter_ + 20, 8);
    w->ops_ = &ops;
    w->appendFd_ = fd;
    w->oldSize_ = size;
    // Appending starts where the old footer starts, so the first new block overwrites it; written_
    // starts there too, so bytesSoFar leaves the old footer out.
    w->appendAt_ = size - cds::kFooterSize;
    w->written_ = w->appendAt_;
    w->blocks_ = blocks;
    w->rows_ = rows;
    w->chain_ = chain;
    // No header is written in append mode; the file keeps its own, and new rows must match the
    // fields read from it.
    return w;
}

// Workers are joined before the buffers go back to Leftovers, since a worker may still hold
// buffers or write a block; an append writer that never finished puts the old tail back before the
// close releases the lock.
CdsWriter::~CdsWriter() {
    (void)stopPipeline();
    Leftovers::Get().keep(std::move(packer_));
    Leftovers::Get().keep(std::move(buf_), fullBlockBytes());
    if (appendFd_ >= 0) {
        if (!finished_) abandon();
        ops_->close(appendFd_);  // also drops the lock
    }
}

// New files go through the AtomicFile; appended files are written with pwrite at appendAt_,
// retrying on EINTR and looping over short writes.
Status CdsWriter::put(std::string_view bytes) {
    if (appendFd_ < 0) {
        // A small file goes out in one write: header, block and footer.
        constexpr std::size_t kGatherBytes = 64 * 1024;
        // While gathering, bytes pile up in pending_ as long as the total stays within 64 KiB: a
        // 200-byte header and a 30 KiB block stay there, and the footer joins them, so finish's
        // putPending writes the whole file at once.
        if (gathering_ && pending_.size() + bytes.size() <= kGatherBytes) {
            pending_.append(bytes);
            return Status::Ok();
        }
        // Gathering never turns back on; what is pending goes out first, so bytes reach the file
        // in the order they were put.
        gathering_ = false;
        if (Status s = putPending(); !s.ok()) return s;
        return file_->write(bytes);
    }
    // Marked before the first byte lands, so abandon restores the old tail even after a partial
    // write.
    appendTouched_ = true;
    while (!bytes.empty()) {
        const ssize_t n =
            ops_->pwrite(appendFd_, bytes.data(), bytes.size(), static_cast<off_t>(appendAt_));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Status::IoError("cannot write " + path_ + ": " + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        appendAt_ += static_cast<std::uint64_t>(n);
    }
    return Status::Ok();
}

// pending_ is cleared whether or not the write succeeds; every caller abandons the file after a
// failure.
Status CdsWriter::putPending() {
    if (pending_.empty()) return Status::Ok();
    Status s = file_->write(pending_);
    pending_.clear();
    return s;
}

void CdsWriter::abandon() {
    pending_.clear();
    if (appendFd_ < 0) return file_->abandon();
    // An append that never wrote a byte left the file exactly as it was, so there is nothing to
    // restore.
    if (!appendTouched_) return;
    // The old footer's bytes were already on disk, so putting them back needs
    // no new space; should even that fail, a reader still finds every old
    // block whole before the torn tail.
    (void)ops_->ftruncate(appendFd_, static_cast<off_t>(oldSize_));
    (void)ops_->pwrite(appendFd_, oldFooter_, cds::kFooterSize,
                       static_cast<off_t>(oldSize_ - cds::kFooterSize));
    (void)ops_->fsync(appendFd_);
    appendTouched_ = false;
}

// Only the first error is kept, so the one reported is the earliest cause, not a later consequence
// of it.
void CdsWriter::fail(Status s) {
    if (status_.ok()) status_ = std::move(s);
}

// The header is the magic, a 16-bit format version, a 16-bit zero, the body length as 32 bits, the
// body, then an XXH3 of all of it after its first 8 bytes. Each field adds its name as a length
// and bytes, a type byte, a required byte, precision, scale and size: 16 bytes for a field named
// "id".
Status CdsWriter::writeHeader(std::string_view tableName) {
    std::vector<char> body;
    PutString(body, tableName);
    Put<std::uint32_t>(body, static_cast<std::uint32_t>(fields_.size()));
    for (const FieldDef& f : fields_) {
        PutString(body, f.name);
        Put<std::uint8_t>(body, static_cast<std::uint8_t>(f.type));
        Put<std::uint8_t>(body, f.required ? 1 : 0);
        Put<std::uint16_t>(body, f.precision);
        Put<std::uint16_t>(body, f.scale);
        Put<std::uint32_t>(body, f.size);
    }
    if (body.size() > cds::kMaxHeaderBody) {
        return Status::InvalidArgument("cannot write " + path_ + ": field list too long");
    }
    std::vector<char> head(std::begin(cds::kMagic), std::end(cds::kMagic));
    Put<std::uint16_t>(head, cds::kFormatVersion);
    Put<std::uint16_t>(head, 0);
    Put<std::uint32_t>(head, static_cast<std::uint32_t>(body.size()));
    head.insert(head.end(), body.begin(), body.end());
    Put<std::uint64_t>(head, XXH3_64bits(head.data() + 8, head.size() - 8));
    // The header counts toward written_, so bytesSoFar includes it.
    written_ += head.size();
    return file_->write(std::string_view(head.data(), head.size()));
}

// Each row begins with a zeroed null bitmap; addNull sets a field's bit, and a null field writes
// no value bytes.
void CdsWriter::beginRow() {
    if (used_ + bitmapBytes_ > buf_.size()) grow(bitmapBytes_);
    rowStart_ = used_;
    std::memset(buf_.data() + used_, 0, bitmapBytes_);
    used_ += bitmapBytes_;
}

// The buffer grows to the larger of what is needed and 1.5 times its size: at 100,000 bytes with
// 99,990 used, 40 more bytes make it 150,000. Up to a full block, a kept buffer is reused and only
// the used bytes are copied.
void CdsWriter::grow(std::size_t n) {
    std::size_t need = used_ + n;
    // The limit is on payload, the bytes after the block header room, so a single row can never
    // push a block past kMaxBlockBytes.
    if (need - cds::kBlockHeaderSize > cds::kMaxBlockBytes) {
        // Stop growing; endRow() reports the oversized row.
        fail(Status::InvalidArgument("cannot write " + path_ + ": a row is larger than 1 GiB"));
        // Rolling used_ back to the row's start drops the partial row; field_ past the last field
        // poisons the row, and the add methods check for that after each grow.
        used_ = rowStart_;
        field_ = storage_.size() + 1;  // every later add of this row is ignored
        return;
    }
    const std::size_t size = std::max(need, buf_.size() + buf_.size() / 2);
    if (size <= fullBlockBytes()) {
        if (std::vector<char> b = Leftovers::Get().buffer(size); !b.empty()) {
            std::memcpy(b.data(), buf_.data(), used_);
            buf_.swap(b);
            return;
        }
    }
    buf_.resize(size);
}

void CdsWriter::mismatch(StorageClass given) {
    // field_ equal to the field count means one value too many and is reported; above it, the row
    // has already failed and nothing more is said.
    if (field_ >= storage_.size()) {
        if (field_ == storage_.size()) {
            fail(Status::InvalidArgument("cannot write " + path_ + ": more values than fields"));
        }
        return;
    }
    const FieldDef& f = fields_[field_];
    fail(Status::InvalidArgument("cannot write " + path_ + ": field " + f.name + " (" +
                                 std::string(FieldTypeName(f.type)) + ") was given " +
                                 std::string(StorageName(given))));
    // Poisons the rest of the row, so only the first mismatch is reported.
    field_ = storage_.size() + 1;
}

void CdsWriter::addNull() {
    if (field_ == 0) beginRow();
    if (field_ >= storage_.size()) return mismatch(StorageClass::kBytes);
    // The field's bit is field_ % 8 of byte field_ / 8 of the bitmap: field 10 sets bit 2 of the
    // row's second byte.
    buf_[rowStart_ + field_ / 8] |= static_cast<char>(1u << (field_ % 8));
    ++field_;
}

// A fixed-size value given to a field of another class is taken only by a variant field, tagged as
// integer or real; anything else is a mismatch.
void CdsWriter::addFixedOther(StorageClass given, const void* data, std::size_t n) {
    if (field_ < storage_.size() && storage_[field_] == StorageClass::kVariant) {
        if (given == StorageClass::kInt64) return addVariant(VariantClass::kInteger, data, n);
        if (given == StorageClass::kDouble) return addVariant(VariantClass::kReal, data, n);
    }
    mismatch(given);
}

// A variant value is a one-byte tag, then for text and bytes a 32-bit length, then the data; text
// "abc" takes kVariantTagSize + kLengthPrefixSize + 3 bytes.
void CdsWriter::addVariant(VariantClass c, const void* data, std::size_t n) {
    const bool prefixed = c == VariantClass::kText || c == VariantClass::kBytes;
    if (prefixed && n > cds::kMaxBlockBytes) {
        fail(Status::InvalidArgument("cannot write " + path_ + ": a value is larger than 1 GiB"));
        field_ = storage_.size() + 1;
        return;
    }
    const std::size_t total = cds::kVariantTagSize + (prefixed ? cds::kLengthPrefixSize : 0) + n;
    if (used_ + total > buf_.size()) {
        grow(total);
        // grow may have failed and poisoned the row, in which case nothing is written.
        if (field_ > storage_.size()) return;
    }
    char* at = buf_.data() + used_;
    *at++ = static_cast<char>(c);
    if (prefixed) {
        Store<std::uint32_t>(at, static_cast<std::uint32_t>(n));
        at += cds::kLengthPrefixSize;
    }
    if (n > 0) std::memcpy(at, data, n);
    used_ += total;
    ++field_;
}

void CdsWriter::addBytes(std::string_view v) {
    // A byte field stores bytes as a text field stores text.
    if (field_ >= storage_.size() || storage_[field_] == StorageClass::kBytes) return addText(v);
    // The row is begun before the variant check, so a mismatch on the first field still has a row
    // start for its message.
    if (field_ == 0) beginRow();
    if (storage_[field_] != StorageClass::kVariant) return mismatch(StorageClass::kBytes);
    addVariant(VariantClass::kBytes, v.data(), v.size());
}

void CdsWriter::addTextSlow(std::string_view v) {
    if (field_ == 0) beginRow();
    if (field_ >= storage_.size()) return mismatch(StorageClass::kText);
    StorageClass c = storage_[field_];
    if (c == StorageClass::kVariant) return addVariant(VariantClass::kText, v.data(), v.size());
    // Text is accepted by text, bytes and decimal fields; a decimal field stores its value as
    // canonical decimal text.
    if (c != StorageClass::kText && c != StorageClass::kBytes && c != StorageClass::kDecimal) {
        return mismatch(StorageClass::kText);
    }
    if (c == StorageClass::kDecimal && !IsCanonicalDecimal(v)) {
        // The message quotes at most 40 characters of the value.
        fail(Status::InvalidArgument("cannot write " + path_ + ": field " + fields_[field_].name +
                                     " was given \"" + std::string(v.substr(0, 40)) +
                                     "\", which is not a decimal number"));
        field_ = storage_.size() + 1;
        return;
    }
    if (v.size() > cds::kMaxBlockBytes) {
        fail(Status::InvalidArgument("cannot write " + path_ + ": a value is larger than 1 GiB"));
        field_ = storage_.size() + 1;
        return;
    }
    // A text, bytes or decimal value is its length then its bytes, with no tag, since the field's
    // class is fixed.
    std::size_t n = cds::kLengthPrefixSize + v.size();
    if (used_ + n > buf_.size()) {
        grow(n);
        if (field_ > storage_.size()) return;
    }
    Store<std::uint32_t>(buf_.data() + used_, static_cast<std::uint32_t>(v.size()));
    std::memcpy(buf_.data() + used_ + cds::kLengthPrefixSize, v.data(), v.size());
    used_ += n;
    ++field_;
}

void CdsWriter::addValue(const Value& v) {
    struct Visitor {
        CdsWriter* w;
        void operator()(std::monostate) const { w->addNull(); }
        void operator()(bool x) const { w->addBool(x); }
        void operator()(std::int64_t x) const { w->addInt(x); }
        void operator()(double x) const { w->addDouble(x); }
        void operator()(const std::string& x) const { w->addText(x); }
        void operator()(Date x) const { w->addDate(x); }
        void operator()(Time x) const { w->addTime(x); }
        void operator()(DateTime x) const { w->addDateTime(x); }
        // A Decimal is checked here because addText alone would put its text into a text field; a
        // Decimal given to any field whose class is not decimal, a variant field included, is a
        // mismatch.
        void operator()(const Decimal& x) const {
            if (w->field_ < w->storage_.size() &&
                w->storage_[w->field_] != StorageClass::kDecimal) {
                if (w->field_ == 0) w->beginRow();
                return w->mismatch(StorageClass::kDecimal);
            }
            w->addText(x.text);
        }
        void operator()(const Bytes& x) const { w->addBytes(x.data); }
    };
    std::visit(Visitor{this}, v.variant());
}

// After any error the row is dropped and the same status is returned for this and every later row;
// field_ still goes back to 0 so the next row starts cleanly.
Status CdsWriter::endRowSlow() {
    if (!status_.ok()) {
        field_ = 0;
        return status_;
    }
    if (field_ != storage_.size()) {
        fail(Status::InvalidArgument("cannot write " + path_ + ": a row has " +
                                     std::to_string(field_) + " values for " +
                                     std::to_string(storage_.size()) + " fields"));
        field_ = 0;
        return status_;
    }
    field_ = 0;
    ++rows_;
    ++blockRows_;
    // A block is flushed once its payload reaches blockBytes, so the row that crosses the line
    // stays in it: with 1 MiB blocks and 300 KiB rows, the fourth row ends at 1.2 MiB and triggers
    // the flush.
    if (used_ - cds::kBlockHeaderSize >= options_.blockBytes) {
        if (Status s = flushBlock(/*last=*/false); !s.ok()) fail(std::move(s));
    }
    return status_;
}

Status CdsWriter::appendRow(const std::vector<Value>& values) {
    // The count is checked before any value is added, so a wrong-sized row leaves nothing
    // half-written in buf_.
    if (values.size() != fields_.size()) {
        fail(Status::InvalidArgument("cannot write " + path_ + ": a row has " +
                                     std::to_string(values.size()) + " values for " +
                                     std::to_string(fields_.size()) + " fields"));
        return status_;
    }
    for (const Value& v : values) addValue(v);
    return endRow();
}

// A size estimate: written_ counts stored bytes, compressed or not, while in-flight blocks and the
// current buffer count uncompressed bytes and header room.
std::uint64_t CdsWriter::bytesSoFar() const {
    const std::uint64_t handedOn = pipeline_ ? pipeline_->inFlight.load() : 0;
    return written_.load() + handedOn + used_;
}

void CdsWriter::startPipeline() {
    pipeline_ = std::make_unique<Pipeline>();
    unsigned threads = options_.packThreads;
    // With no thread count given, the hardware count is used, clamped to 1 through 4; an unknown
    // count (0) gives one thread.
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) {
        pipeline_->workers.emplace_back(&CdsWriter::runPipeline, this);
    }
}

void CdsWriter::runPipeline() {
    Pipeline& p = *pipeline_;
    std::unique_ptr<Packer> kept = Leftovers::Get().packer();
    Packer& packer = *kept;
    std::unique_lock lock(p.m);
    for (;;) {
        p.changed.wait(lock, [&p] { return p.closing || !p.waiting.empty(); });
        // Workers leave only when closing and the queue is empty, so blocks already handed on are
        // still written during shutdown.
        if (p.waiting.empty()) {  // closing, and every block is out
            lock.unlock();
            Leftovers::Get().keep(std::move(kept));
            return;
        }
        Pipeline::Block b = std::move(p.waiting.front());
        p.waiting.pop_front();
        // After an error, blocks are still taken off the queue but neither packed nor written,
        // which frees their buffers and advances nextWrite.
        const bool failed = !p.error.ok();
        p.changed.notify_all();  // room for the next block
        lock.unlock();
        PackedBlock packed{};
        if (!failed) packed = pack(packer, b.buf.data(), b.used, b.rows);
        lock.lock();
        // The blocks' checksums chain, and the file takes them in order.
        p.changed.wait(lock, [&p, &b] { return p.nextWrite == b.seq; });
        const bool skip = !p.error.ok();
        lock.unlock();
        Status s = skip ? Status::Ok() : emit(packed, b.used, b.rows);
        // inFlight drops even for skipped blocks, so bytesSoFar stops counting them.
        p.inFlight -= b.used;
        lock.lock();
        ++p.nextWrite;
        if (!s.ok() && p.error.ok()) p.error = std::move(s);
        // The written block's buffer goes to spare, where flushBlock takes it for the next block
        // instead of allocating.
        p.spare.push_back(std::move(b.buf));
        p.changed.notify_all();
    }
}

// Once the pipeline is reset a second call returns Ok, so the first write error is reported by the
// first caller only.
Status CdsWriter::stopPipeline() {
    if (!pipeline_) return Status::Ok();
    Pipeline& p = *pipeline_;
    {
        std::lock_guard lock(p.m);
        p.closing = true;
    }
    p.changed.notify_all();
    for (std::thread& t : p.workers) {
        if (t.joinable()) t.join();
    }
    Status error = p.error;
    for (std::vector<char>& b : p.spare) Leftovers::Get().keep(std::move(b), fullBlockBytes());
    pipeline_.reset();
    return error;
}

Status CdsWriter::flushBlock(bool last) {
    if (blockRows_ == 0) return Status::Ok();
    // A block of large values (a row past the block size ends one) is
    // compressed and written here, once the blocks before it are out:
    // handed on, it would be one more copy of those values in memory, and a
    // few such blocks in flight would hold many.
    const bool large = used_ - cds::kBlockHeaderSize > 2 * options_.blockBytes;
    // The thread pays off from the second block on: a table of one block
    // (most small tables) is written at once.
    if (!pipeline_ && !last && !large && options_.codec != cds::Codec::kNone && appendFd_ < 0) {
        startPipeline();
    }
    if (!pipeline_ || large) {
        if (pipeline_) {
            Pipeline& p = *pipeline_;
            std::unique_lock lock(p.m);
            // Waits until every handed-on block is written, so this block takes its place after
            // them in the file and the chain.
            p.changed.wait(lock, [&p] { return p.nextWrite == p.handedOn || !p.error.ok(); });
            if (!p.error.ok()) return p.error;
        }
        Status s = writeBlock(buf_.data(), used_, blockRows_);
        // A packed buffer grown past twice a full block by a large block is freed rather than
        // kept.
        if (packer_ && packer_->packed.size() > 2 * fullBlockBytes()) {
            std::vector<char>().swap(packer_->packed);
        }
        blockRows_ = 0;
        used_ = cds::kBlockHeaderSize;
        return s;
    }
    Pipeline& p = *pipeline_;
    std::unique_lock lock(p.m);
    // Back-pressure: the filling thread waits while kDepth blocks are queued, or stops as soon as
    // a worker has failed.
    p.changed.wait(lock, [&p] { return p.waiting.size() < Pipeline::kDepth || !p.error.ok(); });
    if (!p.error.ok()) return p.error;
    p.inFlight += used_;
    p.waiting.push_back(Pipeline::Block{std::move(buf_), used_, blockRows_, p.handedOn++});
    if (p.spare.empty()) {
        buf_ = Leftovers::Get().buffer(fullBlockBytes());
        // A new buffer is a full block at once, zeroed, so this writer's later blocks never grow.
        if (buf_.empty()) buf_.assign(fullBlockBytes(), 0);
    } else {
        buf_ = std::move(p.spare.back());
        p.spare.pop_back();
    }
    lock.unlock();
    p.changed.notify_all();
    blockRows_ = 0;
    used_ = cds::kBlockHeaderSize;
    return Status::Ok();
}

// Returns where the block is (its raw bytes in buf or its compressed bytes in the packer), how
// many payload bytes to store, and the codec; both places keep header room at the front.
CdsWriter::PackedBlock CdsWriter::pack(Packer& k, char* buf, std::size_t used,
                                       std::uint32_t rows) const {
    const std::size_t raw = used - cds::kBlockHeaderSize;
    PackedBlock out{buf, raw, cds::Codec::kNone};
    // A block smaller than a file-system block saves no disk space packed
    // (a small table's whole file fits in one), only time; most tables of
    // a schema with thousands are that small.
    constexpr std::size_t kMinPackedBytes = 4096;
    // The threshold is the smaller of 4096 and half a block: with 1 MiB blocks a 3,000-byte block
    // stays raw, with 6 KiB blocks 3,072 bytes is enough.
    const bool worthPacking = raw >= std::min(kMinPackedBytes, options_.blockBytes / 2);
    if (options_.codec == cds::Codec::kNone || !worthPacking) return out;
    if (k.zstd == nullptr) k.zstd = ZSTD_createCCtx();
    // Without a context the block is written raw.
    if (k.zstd == nullptr) return out;
    const char* from = buf + cds::kBlockHeaderSize;
    std::size_t size = raw;
    cds::Codec packedAs = cds::Codec::kZstd;
    // A block of large values gains little in column order (one row,
    // mostly), and its copy would be as large as the block.
    if (options_.codec == cds::Codec::kZstdColumns && rows > 1 && raw <= 2 * options_.blockBytes) {
        k.columns.clear();
        if (cds::RowsToColumns(from, raw, rows, shape_, k.columns)) {
            from = k.columns.data();
            size = k.columns.size();
            packedAs = cds::Codec::kZstdColumns;
        }
    }
    const std::size_t bound = ZSTD_compressBound(size);
    // The packed buffer only ever grows here; flushBlock frees it when it gets too large.
    if (k.packed.size() < cds::kBlockHeaderSize + bound) {
        k.packed.resize(cds::kBlockHeaderSize + bound);
    }
    const std::size_t n = ZSTD_compressCCtx(k.zstd, k.packed.data() + cds::kBlockHeaderSize, bound,
                                            from, size, options_.zstdLevel);
    // Keep the raw block when compression fails or does not pay.
    if (!ZSTD_isError(n) && n < raw) out = PackedBlock{k.packed.data(), n, packedAs};
    return out;
}

// The block header holds tag, codec, a 16-bit zero, row count, raw size, stored size and checksum.
// The checksum is seeded with a hash of the header's first kBlockHeaderHashedSize bytes, so it
// covers both header and payload, and each checksum is folded into chain_ with the previous chain
// as seed, making the chain depend on block order.
Status CdsWriter::emit(const PackedBlock& b, std::size_t used, std::uint32_t rows) {
    const std::uint32_t raw = static_cast<std::uint32_t>(used - cds::kBlockHeaderSize);
    char* block = b.block;
    block[0] = static_cast<char>(cds::kBlockTag);
    block[1] = static_cast<char>(b.codec);
    Store<std::uint16_t>(block + 2, 0);
    Store<std::uint32_t>(block + 4, rows);
    Store<std::uint32_t>(block + 8, raw);
    Store<std::uint32_t>(block + 12, static_cast<std::uint32_t>(b.stored));
    const XXH64_hash_t seed = XXH3_64bits(block, cds::kBlockHeaderHashedSize);
    const XXH64_hash_t sum = XXH3_64bits_withSeed(block + cds::kBlockHeaderSize, b.stored, seed);
    Store<std::uint64_t>(block + 16, sum);
    chain_ = XXH3_64bits_withSeed(&sum, sizeof sum, chain_);

    Status s = put(std::string_view(block, cds::kBlockHeaderSize + b.stored));
    // written_ and blocks_ advance even when the write fails; the status carries the failure.
    written_ += cds::kBlockHeaderSize + b.stored;
    ++blocks_;
    return s;
}

Status CdsWriter::writeBlock(char* buf, std::size_t used, std::uint32_t rows) {
    // Calls on the filling thread use the writer's own packer; pipeline workers each have their
    // own.
    if (!packer_) packer_ = Leftovers::Get().packer();
    return emit(pack(*packer_, buf, used, rows), used, rows);
}

// Blocks are flushed and the workers joined before retarget; finish then finds no rows left to
// flush. An append writer refuses to write under another name.
Status CdsWriter::finishAs(const std::string& path) {
    // Every block is out before the file's name changes under the writing thread.
    if (status_.ok() && field_ == 0) {
        Status last = flushBlock(/*last=*/true);
        Status drained = stopPipeline();
        if (!last.ok() || !drained.ok()) fail(!last.ok() ? std::move(last) : std::move(drained));
    }
    (void)stopPipeline();
    if (appendFd_ >= 0) {
        fail(Status::InvalidArgument("cannot write " + path_ + " as " + path +
                                     ": rows added in place stay in their file"));
    } else if (Status s = file_->retarget(path); !s.ok()) {
        fail(std::move(s));
    } else {
        path_ = path;
    }
    return finish();
}

Status CdsWriter::finish() {
    if (finished_) return Status::Failed("cannot write " + path_ + ": finished twice");
    finished_ = true;
    // A row begun but not ended fails the whole file rather than being dropped quietly.
    if (field_ != 0) {
        fail(Status::InvalidArgument("cannot write " + path_ + ": the last row is not ended"));
    }
    if (!status_.ok()) {
        (void)stopPipeline();
        abandon();
        return status_;
    }
    // The last block is flushed and the workers drained before the footer, since the footer holds
    // the final counts and chain.
    Status last = flushBlock(/*last=*/true);
    Status drained = stopPipeline();
    if (!last.ok() || !drained.ok()) {
        fail(!last.ok() ? std::move(last) : std::move(drained));
        abandon();
        return status_;
    }
    // The footer is its tag, the block count, row count and chain, a checksum over its first
    // kFooterHashedSize bytes, then the end magic.
    char footer[cds::kFooterSize] = {};
    footer[0] = static_cast<char>(cds::kFooterTag);
    Store<std::uint64_t>(footer + 4, blocks_);
    Store<std::uint64_t>(footer + 12, rows_);
    Store<std::uint64_t>(footer + 20, chain_);
    Store<std::uint64_t>(footer + 28, XXH3_64bits(footer, cds::kFooterHashedSize));
    std::memcpy(footer + 36, cds::kEndMagic, sizeof cds::kEndMagic);
    if (Status s = put(std::string_view(footer, sizeof footer)); !s.ok()) {
        fail(std::move(s));
        abandon();
        return status_;
    }
    // An append is done once the footer is synced; a failed sync puts the old tail back.
    if (appendFd_ >= 0) {
        if (ops_->fsync(appendFd_) != 0) {
            fail(Status::IoError("cannot write " + path_ + ": " + std::strerror(errno)));
            abandon();
        }
        appendTouched_ = false;
        return status_;
    }
    // A small file whose header, blocks and footer all fit in the gather limit reaches the
    // AtomicFile here, in one write.
    if (Status s = putPending(); !s.ok()) {
        fail(std::move(s));
        abandon();
        return status_;
    }
    // Only after commit does the file count as written; until then abandon can still discard it.
    if (Status s = file_->commit(options_.flushOnFinish); !s.ok()) fail(std::move(s));
    return status_;
}

}  // namespace corvane::dataset
