#pragma once

// Prepared statements and the binding of values to their parameters. Binds
// are SQLITE_STATIC: the text or blob must stay until the statement has run
// (scratch buffers of kNumberBuffer bytes hold the text forms made here).
// Each returns SQLite's result code. Inline: loads bind every value of every
// row through them.

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>

#include "db/sqlite/sqlite_text_forms.h"

namespace corvane::db::sqlite_detail {

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Binds text; SQLite reads a null pointer as NULL, so empty text gets a real one.
inline int BindText(sqlite3_stmt* s, int i, std::string_view v) {
    return sqlite3_bind_text64(s, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
}

inline int BindBlob(sqlite3_stmt* s, int i, std::string_view v) {
    return sqlite3_bind_blob64(s, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC);
}

// SQLite stores NaN as NULL; the text keeps the value visible instead.
// Into a text column a real goes as its shortest exact text, because
// SQLite's own conversion keeps only 15 digits.
inline int BindReal(sqlite3_stmt* s, int i, double v, bool textColumn, char* scratch) {
    if (std::isnan(v)) return BindText(s, i, "NaN");
    if (textColumn) {
        const std::size_t n = RealText(v, scratch);
        return sqlite3_bind_text64(s, i, scratch, n, SQLITE_STATIC, SQLITE_UTF8);
    }
    return sqlite3_bind_double(s, i, v);
}

// A decimal goes in as the integer or real it came from where that is exact
// (a real is told by its point and its shortest form), otherwise as its text,
// to which the column's affinity then applies.
inline int BindDecimal(sqlite3_stmt* s, int i, std::string_view v, char* scratch) {
    const char* b = v.data();
    const char* e = v.data() + v.size();
    if (v.find('.') == std::string_view::npos) {
        std::int64_t n;
        auto r = std::from_chars(b, e, n);
        if (r.ec == std::errc() && r.ptr == e) return sqlite3_bind_int64(s, i, n);
        return BindText(s, i, v);
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc() && r.ptr == e && std::isfinite(d)) {
        const std::size_t n = RealDecimalText(d, scratch);
        if (std::string_view(scratch, n) == v) return sqlite3_bind_double(s, i, d);
    }
    return BindText(s, i, v);
}

}  // namespace corvane::db::sqlite_detail
