// Reading: query results in the text format, one row at a time
// (streamResult), and whole tables through COPY ... TO STDOUT in the binary
// format (exportTable). The row loops and the decoding of each value live
// here together.

#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/decoded_row.h"
#include "db/postgresql/postgresql_binary_forms.h"
#include "db/postgresql/postgresql_connection.h"
#include "db/postgresql/postgresql_text_forms.h"

namespace corvane::db::pg_detail {

namespace {

// Returned when a value's length does not match its kind's fixed width, or when a kind's own check
// fails and the switch breaks out.
constexpr const char* kUnexpectedBinaryForm = "has a value of an unexpected binary form";

// Decodes one binary COPY value into row slot i. An empty return is success.
std::string DecodeBinary(Kind kind, const char* p, std::int32_t len, DecodedRow& row,
                         std::size_t i) {
    auto& slot = row.num_[i];
    // A width of 0 means the length is not checked here; an int8, for example, must arrive with
    // len 8, and any other length is refused before any byte is read.
    if (const std::int32_t width = BinaryWidth(kind); width != 0 && len != width) {
        return kUnexpectedBinaryForm;
    }
    switch (kind) {
        case Kind::kBool:
            slot.i = p[0] != 0;
            return {};
        case Kind::kInt2:
            slot.i = static_cast<std::int16_t>(Get16(p));
            return {};
        case Kind::kInt4:
            slot.i = static_cast<std::int32_t>(Get32(p));
            return {};
        case Kind::kOid:
            slot.i = Get32(p);
            return {};
        case Kind::kInt8:
            slot.i = static_cast<std::int64_t>(Get64(p));
            return {};
        case Kind::kFloat4:
            slot.d = std::bit_cast<float>(Get32(p));
            return {};
        case Kind::kFloat8:
            slot.d = std::bit_cast<double>(Get64(p));
            return {};
        case Kind::kNumeric:
            // Numeric and uuid values are rebuilt as text in scratch_[i], and bytes_[i] views it,
            // so the view holds only until the same column of the next row is decoded.
            if (!NumericToText(p, len, row.scratch_[i])) break;
            row.bytes_[i] = row.scratch_[i];
            return {};
        case Kind::kDate: {
            const auto d = static_cast<std::int32_t>(Get32(p));
            // The shift turns the server's day 0 (2000-01-01) into 10957, and its day -10957 into
            // 0 (1970-01-01); the two infinities keep their extreme values.
            slot.i = d == kDateInfinity || d == kDateMinusInfinity ? d : d + kEpochDays;
            return {};
        }
        case Kind::kTime:
            slot.i = static_cast<std::int64_t>(Get64(p));
            return {};
        case Kind::kTimestamp: {
            const auto t = static_cast<std::int64_t>(Get64(p));
            if (t == kStampInfinity || t == kStampMinusInfinity) {
                slot.i = t;
                return {};
            }
            // The server's last thirty years (after 294246) do not fit.
            if (__builtin_add_overflow(t, kEpochMicros, &slot.i) || slot.i == kStampInfinity) {
                return "holds a timestamp after the year 294246, which a date-time field cannot "
                       "store";
            }
            return {};
        }
        case Kind::kJsonb:
            // The jsonb binary form starts with a version byte that must be 1; the rest is the
            // JSON text, viewed without that byte.
            if (len < 1 || p[0] != 1) break;
            row.bytes_[i] = std::string_view(p + 1, static_cast<std::size_t>(len - 1));
            return {};
        case Kind::kUuid:
            UuidToText(p, row.scratch_[i]);
            row.bytes_[i] = row.scratch_[i];
            return {};
        case Kind::kText:
        case Kind::kBytea:
        case Kind::kOther:
            // These views point straight into the message buffer, so the sink must use them before
            // that buffer is freed; both loops call sink.row first.
            row.bytes_[i] = std::string_view(p, static_cast<std::size_t>(len));
            return {};
    }
    // Reached through a break: numeric bytes that NumericToText refuses, or a jsonb value with
    // another version byte.
    return kUnexpectedBinaryForm;
}

// Decodes one text-format value (query results) into row slot i.
std::string DecodeText(Kind kind, const char* p, int len, DecodedRow& row, std::size_t i) {
    const std::string_view s(p, static_cast<std::size_t>(len));
    auto& slot = row.num_[i];
    switch (kind) {
        case Kind::kBool:
            // Any text other than "t" reads as false.
            slot.i = s == "t";
            return {};
        case Kind::kInt2:
        case Kind::kInt4:
        case Kind::kInt8:
        case Kind::kOid: {
            // All integer kinds share one parse into the 64-bit slot, and the whole text must be
            // consumed, so "12abc" or an empty value is refused.
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), slot.i);
            if (ec != std::errc() || end != s.data() + s.size()) break;
            return {};
        }
        case Kind::kFloat4: {
            // Read as float: its shortest text read as a double is another number.
            float f;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
            if (ec != std::errc() || end != s.data() + s.size()) break;
            slot.d = f;
            return {};
        }
        case Kind::kFloat8: {
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), slot.d);
            if (ec != std::errc() || end != s.data() + s.size()) break;
            return {};
        }
        case Kind::kNumeric:
            // The server's text passes through unchanged only when it is already a canonical
            // decimal; otherwise the error quotes the value.
            if (!dataset::IsCanonicalDecimal(s)) {
                return "holds " + std::string(s) + ", which an exact decimal field cannot store";
            }
            row.bytes_[i] = s;
            return {};
        case Kind::kDate:
            if (!ParseDateText(s, &slot.i)) break;
            return {};
        case Kind::kTime:
            if (!ParseTimeText(s, &slot.i)) break;
            return {};
        case Kind::kTimestamp:
            if (!ParseTimestampText(s, &slot.i)) break;
            return {};
        case Kind::kBytea: {
            // Only the hex form is read: "\x" and then two digits per byte, so the length is even;
            // "\x4142" gives two bytes, 'A' and 'B'.
            if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) break;
            std::string& out = row.scratch_[i];
            out.resize((s.size() - 2) / 2);
            for (std::size_t k = 0; k < out.size(); ++k) {
                const int hi = HexValue(s[2 + 2 * k]), lo = HexValue(s[3 + 2 * k]);
                if (hi < 0 || lo < 0) return "has a malformed bytea value";
                out[k] = static_cast<char>(hi << 4 | lo);
            }
            row.bytes_[i] = out;
            return {};
        }
        case Kind::kText:
        case Kind::kJsonb:
        case Kind::kUuid:
        case Kind::kOther:
            // Taken verbatim; these kinds need no change in this format.
            row.bytes_[i] = s;
            return {};
    }
    // Every break lands here, and the message quotes at most the first 40 characters of the value.
    return "has a value that cannot be read: " + std::string(s.substr(0, 40));
}

}  // namespace

Status PgConnection::streamResult(RowSink& sink, bool inTxn) {
    // libpq accepts single-row mode only after the query is sent and before any result is read, so
    // the caller must have sent it and read nothing.
    if (!PQsetSingleRowMode(conn_)) {
        abandon(inTxn);
        return DriverError(params_, "query failed", "cannot stream the result");
    }
    DecodedRow row;
    std::vector<Kind> kinds;
    bool begun = false;  // the sink has the fields
    bool done = false;   // the rows have ended
    // Builds the field list from the first result that has a row, or from an empty PGRES_TUPLES_OK
    // when the statement returned none, and sizes row to match.
    auto start = [&](const PGresult* r) -> Status {
        FieldDefs fields;
        const int n = PQnfields(r);
        kinds.clear();
        for (int i = 0; i < n; ++i) {
            const Oid type = PQftype(r, i);
            kinds.push_back(KindOf(type, 0));
            fields.push_back(
                FieldFor(PQfname(r, i), type, PQfmod(r, i), kinds.back(), false, false));
        }
        row.resize(static_cast<std::size_t>(n));
        begun = true;
        return sink.begin(fields);
    };
    // Statements before and after the one with rows (SET ...; SELECT ...)
    // are fine; a second set of rows is not.
    const char* const kSecondResult = "the statement returns more than one set of rows";
    // Reads results until libpq returns null; leaving early would leave results pending on the
    // connection, so every failing path calls abandon first.
    for (;;) {
        ResultPtr r(PQgetResult(conn_));
        if (!r) break;
        const ExecStatusType st = PQresultStatus(r.get());
        Status s;
        bool ours = true;  // the failure is ours, not the server's: the statement still runs
        // In single-row mode each row is its own result, and the set ends with a PGRES_TUPLES_OK
        // of no rows, which sets done; "SELECT 1; SELECT 2" gives SINGLE_TUPLE, TUPLES_OK, then a
        // SINGLE_TUPLE that is refused.
        if (st == PGRES_SINGLE_TUPLE) {
            if (done) s = DriverError(params_, "query failed", kSecondResult);
            if (s.ok() && !begun) s = start(r.get());
            // Each column is decoded into the one DecodedRow reused for every row; its views point
            // into r, which is freed only after sink.row.
            for (std::size_t i = 0; s.ok() && i < kinds.size(); ++i) {
                const int col = static_cast<int>(i);
                row.null_[i] = PQgetisnull(r.get(), 0, col);
                if (row.null_[i]) continue;
                std::string problem = DecodeText(kinds[i], PQgetvalue(r.get(), 0, col),
                                                 PQgetlength(r.get(), 0, col), row, i);
                if (!problem.empty()) {
                    s = DriverError(params_, "query failed",
                                    "column " + std::string(PQfname(r.get(), col)) + " " + problem);
                }
            }
            if (s.ok()) s = sink.row(row);
        } else if (st == PGRES_TUPLES_OK) {
            if (done) s = DriverError(params_, "query failed", kSecondResult);
            if (s.ok() && !begun) s = start(r.get());
            done = true;
        } else if (st == PGRES_COMMAND_OK) {
            continue;
        } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT) {
            s = DriverError(params_, "query failed", "COPY with the client is not supported here");
        } else {
            s = resultError("query failed", r.get());
            ours = false;
        }
        if (!s.ok()) {
            r.reset();
            // abandon gets true whenever the server itself reported the error, whatever inTxn is.
            abandon(inTxn || !ours);
            return s;
        }
    }
    // A dropped connection also makes PQgetResult return null, so the end of the loop alone does
    // not mean success.
    if (PQstatus(conn_) == CONNECTION_BAD) return connectionError("query failed");
    // A statement without rows still tells the sink: no fields, no rows.
    if (!begun) return sink.begin({});
    return Status::Ok();
}

Status PgConnection::exportTable(const TableRef& table, RowSink& sink) {
    const std::string what = "cannot read table " + table.text();
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    if (desc->columns.empty()) {
        return DriverError(params_, what, "the table has no columns to read");
    }
    const bool inTxn = inTransaction();

    // A plain COPY of the table where every column has a binary form we
    // read; otherwise a COPY of a query that turns the rest into text.
    // Either is one statement: one snapshot.
    bool plain = desc->relkind == 'r';
    std::string list;
    for (const ColumnDesc& c : desc->columns) {
        if (!list.empty()) list += ", ";
        if (c.kind == Kind::kOther) {
            // The type's own text form, as a query shows it (a cast to text
            // may differ: inet's adds the mask).
            list += "pg_catalog.textin(" + c.output + "(" + quoteIdentifier(c.field.name) + "))";
            // The query form is needed because such a column is converted on the server.
            plain = false;
        } else {
            list += quoteIdentifier(c.field.name);
        }
    }
    // A relation whose relkind is not 'r' always takes the query form, and a plain table with a
    // converted column uses SELECT ONLY so that rows of child tables stay out, as they do in a
    // plain COPY of the table.
    const std::string sql =
        plain ? "COPY " + quoteTable(table) + " (" + list + ") TO STDOUT (FORMAT binary)"
              : "COPY (SELECT " + list + " FROM " + (desc->relkind == 'r' ? "ONLY " : "") +
                    quoteTable(table) + ") TO STDOUT (FORMAT binary)";
    ResultPtr r(PQexec(conn_, sql.c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_OUT) {
        Status s = resultError(what, r.get());
        r.reset();
        abandon(true);
        return s;
    }
    r.reset();

    FieldDefs fields;
    std::vector<Kind> kinds;
    for (const ColumnDesc& c : desc->columns) {
        fields.push_back(c.field);
        // A converted column arrives as text, so it is decoded as text.
        kinds.push_back(c.kind == Kind::kOther ? Kind::kText : c.kind);
    }
    // The sink gets the fields before any row, even when the table is empty.
    if (Status s = sink.begin(fields); !s.ok()) {
        abandon(inTxn);
        return s;
    }

    DecodedRow row;
    row.resize(kinds.size());
    bool header = false;
    bool trailer = false;
    for (;;) {
        char* raw = nullptr;
        // A blocking read of one message: -1 means the COPY has ended, any other negative value an
        // error, and a positive count the message length.
        const int n = PQgetCopyData(conn_, &raw, 0);
        if (n == -1) break;
        if (n < 0) return connectionError(what);
        std::unique_ptr<char, CopyBufferDeleter> owned(raw);
        const char* p = raw;
        const char* end = raw + n;
        Status s;
        // The first message starts with the header: the 11-byte signature, a 4-byte flags word and
        // a 4-byte extension length, 19 bytes in all, followed by that many extension bytes, which
        // are skipped once they are checked to fit.
        if (!header) {
            // Signature, flags, header extension.
            if (n < 19 || std::memcmp(p, kCopySignature, sizeof kCopySignature) != 0) {
                s = DriverError(params_, what, "the server sent an unknown COPY format");
            } else {
                const std::uint32_t ext = Get32(p + 15);
                p += 19;
                if (ext > static_cast<std::uint32_t>(end - p)) {
                    s = DriverError(params_, what, "the server sent an unknown COPY format");
                }
                p += ext;
                header = true;
            }
        }
        // The server sends one row per message.
        if (s.ok() && p < end) {
            // Each row starts with a 16-bit field count; -1 marks the trailer that ends the data.
            if (end - p < 2) {
                s = DriverError(params_, what, "the server sent a truncated row");
            } else if (static_cast<std::int16_t>(Get16(p)) == -1) {
                trailer = true;
            } else if (Get16(p) != kinds.size()) {
                s = DriverError(params_, what, "the server sent a row of another width");
            } else {
                p += 2;
                for (std::size_t i = 0; s.ok() && i < kinds.size(); ++i) {
                    if (end - p < 4) {
                        s = DriverError(params_, what, "the server sent a truncated row");
                        break;
                    }
                    // Each field is a 32-bit length, -1 for null, followed by that many bytes; a
                    // length past the end of the message means a truncated row.
                    const auto len = static_cast<std::int32_t>(Get32(p));
                    p += 4;
                    row.null_[i] = len < 0;
                    if (len < 0) continue;
                    if (len > end - p) {
                        s = DriverError(params_, what, "the server sent a truncated row");
                        break;
                    }
                    std::string problem = DecodeBinary(kinds[i], p, len, row, i);
                    if (!problem.empty()) {
                        s = DriverError(params_, what, "column " + fields[i].name + " " + problem);
                    }
                    p += len;
                }
                // The row goes to the sink while owned still holds raw, because DecodeBinary's
                // views point into it.
                if (s.ok()) s = sink.row(row);
            }
        }
        if (!s.ok()) {
            owned.reset();
            abandon(inTxn);
            return s;
        }
    }
    Status status;
    // After the data, the remaining results are drained, and the first that is not
    // PGRES_COMMAND_OK becomes the error.
    while (PGresult* raw = PQgetResult(conn_)) {
        ResultPtr res(raw);
        if (PQresultStatus(raw) != PGRES_COMMAND_OK && status.ok()) {
            status = resultError(what, raw);
        }
    }
    // Without the trailer, the stream stopped before its end even though no error result came.
    if (status.ok() && !trailer) {
        status = DriverError(params_, what, "the server's data ended early");
    }
    return status;
}

}  // namespace corvane::db::pg_detail
