/*
 * Moves whole datasets between memory and .cds files. Loading reads each row, copies it by field
 * name into a Dataset's edit buffer and posts it. Saving streams every stored record through a
 * CdsWriter, which replaces the file only on finish().
 */
#include "dataset/dataset_file.h"

#include "dataset/cds_reader.h"
#include "dataset/cds_writer.h"

namespace corvane::dataset {

void CopyMatchingFields(const FieldDefs& srcFields, const Record& src, const FieldDefs& dstFields,
                        Record& dst, bool overwrite) {
    // Both bounds are checked so that a record shorter than its field list is never read past its
    // end.
    for (std::size_t i = 0; i < dstFields.size() && i < dst.size(); ++i) {
        if (dstFields[i].type == FieldType::ftAutoInc) continue;
        const int s = FindField(srcFields, dstFields[i].name);
        if (s < 0 || static_cast<std::size_t>(s) >= src.size()) continue;
        if (!overwrite && !dst[i].isNull()) continue;
        if (auto v = ConvertValue(src[static_cast<std::size_t>(s)], dstFields[i].type)) {
            dst[i] = std::move(*v);
        }
    }
}

Status LoadDatasetFile(Dataset& dataset, const std::string& path) {
    dataset.clear();
    auto opened = CdsReader::Open(path);
    if (!opened.ok()) {
        // The dataset was already cleared, so a missing file leaves it empty.
        if (opened.status().code() == StatusCode::kNotFound) return Status::Ok();
        return opened.status();
    }
    CdsReader& reader = **opened;
    std::size_t refused = 0;
    Status firstRefusal;
    Record src;
    while (reader.next()) {
        src = reader.row().values();
        dataset.append();
        CopyMatchingFields(reader.fields(), src, dataset.fields(), dataset.buffer(), true);
        if (Status s = dataset.post(); !s.ok()) {
            dataset.cancel();
            // Only the first refusal's message is kept; later refusals only add to the count.
            if (refused++ == 0) firstRefusal = s;
        }
    }
    // A reader error takes precedence over the refusal count.
    if (!reader.status().ok()) return reader.status();
    if (refused) {
        return Status::Failed(std::to_string(refused) + " record(s) of " + path +
                              " were not loaded: " + firstRefusal.message());
    }
    return Status::Ok();
}

Status SaveDatasetFile(const Dataset& dataset, const std::string& path, std::string_view tableName,
                       std::size_t blockBytes) {
    CdsWriteOptions options;
    if (blockBytes > 0) options.blockBytes = blockBytes;
    auto created = CdsWriter::Create(path, tableName, dataset.fields(), options);
    if (!created.ok()) return created.status();
    CdsWriter& w = **created;
    for (const Record& r : dataset.records()) {
        // Returning here destroys the writer before finish(), so the old file at path stays as it
        // was.
        if (Status s = w.appendRow(r); !s.ok()) return s;
    }
    return w.finish();
}

}  // namespace corvane::dataset
