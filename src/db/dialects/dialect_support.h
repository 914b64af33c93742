#pragma once

// What the engines' dialects share: the dialect object of each engine (one
// a file, handed out by Dialect::For) and the small texts their type names
// and catalogue reads are made of. Private to db/.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/dialect.h"
#include "util/text.h"

namespace corvane::db::dialects {

// The dialect objects; each lives as long as the program.
const Dialect& Paradox();    // also every engine reached through the generic dataset path
const Dialect& MsSql();      // SQL Server through its own catalogue
const Dialect& SqlServer();  // SQL Server through an ODBC data source
const Dialect& MySql();
const Dialect& Sqlite();
const Dialect& PostgreSql();
const Dialect& Oracle();
const Dialect& Dbase();
const Dialect& Access();

// A dialect that differs from the standard one only in what it states.
class StatedDialect final : public Dialect {
public:
    StatedDialect(EngineKind kind, const Traits& traits) : Dialect(kind, traits) {}
};

inline std::string N(std::uint32_t n) {
    return std::to_string(n);
}

// "type(precision,scale)".
inline std::string DecimalWith(std::string_view type, unsigned precision, unsigned scale) {
    return std::string(type) + "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
}

// The position of a table's counter (AUTO_INCREMENT, AUTOINCREMENT) as a
// "setval" object of the table, set by sql.
inline SchemaObject CounterPosition(const std::string& table, std::string sql) {
    SchemaObject o;
    o.kind = "setval";
    o.name = table;
    o.table = TableRef{"", table}.text();
    o.sql = std::move(sql);
    return o;
}

// Whether names holds name, letter case aside.
inline bool ContainsName(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return util::EqualsIgnoringAsciiCase(n, name);
    });
}

}  // namespace corvane::db::dialects
