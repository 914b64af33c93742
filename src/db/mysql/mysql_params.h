#pragma once

// Dataset values as bound parameters of a prepared statement (MYSQL_BIND).
// Any thread with its own binds; no errors here: the server refuses what
// does not fit when the statement runs. Inline: loads bind every value of
// every row through BindValue.

#include <mysql.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "dataset/value.h"
#include "db/mysql/mysql_dates.h"

namespace corvane::db::mysql_detail {

using dataset::Value;

// Storage behind one MYSQL_BIND of a parameter.
struct ParamSlot {
    std::int64_t i = 0;
    double d = 0;
    signed char b = 0;
    MYSQL_TIME t{};
};

// NaN and the infinities go as text: the server turns the text into the
// column's type (a text column keeps it, a number column refuses it naming
// the column), where as a DECIMAL parameter it fails whatever the column.
inline enum_field_types DecimalBufferType(std::string_view text) {
    return dataset::IsSpecialDecimal(text) ? MYSQL_TYPE_STRING : MYSQL_TYPE_NEWDECIMAL;
}

// Fills bind (and slot, which must outlive the statement's execution) for
// one value; text and bytes point into the value itself.
inline void BindValue(const Value& v, MYSQL_BIND* bind, ParamSlot* slot) {
    std::memset(bind, 0, sizeof *bind);
    struct Visitor {
        MYSQL_BIND* bind;
        ParamSlot* slot;
        void operator()(std::monostate) const { bind->buffer_type = MYSQL_TYPE_NULL; }
        void operator()(bool v) const {
            slot->b = v ? 1 : 0;
            bind->buffer_type = MYSQL_TYPE_TINY;
            bind->buffer = &slot->b;
        }
        void operator()(std::int64_t v) const {
            slot->i = v;
            bind->buffer_type = MYSQL_TYPE_LONGLONG;
            bind->buffer = &slot->i;
        }
        void operator()(double v) const {
            slot->d = v;
            bind->buffer_type = MYSQL_TYPE_DOUBLE;
            bind->buffer = &slot->d;
        }
        void operator()(const std::string& v) const {
            bind->buffer_type = MYSQL_TYPE_STRING;
            bind->buffer = const_cast<char*>(v.data());
            bind->buffer_length = v.size();
        }
        void operator()(Date v) const {
            ToMysqlDate(v, &slot->t);
            bind->buffer_type = MYSQL_TYPE_DATE;
            bind->buffer = &slot->t;
        }
        void operator()(Time v) const {
            ToMysqlTime(v, &slot->t);
            bind->buffer_type = MYSQL_TYPE_TIME;
            bind->buffer = &slot->t;
        }
        void operator()(DateTime v) const {
            ToMysqlDateTime(v, &slot->t);
            bind->buffer_type = MYSQL_TYPE_DATETIME;
            bind->buffer = &slot->t;
        }
        void operator()(const dataset::Decimal& v) const {
            bind->buffer_type = DecimalBufferType(v.text);
            bind->buffer = const_cast<char*>(v.text.data());
            bind->buffer_length = v.text.size();
        }
        void operator()(const dataset::Bytes& v) const {
            bind->buffer_type = MYSQL_TYPE_BLOB;
            bind->buffer = const_cast<char*>(v.data.data());
            bind->buffer_length = v.data.size();
        }
    };
    std::visit(Visitor{bind, slot}, v.variant());
}

}  // namespace corvane::db::mysql_detail
