#include "db/transfer.h"

#include <memory>

#include "dataset/cds_reader.h"
#include "db/transaction.h"
#include "util/text.h"

namespace corvane::db {

namespace {

using dataset::StorageClass;

// Rows between two progress calls: rare enough to cost nothing.
constexpr std::uint64_t kProgressRows = 4096;

// Writes a streamed result into a .cds file, one typed value at a time;
// with a split, into volume files and then the main file.
class CdsSink : public RowSink {
public:
    CdsSink(std::string path, std::string tableName, const dataset::CdsWriteOptions& options,
            const SaveSplit* split = nullptr)
        : path_(std::move(path)),
          tableName_(std::move(tableName)),
          options_(options),
          split_(split) {}

    Status begin(const dataset::FieldDefs& fields) override {
        fields_ = fields;
        if (Status s = open(); !s.ok()) return s;
        storage_.clear();
        for (const auto& f : fields) storage_.push_back(dataset::StorageClassOf(f.type));
        return Status::Ok();
    }

    Status row(const ResultRow& r) override {
        dataset::CdsWriter& w = *writer_;
        for (std::size_t i = 0; i < storage_.size(); ++i) {
            if (r.isNull(i)) {
                w.addNull();
                continue;
            }
            switch (storage_[i]) {
                case StorageClass::kInt64:
                    w.addInt(r.getInt(i));
                    break;
                case StorageClass::kDouble:
                    w.addDouble(r.getDouble(i));
                    break;
                case StorageClass::kBool:
                    w.addBool(r.getBool(i));
                    break;
                case StorageClass::kDate:
                    w.addDate(r.getDate(i));
                    break;
                case StorageClass::kTime:
                    w.addTime(r.getTime(i));
                    break;
                case StorageClass::kDateTime:
                    w.addDateTime(r.getDateTime(i));
                    break;
                case StorageClass::kDecimal:
                case StorageClass::kText:
                case StorageClass::kBytes:
                    w.addText(r.getBytes(i));
                    break;
                case StorageClass::kVariant:
                    addVariant(w, r, i);
                    break;
            }
        }
        if (Status s = w.endRow(); !s.ok()) return s;
        if (split_ == nullptr) return Status::Ok();
        if (split_->volumeBytes != 0 && w.bytesSoFar() > split_->volumeBytes) {
            if (Status s = closeVolume(); !s.ok()) return s;
            return reportProgress();
        }
        if (w.rowCount() % kProgressRows != 0) return Status::Ok();
        return reportProgress();
    }

    // Completes the main file; without a begin() (a driver that never
    // started the result) nothing is written.
    Result<SaveSummary> finish() {
        if (!writer_) return Status::Failed("no result to write to " + path_);
        if (Status s = writer_->finish(); !s.ok()) return s;
        count(*writer_);
        if (split_ != nullptr && split_->progress) (void)split_->progress(done_.rows, done_.bytes);
        return done_;
    }

private:
    // A value of an ftVariant field, in the class the row gives it.
    static void addVariant(dataset::CdsWriter& w, const ResultRow& r, std::size_t i) {
        switch (r.getVariantClass(i)) {
            case dataset::VariantClass::kInteger:
                return w.addInt(r.getInt(i));
            case dataset::VariantClass::kReal:
                return w.addDouble(r.getDouble(i));
            case dataset::VariantClass::kText:
                return w.addText(r.getBytes(i));
            case dataset::VariantClass::kBytes:
                return w.addBytes(r.getBytes(i));
        }
    }

    Status open() {
        // A stream that starts afresh drops its first file before the new
        // one is made: written in place, both would be the same file.
        writer_.reset();
        auto w = dataset::CdsWriter::Create(path_, tableName_, fields_, options_);
        if (!w.ok()) return w.status();
        writer_ = std::move(*w);
        return Status::Ok();
    }

    void count(const dataset::CdsWriter& w) {
        done_.rows += w.rowCount();
        done_.bytes += w.bytesSoFar();
    }

    // The file so far becomes the next volume; the stream goes on in a new one.
    Status closeVolume() {
        const std::string volume = split_->volumePath(done_.volumes + 1);
        if (Status s = writer_->finishAs(volume); !s.ok()) return s;
        count(*writer_);
        ++done_.volumes;
        return open();
    }

    Status reportProgress() {
        if (!split_->progress) return Status::Ok();
        if (split_->progress(done_.rows + writer_->rowCount(),
                             done_.bytes + writer_->bytesSoFar())) {
            return Status::Ok();
        }
        return Status::Failed("stopped while writing " + path_);
    }

    std::string path_;
    std::string tableName_;
    dataset::CdsWriteOptions options_;
    const SaveSplit* split_;
    dataset::FieldDefs fields_;
    std::unique_ptr<dataset::CdsWriter> writer_;
    std::vector<StorageClass> storage_;
    SaveSummary done_;
};

}  // namespace

Result<std::uint64_t> SaveTableToCds(Connection& connection, const TableRef& table,
                                     const std::string& path,
                                     const dataset::CdsWriteOptions& options) {
    CdsSink sink(path, table.text(), options);
    if (Status s = connection.exportTable(table, sink); !s.ok()) return s;
    auto done = sink.finish();
    if (!done.ok()) return done.status();
    return done->rows;
}

Result<SaveSummary> SaveTableToCdsFiles(Connection& connection, const TableRef& table,
                                        const std::string& path, const SaveSplit& split,
                                        const dataset::CdsWriteOptions& options) {
    CdsSink sink(path, table.text(), options, &split);
    if (Status s = connection.exportTable(table, sink); !s.ok()) return s;
    return sink.finish();
}

Result<std::uint64_t> SaveQueryToCds(Connection& connection, std::string_view sql,
                                     std::string_view tableName, const std::string& path,
                                     const dataset::CdsWriteOptions& options) {
    CdsSink sink(path, std::string(tableName), options);
    if (Status s = connection.query(sql, sink); !s.ok()) return s;
    auto done = sink.finish();
    if (!done.ok()) return done.status();
    return done->rows;
}

Result<LoadReport> LoadCdsIntoTable(Connection& connection, const TableRef& table,
                                    const std::string& path, const LoadProgress& progress) {
    ImportOptions options;
    options.progress = progress;
    return LoadCdsFilesIntoTable(connection, table, {path}, options);
}

Result<LoadReport> LoadCdsFilesIntoTable(Connection& connection, const TableRef& table,
                                         const std::vector<std::string>& paths,
                                         const ImportOptions& options, util::FileOps& ops) {
    auto opened = dataset::CdsReader::OpenSequence(paths, ops);
    if (!opened.ok()) return opened.status();
    const std::string& path = paths.front();
    dataset::CdsReader& reader = **opened;
    const dataset::FieldDefs& fields = reader.fields();

    auto columns = connection.tableColumns(table);
    if (!columns.ok()) return columns.status();
    // A field goes to the column of exactly its name; only when the table has
    // none, to the one that differs in letter case alone ("Ab" and "ab" can
    // be two columns).
    std::vector<int> sourceOf(columns->size(), -1);
    std::vector<bool> taken(fields.size(), false);
    for (std::size_t c = 0; c < columns->size(); ++c) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (!taken[f] && fields[f].name == (*columns)[c].name) {
                sourceOf[c] = static_cast<int>(f);
                taken[f] = true;
                break;
            }
        }
    }
    for (std::size_t c = 0; c < columns->size(); ++c) {
        if (sourceOf[c] >= 0) continue;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (!taken[f] && util::EqualsIgnoringAsciiCase(fields[f].name, (*columns)[c].name)) {
                sourceOf[c] = static_cast<int>(f);
                taken[f] = true;
                break;
            }
        }
    }
    std::vector<std::string> names;
    dataset::FieldDefs types;
    std::vector<int> sourceIndex;
    for (std::size_t c = 0; c < columns->size(); ++c) {
        if (sourceOf[c] < 0) continue;
        names.push_back((*columns)[c].name);
        types.push_back((*columns)[c]);
        sourceIndex.push_back(sourceOf[c]);
    }
    if (names.empty()) {
        return Status::Failed(connection.alias() + ": " + path +
                              " has no field that matches a column of " + table.text());
    }

    // One rule for every engine: the table takes all the rows or none.
    Transaction transaction(connection);
    if (!transaction.status().ok()) return transaction.status();
    auto report = connection.importRows(table, names, types, sourceIndex, reader, options);
    if (!report.ok()) return report;
    // The drivers stop at a damaged block; make sure it is never taken for the end.
    if (!reader.status().ok()) return reader.status();
    if (report->rowsRejected > 0) {
        report->rowsLoaded = 0;
        if (!transaction.begun() && connection.inTransaction()) {
            // The caller's transaction may hold rows of this load (engines
            // that refuse row by row): it must not commit them.
            report->callerMustRollBack = true;
        }
        return report;
    }
    if (Status s = transaction.commit(); !s.ok()) return s;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (!taken[f]) report->fieldsNotLoaded.push_back(fields[f].name);
    }
    return report;
}

}  // namespace corvane::db
