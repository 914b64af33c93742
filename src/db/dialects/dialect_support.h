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
const Dialect& Paradox();  // also every engine reached through the generic dataset path
const Dialect& SqlServer(EngineKind kind);  // kMsSql or kSqlServer
const Dialect& MySql();
const Dialect& Sqlite();
const Dialect& PostgreSql();
const Dialect& Oracle();
const Dialect& Dbase();
const Dialect& Access();

inline std::string N(std::uint32_t n) {
    return std::to_string(n);
}

// "type(precision,scale)".
inline std::string DecimalWith(std::string_view type, unsigned precision, unsigned scale) {
    return std::string(type) + "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
}

// Whether names holds name, letter case aside.
inline bool ContainsName(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return util::EqualsIgnoringAsciiCase(n, name);
    });
}

}  // namespace corvane::db::dialects
