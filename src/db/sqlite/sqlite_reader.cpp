// Reading: queries (query) and whole tables (exportTable, exportColumns),
// streamed row by row through a StatementRow, which checks every value
// against its field. The row loop and the per-value reads live here
// together.

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "db/sqlite/sqlite_connection.h"

namespace corvane::db::sqlite_detail {

namespace {

using dataset::StorageClass;

// One row of a running statement, checked and converted when it is loaded so
// that the getters cannot fail. Buffers are per column and reused.

class StatementRow final : public ResultRow {
public:
    // strict: a value fits its field only as the kinds pass would have
    // let it (the declared kind alone, text within the declared length),
    // so that reading with the declared fields gives the very file that
    // scanning first would.
    StatementRow(sqlite3_stmt* stmt, const FieldDefs& fields, bool strict = false)
        : stmt_(stmt),
          strict_(strict),
          type_(fields.size()),
          int_(fields.size()),
          real_(fields.size()),
          bytes_(fields.size()),
          text_(fields.size()) {
        storage_.reserve(fields.size());
        for (const FieldDef& f : fields) {
            storage_.push_back(dataset::StorageClassOf(f.type));
            strictKinds_.push_back(DeclaredKinds(f.type));
            // Signed on purpose: with the unsigned size the -1 would be a
            // limit of 4294967295, and every value would be turned into
            // text just to measure it.
            maxChars_.push_back(f.type == FieldType::ftString ? std::int64_t{f.size}
                                                              : std::int64_t{-1});
        }
    }

    // Reads the current row. Returns the index of the first value that its
    // field cannot hold unchanged, or -1.
    int load() {
        for (std::size_t i = 0; i < storage_.size(); ++i) {
            // One call into the statement per value; the value_* readers
            // below are plain accessors.
            sqlite3_value* v = sqlite3_column_value(stmt_, static_cast<int>(i));
            const int t = sqlite3_value_type(v);
            type_[i] = t;
            if (t == SQLITE_NULL) continue;
            if (strict_ && !fitsStrictly(i, v, t)) return static_cast<int>(i);
            if (!loadValue(i, v, t)) return static_cast<int>(i);
        }
        return -1;
    }

    int sqliteType(std::size_t i) const { return type_[i]; }

    bool isNull(std::size_t i) const override { return type_[i] == SQLITE_NULL; }
    std::int64_t getInt(std::size_t i) const override { return int_[i]; }
    double getDouble(std::size_t i) const override { return real_[i]; }
    bool getBool(std::size_t i) const override { return int_[i] != 0; }
    Date getDate(std::size_t i) const override { return Date{static_cast<std::int32_t>(int_[i])}; }
    Time getTime(std::size_t i) const override { return Time{int_[i]}; }
    DateTime getDateTime(std::size_t i) const override { return DateTime{int_[i]}; }
    std::string_view getBytes(std::size_t i) const override { return bytes_[i]; }
    dataset::VariantClass getVariantClass(std::size_t i) const override {
        switch (type_[i]) {
            case SQLITE_INTEGER:
                return dataset::VariantClass::kInteger;
            case SQLITE_FLOAT:
                return dataset::VariantClass::kReal;
            case SQLITE_TEXT:
                return dataset::VariantClass::kText;
            default:
                return dataset::VariantClass::kBytes;
        }
    }

private:
    bool fitsStrictly(std::size_t i, sqlite3_value* v, int t) const {
        if ((strictKinds_[i] & SeenKindOf(t)) == 0) return false;
        const std::int64_t limit = maxChars_[i];
        if (limit < 0 || sqlite3_value_bytes(v) <= limit) return true;
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        const std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
        return Utf8Chars(text) <= limit;
    }

    bool loadValue(std::size_t i, sqlite3_value* v, int t) {
        switch (storage_[i]) {
            case StorageClass::kInt64:
                if (t != SQLITE_INTEGER) return false;
                int_[i] = sqlite3_value_int64(v);
                return true;
            case StorageClass::kBool:
                if (t != SQLITE_INTEGER) return false;
                int_[i] = sqlite3_value_int64(v);
                return int_[i] == 0 || int_[i] == 1;
            case StorageClass::kDouble:
                if (t == SQLITE_FLOAT) {
                    real_[i] = sqlite3_value_double(v);
                    return true;
                }
                return t == SQLITE_INTEGER && ExactDouble(sqlite3_value_int64(v), &real_[i]);
            case StorageClass::kDecimal:
                if (t == SQLITE_INTEGER) {
                    render(i, IntText(sqlite3_value_int64(v), scratch(i)));
                    return true;
                }
                if (t == SQLITE_FLOAT) {
                    const double d = sqlite3_value_double(v);
                    if (!std::isfinite(d)) return false;
                    render(i, RealDecimalText(d, scratch(i)));
                    return true;
                }
                return t == SQLITE_TEXT && (readText(i, v), dataset::IsCanonicalDecimal(bytes_[i]));
            case StorageClass::kVariant:
                // Each value as it is; getVariantClass() tells its class.
                if (t == SQLITE_INTEGER) {
                    int_[i] = sqlite3_value_int64(v);
                } else if (t == SQLITE_FLOAT) {
                    real_[i] = sqlite3_value_double(v);
                } else if (t == SQLITE_TEXT) {
                    readText(i, v);
                } else {
                    readBlob(i, v);
                }
                return true;
            case StorageClass::kText:
            case StorageClass::kBytes:
                if (t == SQLITE_TEXT) {
                    readText(i, v);
                } else if (t == SQLITE_BLOB) {
                    readBlob(i, v);
                } else if (t == SQLITE_INTEGER) {
                    render(i, IntText(sqlite3_value_int64(v), scratch(i)));
                } else {
                    render(i, RealText(sqlite3_value_double(v), scratch(i)));
                }
                return true;
            case StorageClass::kDate:
                return loadCanonical(i, v, t, ParseCanonicalDate, &Date::days);
            case StorageClass::kTime:
                return loadCanonical(i, v, t, ParseCanonicalTime, &Time::micros);
            case StorageClass::kDateTime:
                return loadCanonical(i, v, t, ParseCanonicalDateTime, &DateTime::micros);
        }
        return false;
    }

    // A date, time or date-time: text in its canonical form (parse), kept
    // as its count of days or microseconds.
    template <class T, class Count>
    bool loadCanonical(std::size_t i, sqlite3_value* v, int t, bool (*parse)(std::string_view, T*),
                       Count T::*count) {
        T value;
        if (t != SQLITE_TEXT || (readText(i, v), !parse(bytes_[i], &value))) return false;
        int_[i] = value.*count;
        return true;
    }

    void readText(std::size_t i, sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        bytes_[i] = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    }
    void readBlob(std::size_t i, sqlite3_value* v) {
        const void* p = sqlite3_value_blob(v);
        bytes_[i] = std::string_view(p ? static_cast<const char*>(p) : "",
                                     static_cast<std::size_t>(sqlite3_value_bytes(v)));
    }
    char* scratch(std::size_t i) { return text_[i].data(); }
    void render(std::size_t i, std::size_t n) { bytes_[i] = std::string_view(text_[i].data(), n); }

    sqlite3_stmt* stmt_;
    bool strict_;
    std::vector<StorageClass> storage_;
    std::vector<std::int64_t> strictKinds_;  // DeclaredKinds of each field
    std::vector<std::int64_t> maxChars_;     // -1: no limit
    std::vector<int> type_;
    std::vector<std::int64_t> int_;  // integers, booleans, days, microseconds
    std::vector<double> real_;
    std::vector<std::string_view> bytes_;
    std::vector<std::array<char, kNumberBuffer>> text_;  // numbers written out as text
};

}  // namespace

Status SqliteConnection::query(std::string_view sql, std::span<const dataset::Value> params,
                               RowSink& sink) {
    Stmt stmt;
    std::vector<std::array<char, kNumberBuffer>> scratch;
    if (Status s = prepareBound(sql, params, &stmt, &scratch); !s.ok()) return s;
    sqlite3_stmt* s = stmt.get();
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail("the query failed");
    FieldDefs fields;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
        fields.push_back(QueryField(s, i, rc == SQLITE_ROW));
    }
    return stream(s, rc, fields, sink, "the query failed");
}

Status SqliteConnection::exportTable(const TableRef& table, RowSink& sink) {
    std::vector<Column> columns;
    if (Status s = readColumns(table, &columns); !s.ok()) return s;
    // One read transaction makes the kinds pass and the read see the
    // same rows.
    const bool own = !inTransaction();
    if (own) {
        if (Status s = execute("BEGIN"); !s.ok()) return s;
    }
    Status s = exportColumns(table, columns, sink);
    if (own) {
        if (s.ok()) {
            s = execute("COMMIT");
        } else {
            (void)execute("ROLLBACK");
        }
    }
    return s;
}

Status SqliteConnection::stream(sqlite3_stmt* s, int rc, const FieldDefs& fields, RowSink& sink,
                                std::string_view what, bool* misfit) {
    if (Status st = sink.begin(fields); !st.ok()) return st;
    StatementRow row(s, fields, misfit != nullptr);
    std::uint64_t n = 0;
    while (rc == SQLITE_ROW) {
        ++n;
        if (const int bad = row.load(); bad >= 0) {
            if (misfit != nullptr) {
                *misfit = true;
                return Status::Ok();
            }
            const FieldDef& f = fields[static_cast<std::size_t>(bad)];
            return DriverError(
                params_, what,
                "row " + std::to_string(n) + ", column \"" + f.name +
                    "\": " + std::string(KindName(row.sqliteType(static_cast<std::size_t>(bad)))) +
                    " value that a field of type " + std::string(dataset::FieldTypeName(f.type)) +
                    " cannot hold unchanged");
        }
        if (Status st = sink.row(row); !st.ok()) return st;
        rc = sqlite3_step(s);
    }
    if (rc != SQLITE_DONE) return fail(what);
    return Status::Ok();
}

Status SqliteConnection::exportColumns(const TableRef& table, const std::vector<Column>& columns,
                                       RowSink& sink) {
    const std::string what = "reading " + table.text() + " failed";
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) select += ',';
        select += quoteIdentifier(columns[i].field.name);
    }
    select += " FROM " + quoteTable(table);
    auto read = [&](const FieldDefs& fields, bool* misfit) -> Status {
        Stmt stmt;
        if (Status s = prepare(select, &stmt); !s.ok()) return s;
        const int rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(what);
        return stream(stmt.get(), rc, fields, sink, what, misfit);
    };
    // Most tables hold what their columns declare: one read with the
    // declared fields. Only when a value does not fit is the table
    // scanned for what it holds and read again (the sink starts afresh).
    FieldDefs declared;
    for (const Column& c : columns) declared.push_back(ChooseField(c, Seen{}));
    bool misfit = false;
    if (Status s = read(declared, &misfit); !s.ok() || !misfit) return s;

    std::vector<Seen> seen;
    if (Status s = scanColumns(table, columns, &seen); !s.ok()) return s;
    FieldDefs fields;
    for (std::size_t i = 0; i < columns.size(); ++i)
        fields.push_back(ChooseField(columns[i], seen[i]));
    return read(fields, nullptr);
}

}  // namespace corvane::db::sqlite_detail
