#pragma once

// A small in-memory table with an edit buffer and a before-post hook, in
// the manner of a client dataset. It holds the job table and the activity
// log; table data of a backup never goes through it (that streams).

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "dataset/field.h"
#include "dataset/value.h"
#include "util/status.h"

namespace corvane::dataset {

using Record = std::vector<Value>;

class Dataset {
public:
    explicit Dataset(FieldDefs fields = {});

    const FieldDefs& fields() const { return fields_; }
    // Index of a field by name ignoring ASCII case, or -1.
    int fieldIndex(std::string_view name) const { return FindField(fields_, name); }

    std::size_t recordCount() const { return records_.size(); }
    const Record& record(std::size_t i) const { return records_.at(i); }
    const std::vector<Record>& records() const { return records_; }

    // Opens the edit buffer on a new record with every field NULL; a pending
    // edit is cancelled first.
    void append();
    // Opens the edit buffer on a copy of record i.
    Status edit(std::size_t i);
    bool editing() const { return editing_; }
    // The record being appended or edited; precondition: editing().
    Record& buffer() { return buffer_; }
    const Record& buffer() const { return buffer_; }

    // Sets a field of the edit buffer, converted to the field's type
    // (ConvertValue). InvalidArgument for an unknown field, a value that
    // does not convert, or no open edit.
    Status setValue(std::string_view field, const Value& v);
    Status setValue(std::size_t index, const Value& v);
    // The edit buffer's value of a field; NULL for an unknown field.
    const Value& value(std::string_view field) const;

    // Runs the before-post hook on the buffer and stores it (appended at the
    // end, or over the record being edited). A hook error refuses the post
    // and leaves the edit open.
    Status post();
    void cancel();

    void remove(std::size_t i);
    // Empties the table; the fields stay.
    void clear();

    // Called with the buffer before every post; may change it; an error
    // refuses the post.
    std::function<Status(Dataset&, Record&)> beforePost;
    // Called after every post with the index of the stored record.
    std::function<void(Dataset&, std::size_t)> afterPost;

private:
    FieldDefs fields_;
    std::vector<Record> records_;
    Record buffer_;
    bool editing_ = false;
    std::size_t editIndex_ = 0;
    bool appending_ = false;
};

}  // namespace corvane::dataset
