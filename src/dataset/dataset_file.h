#pragma once

// Moving whole in-memory datasets to and from .cds files.

#include <string>
#include <string_view>

#include "dataset/dataset.h"
#include "util/status.h"

namespace corvane::dataset {

// For each field of `dst` (in field order) that is not ftAutoInc and has a
// field of the same name (ASCII case ignored) in `srcFields`: when
// `overwrite` is set or the destination value is NULL, the source value is
// converted to the destination field's type and stored. A value that does
// not convert leaves that field as it was; the next field is copied.
void CopyMatchingFields(const FieldDefs& srcFields, const Record& src, const FieldDefs& dstFields,
                        Record& dst, bool overwrite);

// Empties `dataset` (its fields stay) and, when the file exists, appends
// each stored record through the edit buffer: append, copy the fields of the
// same name, post (so the before-post hook runs for every record). A file
// written with older or newer fields therefore loads: fields missing from
// the file stay NULL and extra fields in the file are ignored.
//
// Never throws. A missing file is Ok (an empty dataset). A record that the
// before-post hook refuses is skipped and the load goes on; the status then
// names how many were skipped and why. A damaged or truncated file keeps the
// records of its whole blocks and returns the reader's error: a caller that
// saves the dataset afterwards should keep the damaged file aside first.
Status LoadDatasetFile(Dataset& dataset, const std::string& path);

// Writes every record of `dataset` to `path` atomically (the old file stays
// until the new one is complete). Records are written as stored; the edit
// buffer is ignored. Small blocks (blockBytes) lose fewer records to a
// damaged byte (SalvageCdsFile keeps the other blocks).
Status SaveDatasetFile(const Dataset& dataset, const std::string& path, std::string_view tableName,
                       std::size_t blockBytes = 0);

}  // namespace corvane::dataset
