// Reading results through the binary protocol: runPrepared (every query and
// statement with parameters), the small text results of the catalogue
// (fetchAll) and whole tables (exportTable). The row loop and the
// conversions of each value live here together.

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql/mysql_connection.h"
#include "db/mysql/mysql_dates.h"
#include "db/mysql/mysql_params.h"

namespace corvane::db::mysql_detail {

namespace {

using dataset::StorageClass;

// How one result column's bound buffer becomes a value of its field's
// storage class.
enum class Conv : std::uint8_t {
    kInt,         // any integer into kInt64 (width and sign from the wire type)
    kIntToBool,   // any integer into kBool
    kU64Checked,  // BIGINT UNSIGNED into kInt64 (auto-increment); larger values fail
    kU64Decimal,  // BIGINT UNSIGNED into decimal text
    kFloat,       // FLOAT widened into kDouble
    kDouble,
    kBitBool,     // BIT bytes into kBool
    kBitInt,      // BIT bytes into kInt64
    kBitDecimal,  // BIT(64) bytes into decimal text
    kDate,
    kTime,
    kDateTime,
    kBytes,  // text, bytes and decimal text as they are
};

// One per result column: the library writes each fetched row into the bound buffers (num, tm or
// buf, plus length, isNull and error), and convert then fills the current value the ResultRow
// getters return. Integers, bools, BIT ints, dates (days), times and datetimes go to i; FLOAT and
// DOUBLE go to d; bytes and decimal text go to s.
struct ResultColumn {
    Conv conv = Conv::kBytes;
    enum_field_types wire = MYSQL_TYPE_STRING;
    bool wireUnsigned = false;
    std::string name;
    // Bound buffers.
    union {
        signed char i8;
        short i16;
        int i32;
        long long i64;
        float f;
        double d;
    } num{};
    MYSQL_TIME tm{};
    std::vector<char> buf;
    unsigned long length = 0;
    my_bool isNull = 0;
    // Set by the library when the column's value did not fit its buffer; fetchLongValues looks for
    // it after a MYSQL_DATA_TRUNCATED fetch.
    my_bool error = 0;
    // The current row's value.
    std::int64_t i = 0;
    double d = 0;
    std::string_view s;
    // Room for the decimal text of any unsigned 64-bit value: the largest, 18446744073709551615,
    // has 20 digits. s points here for kU64Decimal and kBitDecimal, so that view changes with the
    // next fetch.
    char text[24] = {};
};

// The wire types that read into one storage class only, and how.
struct OneClass {
    enum_field_types wire;
    StorageClass storage;
    Conv conv;
};

// A wire type listed here reads into its one storage class only. DOUBLE asked for as kText, for
// example, gets no Conv, and bind refuses the column.
constexpr OneClass kOneClass[] = {
    {MYSQL_TYPE_FLOAT, StorageClass::kDouble, Conv::kFloat},
    {MYSQL_TYPE_DOUBLE, StorageClass::kDouble, Conv::kDouble},
    {MYSQL_TYPE_DECIMAL, StorageClass::kDecimal, Conv::kBytes},
    {MYSQL_TYPE_NEWDECIMAL, StorageClass::kDecimal, Conv::kBytes},
    {MYSQL_TYPE_DATE, StorageClass::kDate, Conv::kDate},
    {MYSQL_TYPE_NEWDATE, StorageClass::kDate, Conv::kDate},
    {MYSQL_TYPE_TIME, StorageClass::kTime, Conv::kTime},
    {MYSQL_TYPE_DATETIME, StorageClass::kDateTime, Conv::kDateTime},
    {MYSQL_TYPE_TIMESTAMP, StorageClass::kDateTime, Conv::kDateTime},
};

// Picks how a wire type becomes the field's storage class, or nullopt when that pairing is not
// read. For example, LONGLONG UNSIGNED into kInt64 gives kU64Checked, and signed LONGLONG into
// kDecimal gives nullopt, because only the unsigned case reaches the decimal branch.
std::optional<Conv> ChooseConv(enum_field_types wire, bool isUnsigned, StorageClass sc) {
    if (const auto* one = std::ranges::find(kOneClass, wire, &OneClass::wire);
        one != std::end(kOneClass)) {
        return sc == one->storage ? std::optional(one->conv) : std::nullopt;
    }
    switch (wire) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        // YEAR reads as a plain integer; bind gives it a SHORT buffer, and integer() reads it from
        // i16.
        case MYSQL_TYPE_YEAR:
            if (sc == StorageClass::kInt64) return Conv::kInt;
            if (sc == StorageClass::kBool) return Conv::kIntToBool;
            return std::nullopt;
        case MYSQL_TYPE_LONGLONG:
            if (sc == StorageClass::kInt64) return isUnsigned ? Conv::kU64Checked : Conv::kInt;
            if (sc == StorageClass::kDecimal && isUnsigned) return Conv::kU64Decimal;
            if (sc == StorageClass::kBool) return Conv::kIntToBool;
            return std::nullopt;
        case MYSQL_TYPE_BIT:
            if (sc == StorageClass::kBool) return Conv::kBitBool;
            if (sc == StorageClass::kInt64) return Conv::kBitInt;
            if (sc == StorageClass::kDecimal) return Conv::kBitDecimal;
            return std::nullopt;
        // Any wire type not matched above (string and blob types among them) reads only as text or
        // bytes, unchanged.
        default:
            if (sc == StorageClass::kText || sc == StorageClass::kBytes) return Conv::kBytes;
            return std::nullopt;
    }
}

// The rows of one executed statement, bound column by column. Also the
// ResultRow the sink reads.
class StatementRows final : public ResultRow {
public:
    // Binds the result of stmt (whose metadata is meta) for fields, one per
    // result column. An error text when a column cannot be read as its field.
    std::optional<std::string> bind(MYSQL_STMT* stmt, MYSQL_RES* meta, const FieldDefs& fields) {
        stmt_ = stmt;
        const unsigned n = mysql_num_fields(meta);
        const MYSQL_FIELD* f = mysql_fetch_fields(meta);
        if (n != fields.size())
            return "the result has " + std::to_string(n) + " columns, expected " +
                   std::to_string(fields.size());
        // Sized once per bind: binds_ holds pointers into these elements (is_null, length, error
        // and buffer), so cols_ must not grow or move while the statement is read.
        cols_ = std::vector<ResultColumn>(n);
        binds_.assign(n, MYSQL_BIND{});
        for (unsigned k = 0; k < n; ++k) {
            ResultColumn& c = cols_[k];
            c.name = fields[k].name;
            c.wire = f[k].type;
            c.wireUnsigned = (f[k].flags & UNSIGNED_FLAG) != 0;
            const auto conv =
                ChooseConv(c.wire, c.wireUnsigned, dataset::StorageClassOf(fields[k].type));
            if (!conv) {
                return "column " + c.name + " cannot be read as " +
                       std::string(dataset::FieldTypeName(fields[k].type));
            }
            c.conv = *conv;
            MYSQL_BIND& b = binds_[k];
            b.is_null = &c.isNull;
            b.length = &c.length;
            b.error = &c.error;
            b.is_unsigned = c.wireUnsigned;
            switch (c.conv) {
                case Conv::kInt:
                case Conv::kIntToBool:
                case Conv::kU64Checked:
                case Conv::kU64Decimal:
                    // Same width as the wire: no conversion in the library.
                    b.buffer_type = c.wire == MYSQL_TYPE_INT24  ? MYSQL_TYPE_LONG
                                    : c.wire == MYSQL_TYPE_YEAR ? MYSQL_TYPE_SHORT
                                                                : c.wire;
                    b.buffer = &c.num;
                    break;
                case Conv::kFloat:
                    b.buffer_type = MYSQL_TYPE_FLOAT;
                    b.buffer = &c.num;
                    break;
                case Conv::kDouble:
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &c.num;
                    break;
                case Conv::kDate:
                case Conv::kTime:
                case Conv::kDateTime:
                    // NEWDATE is bound as DATE; both fill the MYSQL_TIME that DaysOf reads.
                    b.buffer_type = c.wire == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : c.wire;
                    b.buffer = &c.tm;
                    break;
                case Conv::kBitBool:
                case Conv::kBitInt:
                case Conv::kBitDecimal:
                case Conv::kBytes: {
                    // BIT, text, bytes and decimal text all come as raw bytes, so the bits and
                    // decimal text are decoded here, not by the library.
                    b.buffer_type = MYSQL_TYPE_BLOB;
                    // Room for most values up front; longer ones grow it.
                    const std::size_t room =
                        std::clamp<std::size_t>(f[k].length, 16, std::size_t{64} << 10);
                    c.buf.resize(room);
                    b.buffer = c.buf.data();
                    b.buffer_length = c.buf.size();
                    break;
                }
            }
        }
        // Registers every bind at once, after all the buffers are set; a failure returns the
        // library's text as the column error.
        if (mysql_stmt_bind_result(stmt, binds_.data())) return mysql_stmt_error(stmt);
        return std::nullopt;
    }

    // Fetches the next row: 1 with a row, 0 at the end, -1 on an error
    // (error() says which).
    int fetch() {
        // 1 is the library's error code here. MYSQL_DATA_TRUNCATED means some value outgrew its
        // buffer, and the row is only complete after fetchLongValues. A null column is not
        // converted and keeps its earlier value, but isNull reports it.
        const int rc = mysql_stmt_fetch(stmt_);
        if (rc == MYSQL_NO_DATA) return 0;
        if (rc == 1) {
            error_ = mysql_stmt_error(stmt_);
            return -1;
        }
        if (rc == MYSQL_DATA_TRUNCATED && !fetchLongValues()) return -1;
        for (ResultColumn& c : cols_) {
            if (!c.isNull && !convert(c)) return -1;
        }
        return 1;
    }

    const std::string& error() const { return error_; }

    bool isNull(std::size_t i) const override { return cols_[i].isNull != 0; }
    std::int64_t getInt(std::size_t i) const override { return cols_[i].i; }
    double getDouble(std::size_t i) const override { return cols_[i].d; }
    // Serves both kIntToBool and kBitBool, since each leaves its value in i; any nonzero value is
    // true.
    bool getBool(std::size_t i) const override { return cols_[i].i != 0; }
    Date getDate(std::size_t i) const override {
        // For kDate, i holds the day count set by DaysOf, narrowed here to 32 bits.
        return Date{static_cast<std::int32_t>(cols_[i].i)};
    }
    Time getTime(std::size_t i) const override { return Time{cols_[i].i}; }
    DateTime getDateTime(std::size_t i) const override { return DateTime{cols_[i].i}; }
    std::string_view getBytes(std::size_t i) const override { return cols_[i].s; }

private:
    // Values longer than their buffer: grow it and fetch the column again.
    bool fetchLongValues() {
        bool rebind = false;
        for (std::size_t k = 0; k < cols_.size(); ++k) {
            ResultColumn& c = cols_[k];
            // Skips columns that were not cut short, are null, have no byte buffer (numbers and
            // dates), or already fit.
            if (!c.error || c.isNull || c.buf.empty() || c.length <= c.buf.size()) continue;
            // Grows the buffer to the exact length, then fetch_column from offset 0 copies the
            // whole value again.
            c.buf.resize(c.length);
            MYSQL_BIND& b = binds_[k];
            b.buffer = c.buf.data();
            b.buffer_length = c.buf.size();
            if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(k), 0)) {
                error_ = mysql_stmt_error(stmt_);
                return false;
            }
            rebind = true;
        }
        // The grown buffers have new addresses, so the result is bound again for later rows. A
        // buffer therefore only grows, up to the longest value its column has given.
        if (rebind && mysql_stmt_bind_result(stmt_, binds_.data())) {
            error_ = mysql_stmt_error(stmt_);
            return false;
        }
        return true;
    }

    // BIT bytes come most significant first, and at most 8 are read. For example, the bytes 0x01
    // 0x02 give 258.
    std::uint64_t bits(const ResultColumn& c) const {
        std::uint64_t v = 0;
        for (unsigned long k = 0; k < c.length && k < 8; ++k) {
            v = (v << 8) | static_cast<unsigned char>(c.buf[k]);
        }
        return v;
    }

    // Sign comes from the wire flag. For example, TINYINT UNSIGNED 200 lands in i8 as -56, and the
    // cast through unsigned char gives 200 back.
    std::int64_t integer(const ResultColumn& c) const {
        switch (c.wire) {
            case MYSQL_TYPE_TINY:
                if (c.wireUnsigned) return static_cast<unsigned char>(c.num.i8);
                return c.num.i8;
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_YEAR:
                if (c.wireUnsigned) return static_cast<unsigned short>(c.num.i16);
                return c.num.i16;
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONG:
                if (c.wireUnsigned) return static_cast<unsigned int>(c.num.i32);
                return c.num.i32;
            default:
                return c.num.i64;
        }
    }

    // to_chars writes at most 20 digits into the 24-byte text, so it always fits; s views exactly
    // the written digits.
    void decimalText(ResultColumn& c, std::uint64_t v) {
        c.s =
            std::string_view(c.text, std::to_chars(c.text, c.text + sizeof c.text, v).ptr - c.text);
    }

    bool convert(ResultColumn& c) {
        switch (c.conv) {
            case Conv::kInt:
            case Conv::kIntToBool:
                c.i = integer(c);
                return true;
            case Conv::kU64Checked:
                // Values from 2^63 up (9223372036854775808 and above) refuse the row, and fetch
                // returns -1 with this text.
                if (static_cast<std::uint64_t>(c.num.i64) > INT64_MAX) {
                    error_ = "column " + c.name + " holds " +
                             std::to_string(static_cast<std::uint64_t>(c.num.i64)) +
                             ", above the largest value kept for an auto-increment column";
                    return false;
                }
                c.i = c.num.i64;
                return true;
            case Conv::kU64Decimal:
                decimalText(c, static_cast<std::uint64_t>(c.num.i64));
                return true;
            case Conv::kFloat:
                c.d = c.num.f;
                return true;
            case Conv::kDouble:
                c.d = c.num.d;
                return true;
            case Conv::kBitBool:
            case Conv::kBitInt:
                c.i = static_cast<std::int64_t>(bits(c));
                return true;
            case Conv::kBitDecimal:
                decimalText(c, bits(c));
                return true;
            case Conv::kDate:
                // Dates, times and datetimes keep their converted counts in i, where getDate,
                // getTime and getDateTime read them.
                c.i = DaysOf(c.tm);
                return true;
            case Conv::kTime:
                c.i = TimeMicrosOf(c.tm);
                return true;
            case Conv::kDateTime:
                c.i = DateTimeMicrosOf(c.tm);
                return true;
            case Conv::kBytes:
                // Views the buffer itself, not a copy; it stays good until the next fetch or
                // regrowth.
                c.s = std::string_view(c.buf.data(), c.length);
                return true;
        }
        return true;
    }

    MYSQL_STMT* stmt_ = nullptr;
    std::vector<ResultColumn> cols_;
    std::vector<MYSQL_BIND> binds_;
    std::string error_;
};

}  // namespace

// Prepares sql, binds params, executes, then streams any result set to sink. fields says how to
// read each column, or is derived from the result metadata when null. sink may be null to run a
// statement and drop its rows.
Status MySqlConnection::runPrepared(std::string_view sql, std::span<const Value> params,
                                    RowSink* sink, const FieldDefs* fields,
                                    const std::string& what) {
    StatementHandle h(mysql_);
    if (!h.stmt) return fail(what);
    if (mysql_stmt_prepare(h.stmt, sql.data(), sql.size())) {
        return failStatement(h.stmt, what);
    }
    const unsigned long expected = mysql_stmt_param_count(h.stmt);
    // A placeholder count mismatch is refused before anything runs.
    if (expected != params.size()) {
        return Status::InvalidArgument(params_.alias + ": " + what + ": the statement has " +
                                       std::to_string(expected) + " placeholders but " +
                                       std::to_string(params.size()) + " values were given");
    }
    std::vector<MYSQL_BIND> binds(params.size());
    // Numbers and dates live in slots through execution; text and bytes point into params, which
    // must outlive the call.
    std::vector<ParamSlot> slots(params.size());
    for (std::size_t k = 0; k < params.size(); ++k) BindValue(params[k], &binds[k], &slots[k]);
    if (!binds.empty() && mysql_stmt_bind_param(h.stmt, binds.data())) {
        return failStatement(h.stmt, what);
    }
    if (mysql_stmt_execute(h.stmt)) return failStatement(h.stmt, what);

    MYSQL_RES* meta = mysql_stmt_result_metadata(h.stmt);
    // No metadata means the statement made no result set; the sink still gets begin with no
    // fields, so it sees an empty result.
    if (!meta) {
        if (sink) return sink->begin({});
        return Status::Ok();
    }
    // Frees the metadata on every return path below.
    struct MetaGuard {
        MYSQL_RES* res;
        ~MetaGuard() { mysql_free_result(res); }
    } guard{meta};

    FieldDefs own;
    if (!fields) {
        const unsigned n = mysql_num_fields(meta);
        const MYSQL_FIELD* f = mysql_fetch_fields(meta);
        own.reserve(n);
        // Each column's type comes from what the server reports, through MapColumn.
        for (unsigned k = 0; k < n; ++k) own.push_back(MapColumn(InfoFromField(f[k])));
        fields = &own;
    }
    StatementRows rows;
    if (auto error = rows.bind(h.stmt, meta, *fields)) {
        return DriverError(params_, what, *error);
    }
    // begin only follows a successful bind, so a column that cannot be read fails before the sink
    // sees anything.
    if (sink) {
        if (Status s = sink->begin(*fields); !s.ok()) return s;
    }
    for (;;) {
        const int got = rows.fetch();
        if (got == 0) break;
        // Rows already handed to the sink stay with it; the error is reported with the driver's
        // text.
        if (got < 0) return DriverError(params_, what, rows.error());
        if (sink) {
            if (Status s = sink->row(rows); !s.ok()) return s;
        }
    }
    // Further results (the status of a CALL) carry no rows we use.
    while (mysql_stmt_more_results(h.stmt)) {
        // More than 0 is an error, -1 means no more results, and 0 means another result, which is
        // freed unread.
        const int next = mysql_stmt_next_result(h.stmt);
        if (next > 0) return failStatement(h.stmt, what);
        if (next < 0) break;
        mysql_stmt_free_result(h.stmt);
    }
    return Status::Ok();
}

// Collects every row of a small query as text per column. Null columns stay empty, integers become
// decimal text, and bytes, text and decimal text are kept as they are. Other storage classes
// (doubles, dates, bools) give an empty string.
Result<MySqlConnection::Rows> MySqlConnection::fetchAll(std::string_view sql,
                                                        std::span<const Value> params,
                                                        const std::string& what) {
    struct Collect final : RowSink {
        Rows rows;
        FieldDefs fields;
        Status begin(const FieldDefs& f) override {
            fields = f;
            return Status::Ok();
        }
        Status row(const ResultRow& r) override {
            auto& out = rows.emplace_back(fields.size());
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (r.isNull(k)) continue;
                switch (dataset::StorageClassOf(fields[k].type)) {
                    case StorageClass::kInt64:
                        // For example, a session flag read as integer 1 becomes "1"; callers
                        // compare such values to "0".
                        out[k] = std::to_string(r.getInt(k));
                        break;
                    case StorageClass::kDecimal:
                    case StorageClass::kText:
                    case StorageClass::kBytes:
                        out[k] = std::string(r.getBytes(k));
                        break;
                    default:
                        out[k] = std::string();
                        break;
                }
            }
            return Status::Ok();
        }
    } collect;
    if (Status s = runPrepared(sql, params, &collect, nullptr, what); !s.ok()) return s;
    return std::move(collect.rows);
}

// Reads the whole table through runPrepared with the table's declared column types, so each column
// is checked against its declared type, not against what the server reports.
Status MySqlConnection::exportTable(const TableRef& table, RowSink& sink) {
    auto fields = tableColumns(table);
    if (!fields.ok()) return fields.status();
    // Every column by name: SELECT * would leave out INVISIBLE ones.
    // One statement is one consistent read.
    std::string sql = "SELECT ";
    for (std::size_t k = 0; k < fields->size(); ++k) {
        if (k) sql += ", ";
        sql += quoteIdentifier((*fields)[k].name);
    }
    sql += " FROM " + quoteTable(table);
    // Passing &*fields makes bind check every column against the declared type, naming any column
    // that cannot be read as it.
    return runPrepared(sql, {}, &sink, &*fields, "cannot read table " + table.text());
}

}  // namespace corvane::db::mysql_detail
