/*
 * Holds the shared parts of the driver layer. It writes and parses schema-qualified table names,
 * reads one result value by storage class, and wraps a statement in a savepoint inside a
 * transaction. It masks the password in messages, builds driver error statuses, and chooses which
 * client library opens a connection. TableRef::text and Parse are inverse through the quoting
 * helpers ReadPart and QuotePart. DriverError runs every message through ScrubSecret, so no
 * password reaches a Status.
 */
#include "db/connection.h"

#include <algorithm>
#include <cctype>

#include "db/mysql/mysql_driver.h"
#include "db/odbc/odbc_driver.h"
#include "db/postgresql/postgresql_driver.h"
#include "db/sqlite/sqlite_driver.h"
#include "util/text.h"

namespace corvane::db {

namespace {

// An empty part is quoted too, so that {"" , "t"} and {"", ""} still text and parse back to two
// parts.
bool NeedsQuotes(std::string_view part) {
    return part.empty() || part.find_first_of(".\"") != std::string_view::npos;
}

// Doubles each '"': a"b becomes "a""b".
std::string QuotePart(std::string_view part) {
    std::string out = "\"";
    for (char c : part) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Reads one part at pos: a quoted part with doubled quotes, or plain text
// up to the next ".".
std::string ReadPart(std::string_view text, std::size_t& pos) {
    // An unterminated quoted part reads to the end of text. A plain part leaves pos on the "." or
    // at the end.
    std::string out;
    if (pos < text.size() && text[pos] == '"') {
        ++pos;
        while (pos < text.size()) {
            if (text[pos] == '"') {
                if (pos + 1 < text.size() && text[pos + 1] == '"') {
                    out += '"';
                    pos += 2;
                    continue;
                }
                ++pos;
                break;
            }
            out += text[pos++];
        }
        return out;
    }
    const std::size_t dot = text.find('.', pos);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    out.assign(text.substr(pos, end - pos));
    pos = end;
    return out;
}

}  // namespace

dataset::Value ResultValue(const ResultRow& r, std::size_t i, dataset::StorageClass storage) {
    using dataset::StorageClass;
    // NULL is checked before any getter, so the getters are only called on non-NULL values.
    if (r.isNull(i)) return dataset::Value();
    switch (storage) {
        case StorageClass::kInt64:
            return dataset::Value(r.getInt(i));
        case StorageClass::kDouble:
            return dataset::Value(r.getDouble(i));
        case StorageClass::kBool:
            return dataset::Value(r.getBool(i));
        case StorageClass::kDate:
            return dataset::Value(r.getDate(i));
        case StorageClass::kTime:
            return dataset::Value(r.getTime(i));
        case StorageClass::kDateTime:
            return dataset::Value(r.getDateTime(i));
        case StorageClass::kDecimal:
            // Decimals are kept as the driver's canonical text, without conversion to double.
            return dataset::Value(dataset::Decimal{std::string(r.getBytes(i))});
        case StorageClass::kText:
        case StorageClass::kBytes:
            break;
        case StorageClass::kVariant:
            switch (r.getVariantClass(i)) {
                case dataset::VariantClass::kInteger:
                    return dataset::Value(r.getInt(i));
                case dataset::VariantClass::kReal:
                    return dataset::Value(r.getDouble(i));
                case dataset::VariantClass::kText:
                    break;
                case dataset::VariantClass::kBytes:
                    return dataset::Value(dataset::Bytes{std::string(r.getBytes(i))});
            }
            break;
    }
    // Text, bytes stored as text, and variant text all end here as a copied string.
    return dataset::Value(std::string(r.getBytes(i)));
}

std::string TableRef::text() const {
    std::string n = NeedsQuotes(name) ? QuotePart(name) : name;
    if (schema.empty()) return n;
    // With schema "my.s" and name "t", this gives "\"my.s\".t".
    return (NeedsQuotes(schema) ? QuotePart(schema) : schema) + "." + n;
}

// "a.b" gives {a, b}, "a" gives {"", a} and "\"x.y\".z" gives {x.y, z}. For "a.b.c", pos stops at
// the second dot, so the whole text becomes the name. Empty text gives two empty parts.
TableRef TableRef::Parse(std::string_view text) {
    std::size_t pos = 0;
    std::string first = ReadPart(text, pos);
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::string second = ReadPart(text, pos);
        if (pos == text.size()) return TableRef{std::move(first), std::move(second)};
    } else if (pos == text.size()) {
        return TableRef{{}, std::move(first)};
    }
    // Not of our form (stray quotes, several dots): the whole text is the name.
    return TableRef{{}, std::string(text)};
}

std::string QuoteIdentifier(std::string_view name, char open, char close) {
    std::string out;
    out.reserve(name.size() + 2);
    out += open;
    for (char c : name) {
        out += c;
        // Only the closing character is doubled: with '[' and ']', "a]b" becomes "[a]]b]".
        if (c == close) out += close;
    }
    out += close;
    return out;
}

Status Connection::executeAlone(std::string_view sql) {
    if (!inTransaction()) return execute(sql);
    // A failure to set the savepoint returns before the statement runs.
    if (Status s = execute("SAVEPOINT corvane_alone"); !s.ok()) return s;
    Status s = execute(sql);
    if (!s.ok()) {
        // Without the way back the transaction is lost: that is the error then.
        if (Status undo = execute("ROLLBACK TO SAVEPOINT corvane_alone"); !undo.ok()) return undo;
    }
    // The release runs after a rollback too, since rolling back to a savepoint keeps it. Its
    // failure is reported only when the statement itself succeeded, so the statement's own error
    // is never replaced.
    if (Status release = execute("RELEASE SAVEPOINT corvane_alone"); !release.ok() && s.ok()) {
        return release;
    }
    return s;
}

std::string Connection::quoteIdentifier(std::string_view name) const {
    return QuoteIdentifier(name, quoteOpen_, quoteClose_);
}

std::string Connection::quoteTable(const TableRef& table) const {
    // Each part is quoted on its own and always quoted, unlike TableRef::text, which quotes only
    // where needed.
    if (table.schema.empty()) return quoteIdentifier(table.name);
    return quoteIdentifier(table.schema) + "." + quoteIdentifier(table.name);
}

namespace {

bool IsWordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_';
}

// Whether the text before `at` ends in a key that a password follows
// directly: "-P" (bcp, sqlcmd) or "PWD=" / "password=" in any case.
bool AfterPasswordKey(std::string_view text, std::size_t at) {
    const std::string_view before = text.substr(0, at);
    // "-P" matches only in this case, while the two keys ignore case.
    if (before.ends_with("-P")) return true;
    for (std::string_view key : {"pwd=", "password="}) {
        if (before.size() >= key.size() &&
            util::EqualsIgnoringAsciiCase(before.substr(before.size() - key.size()), key)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string ScrubSecret(std::string message, std::string_view password) {
    if (password.empty()) return message;
    constexpr std::string_view kMask = "********";
    // Only a password of word characters alone can be a piece of a word; it
    // goes where it is not joined to other word characters (or follows a
    // password key), so "p" stays in "unexpectedly". Any other password goes
    // wherever it occurs.
    const bool wordOnly = std::all_of(password.begin(), password.end(), IsWordByte);
    // A match joined to word characters is skipped by searching again from at+1. After a
    // replacement the search restarts past the mask, so a password like "*" that occurs inside
    // "********" is not masked again without end.
    for (std::size_t at = message.find(password); at != std::string::npos;) {
        const std::size_t end = at + password.size();
        const bool startOk =
            !wordOnly || at == 0 || !IsWordByte(message[at - 1]) || AfterPasswordKey(message, at);
        const bool endOk = !wordOnly || end == message.size() || !IsWordByte(message[end]);
        if (startOk && endOk) {
            message.replace(at, password.size(), kMask);
            at = message.find(password, at + kMask.size());
        } else {
            at = message.find(password, at + 1);
        }
    }
    return message;
}

Status DriverError(const ConnectParams& params, std::string_view what, std::string engineMessage) {
    // Trailing whitespace and newlines of the engine message are removed before joining.
    while (!engineMessage.empty() &&
           std::isspace(static_cast<unsigned char>(engineMessage.back()))) {
        engineMessage.pop_back();
    }
    std::string text = params.alias + ": " + std::string(what);
    if (!engineMessage.empty()) text += ": " + engineMessage;
    // The alias and what are scrubbed too, not only the engine text.
    return Status::Failed(ScrubSecret(std::move(text), params.password));
}

// The first matching line wins, and the value keeps every "=" after the first one.
std::string Param(const ConnectParams& params, std::string_view name) {
    for (const std::string& line : params.params) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && util::EqualsIgnoringAsciiCase(line.substr(0, eq), name)) {
            return line.substr(eq + 1);
        }
    }
    return {};
}

Result<std::unique_ptr<Connection>> OpenConnection(const ConnectParams& params) {
    // Only the comparisons use the upper-cased copy; the Unsupported message keeps the alias's own
    // spelling.
    std::string driver = params.driver;
    std::transform(driver.begin(), driver.end(), driver.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A data source goes through ODBC whatever its driver; MSSQL has no
    // client library of its own here and goes through FreeTDS's ODBC driver.
    if (params.odbcDataSource || driver == "MSSQL") return OpenOdbcConnection(params);
    if (driver == "SQLITE") return OpenSqliteConnection(params);
    if (driver == "POSTGRESQL") return OpenPostgresConnection(params);
    if (driver == "MYSQL") return OpenMySqlConnection(params);
    // An unknown alias has an empty driver (AliasSession::driverName gives ""), so it is reported
    // as a missing alias rather than an unsupported driver.
    if (params.driver.empty()) {
        return Status::NotFound(params.alias + ": no such database alias");
    }
    return Status::Unsupported(params.alias + ": the driver \"" + params.driver +
                               "\" is not supported");
}

}  // namespace corvane::db
