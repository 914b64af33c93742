/*
 * Collects a query result as rows of text. begin stores the field list and clears earlier rows,
 * and row turns each cell into text according to its field's storage class. cell and column read
 * the text back, and QueryText runs a query straight into a TextRows.
 */
#include "db/text_rows.h"

namespace corvane::db {

Status TextRows::begin(const dataset::FieldDefs& f) {
    fields = f;
    rows.clear();
    return Status::Ok();
}

Status TextRows::row(const ResultRow& r) {
    std::vector<std::string> cells;
    // The cell count follows the field list given to begin. A NULL becomes "", so NULL and empty
    // text cannot be told apart afterwards.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (r.isNull(i)) {
            cells.emplace_back();
            continue;
        }
        switch (dataset::StorageClassOf(fields[i].type)) {
            case dataset::StorageClass::kInt64:
                cells.push_back(std::to_string(r.getInt(i)));
                break;
            case dataset::StorageClass::kBool:
                cells.push_back(r.getBool(i) ? "1" : "0");
                break;
            case dataset::StorageClass::kText:
            case dataset::StorageClass::kBytes:
            case dataset::StorageClass::kDecimal:
                cells.emplace_back(r.getBytes(i));
                break;
            case dataset::StorageClass::kDouble:
                // std::to_string prints six decimal places, so 0.1 becomes "0.100000" and 1e-9
                // becomes "0.000000".
                cells.push_back(std::to_string(r.getDouble(i)));
                break;
            case dataset::StorageClass::kDate:
                cells.push_back(r.getDate(i).toString());
                break;
            case dataset::StorageClass::kTime:
                cells.push_back(r.getTime(i).toString());
                break;
            case dataset::StorageClass::kDateTime:
                cells.push_back(r.getDateTime(i).toString());
                break;
            case dataset::StorageClass::kVariant:
                cells.push_back(ResultValue(r, i, dataset::StorageClass::kVariant).toText());
                break;
        }
    }
    rows.push_back(std::move(cells));
    return Status::Ok();
}

std::string TextRows::cell(std::size_t i, std::string_view name) const {
    const int at = dataset::FindField(fields, name);
    // An unknown name (FindField gives -1) yields ""; the row index i is not range-checked.
    return at < 0 ? std::string() : rows[i][static_cast<std::size_t>(at)];
}

std::vector<std::string> TextRows::column(std::size_t index) const {
    std::vector<std::string> out;
    out.reserve(rows.size());
    // A row shorter than index yields "" rather than failing.
    for (const auto& r : rows) out.push_back(index < r.size() ? r[index] : std::string());
    return out;
}

Result<TextRows> QueryText(Connection& connection, std::string_view sql,
                           const std::vector<dataset::Value>& params) {
    TextRows rows;
    // On failure the status is returned and the partly collected rows are discarded.
    if (Status s = connection.query(sql, params, rows); !s.ok()) return s;
    return rows;
}

}  // namespace corvane::db
