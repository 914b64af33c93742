#pragma once

// A small result kept whole as text: catalogue queries, table lists,
// counts. Not for table data, which streams.

#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace corvane::db {

// Collects a result as text cells ("" for NULL): integers in decimal,
// booleans "1"/"0", dates and times in their text forms.
class TextRows : public RowSink {
public:
    dataset::FieldDefs fields;
    std::vector<std::vector<std::string>> rows;

    Status begin(const dataset::FieldDefs& f) override;
    Status row(const ResultRow& r) override;
    // The cell of column `name` (case-insensitive) in row i, or "".
    std::string cell(std::size_t i, std::string_view name) const;
    // Every row's cell of column `index` ("" where the row has none).
    std::vector<std::string> column(std::size_t index) const;
};

// Runs a small query (values bound to its "?" placeholders) and keeps its
// result as text.
Result<TextRows> QueryText(Connection& connection, std::string_view sql,
                           const std::vector<dataset::Value>& params = {});

}  // namespace corvane::db
