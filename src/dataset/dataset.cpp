/*
 * Keeps an in-memory table of records and one edit buffer: append() or edit() opens the buffer,
 * setValue() converts each value to its field's type, and post() passes the buffer through the
 * beforePost hook, stores it, then calls afterPost with the stored index. Calls must run in the
 * order open, set, then post or cancel; setValue and post refuse with InvalidArgument when no edit
 * is open.
 */
#include "dataset/dataset.h"

namespace corvane::dataset {

namespace {
// Returned by reference from value() for an unknown field, so the reference it hands out stays
// valid after the call.
const Value kNull;
}

Dataset::Dataset(FieldDefs fields) : fields_(std::move(fields)) {}

void Dataset::append() {
    // Every field starts NULL; the buffer of a pending edit is overwritten.
    buffer_.assign(fields_.size(), Value());
    editing_ = true;
    appending_ = true;
}

Status Dataset::edit(std::size_t i) {
    if (i >= records_.size()) {
        return Status::InvalidArgument("record " + std::to_string(i) + " does not exist");
    }
    buffer_ = records_[i];
    editing_ = true;
    appending_ = false;
    editIndex_ = i;
    return Status::Ok();
}

Status Dataset::setValue(std::string_view field, const Value& v) {
    int i = fieldIndex(field);
    if (i < 0) return Status::InvalidArgument("no field named " + std::string(field));
    return setValue(static_cast<std::size_t>(i), v);
}

Status Dataset::setValue(std::size_t index, const Value& v) {
    if (!editing_) return Status::InvalidArgument("the dataset is not being edited");
    if (index >= fields_.size()) return Status::InvalidArgument("no such field");
    auto converted = ConvertValue(v, fields_[index].type);
    if (!converted) {
        return Status::InvalidArgument("\"" + v.toText() + "\" is not a valid value for " +
                                       fields_[index].name);
    }
    buffer_[index] = std::move(*converted);
    return Status::Ok();
}

const Value& Dataset::value(std::string_view field) const {
    int i = fieldIndex(field);
    // When no edit is open the buffer is empty, so every field reads as NULL.
    if (i < 0 || static_cast<std::size_t>(i) >= buffer_.size()) return kNull;
    return buffer_[static_cast<std::size_t>(i)];
}

Status Dataset::post() {
    if (!editing_) return Status::InvalidArgument("the dataset is not being edited");
    if (beforePost) {
        // A refusal returns before the buffer is moved, so the edit stays open for the caller to
        // fix or cancel.
        if (Status s = beforePost(*this, buffer_); !s.ok()) return s;
    }
    std::size_t at;
    if (appending_) {
        records_.push_back(std::move(buffer_));
        at = records_.size() - 1;
    } else {
        records_[editIndex_] = std::move(buffer_);
        at = editIndex_;
    }
    buffer_.clear();
    editing_ = false;
    if (afterPost) afterPost(*this, at);
    return Status::Ok();
}

void Dataset::cancel() {
    buffer_.clear();
    editing_ = false;
}

void Dataset::remove(std::size_t i) {
    if (i < records_.size()) records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Dataset::clear() {
    cancel();
    records_.clear();
}

}  // namespace corvane::dataset
