#include "db/transfer.h"

#include <memory>

#include "dataset/cds_reader.h"

namespace corvane::db {

namespace {

using dataset::StorageClass;

// Writes a streamed result into a .cds file, one typed value at a time.
class CdsSink : public RowSink {
public:
    CdsSink(std::string path, std::string tableName, const dataset::CdsWriteOptions& options)
        : path_(std::move(path)), tableName_(std::move(tableName)), options_(options) {}

    Status begin(const dataset::FieldDefs& fields) override {
        auto w = dataset::CdsWriter::Create(path_, tableName_, fields, options_);
        if (!w.ok()) return w.status();
        writer_ = std::move(*w);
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
            }
        }
        return w.endRow();
    }

    // Completes the file; without a begin() (a driver that never started
    // the result) nothing is written.
    Result<std::uint64_t> finish() {
        if (!writer_) return Status::Failed("no result to write to " + path_);
        if (Status s = writer_->finish(); !s.ok()) return s;
        return writer_->rowCount();
    }

private:
    std::string path_;
    std::string tableName_;
    dataset::CdsWriteOptions options_;
    std::unique_ptr<dataset::CdsWriter> writer_;
    std::vector<StorageClass> storage_;
};

}  // namespace

Result<std::uint64_t> SaveTableToCds(Connection& connection, const TableRef& table,
                                     const std::string& path,
                                     const dataset::CdsWriteOptions& options) {
    CdsSink sink(path, table.text(), options);
    if (Status s = connection.exportTable(table, sink); !s.ok()) return s;
    return sink.finish();
}

Result<std::uint64_t> SaveQueryToCds(Connection& connection, std::string_view sql,
                                     std::string_view tableName, const std::string& path,
                                     const dataset::CdsWriteOptions& options) {
    CdsSink sink(path, std::string(tableName), options);
    if (Status s = connection.query(sql, sink); !s.ok()) return s;
    return sink.finish();
}

Result<LoadReport> LoadCdsIntoTable(Connection& connection, const TableRef& table,
                                    const std::string& path, const LoadProgress& progress) {
    auto opened = dataset::CdsReader::Open(path);
    if (!opened.ok()) return opened.status();
    dataset::CdsReader& reader = **opened;

    auto columns = connection.tableColumns(table);
    if (!columns.ok()) return columns.status();
    std::vector<std::string> names;
    dataset::FieldDefs types;
    std::vector<int> sourceIndex;
    for (const dataset::FieldDef& column : *columns) {
        const int source = dataset::FindField(reader.fields(), column.name);
        if (source < 0) continue;
        names.push_back(column.name);
        types.push_back(column);
        sourceIndex.push_back(source);
    }
    if (names.empty()) {
        return Status::Failed(connection.alias() + ": " + path +
                              " has no field that matches a column of " + table.text());
    }
    auto report = connection.importRows(table, names, types, sourceIndex, reader, progress);
    if (!report.ok()) return report;
    // The drivers stop at a damaged block; make sure it is never taken for the end.
    if (!reader.status().ok()) return reader.status();
    return report;
}

}  // namespace corvane::db
