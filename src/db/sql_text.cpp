#include "db/sql_text.h"

#include <cctype>

#include "util/text.h"

namespace corvane::db {

namespace {

// The six ASCII whitespace characters, whatever the locale.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes from 0x80 up count as word characters, so UTF-8 letters in unquoted names stay inside a
// word.
bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Walks SQL text one token of quoting at a time. next() moves past one
// character, or past a whole string, quoted name or comment; the caller sees
// only the characters outside them.
class Scanner {
public:
    // Keeps a view, so text must outlive the scanner.
    Scanner(std::string_view text, const SqlTextRules& rules) : text_(text), rules_(rules) {}

    bool done() const { return at_ >= text_.size(); }
    std::size_t position() const { return at_; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    // Moves past what starts at the current position. Returns true when that
    // was a plain character (the caller may look at it), false for a
    // string, a quoted name or a comment (or an error: see failed()).
    bool next(bool* comment = nullptr) {
        if (comment) *comment = false;
        const char c = text_[at_];
        // '\0' past the end, so a lone last '-', '/' or '$' is a plain character.
        const char d = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
        if (c == '-' && d == '-') return skipLine(comment);
        if (c == '#' && rules_.hashComments) return skipLine(comment);
        if (c == '/' && d == '*') return skipBlock(comment);
        if (c == '\'') {
            // An E'...' string takes backslash escapes even when the engine's strings otherwise do
            // not.
            const bool escapes = rules_.backslashEscapes || precededByE();
            return skipQuoted('\'', escapes, "a string");
        }
        if (c == '"') return skipQuoted('"', rules_.backslashEscapes, "a quoted name");
        if (c == '`' && rules_.backtickNames) {
            return skipQuoted('`', false, "a quoted name");
        }
        if (c == '[' && rules_.bracketNames) {
            return skipUntil("]", "a quoted name");
        }
        // A '$' right after a word character is part of that word, so "a$b$" is never a dollar
        // quote.
        if (c == '$' && rules_.dollarQuotes && !(at_ > 0 && IsWordChar(text_[at_ - 1]))) {
            if (const std::size_t tagEnd = dollarTagEnd(); tagEnd != std::string_view::npos) {
                // The tag keeps both dollars, e.g. "$fn$", and must appear again verbatim to close
                // the string.
                const std::string tag(text_.substr(at_, tagEnd - at_ + 1));
                at_ = tagEnd + 1;
                // at_ is already past the opening tag, so the search must not skip one more
                // character.
                return skipUntil(tag, "a dollar-quoted string", false);
            }
        }
        ++at_;
        return true;
    }

private:
    // The E must stand alone: in "E'x'" or " e'x'" it marks an escape string, in "SOME'x'" it ends
    // a word.
    bool precededByE() const {
        if (!rules_.escapeStrings || at_ == 0) return false;
        const char e = text_[at_ - 1];
        if (e != 'E' && e != 'e') return false;
        return at_ < 2 || !IsWordChar(text_[at_ - 2]);
    }

    // "$tag$" at the current position: the position of its closing "$".
    std::size_t dollarTagEnd() const {
        std::size_t i = at_ + 1;
        // A digit after '$' makes a positional parameter such as $1, never a tag.
        if (i < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i]))) {
            return std::string_view::npos;  // $1: a parameter
        }
        while (i < text_.size() && IsWordChar(text_[i])) ++i;
        if (i < text_.size() && text_[i] == '$') return i;
        return std::string_view::npos;
    }

    bool skipLine(bool* comment) {
        const std::size_t end = text_.find('\n', at_);
        // A comment on the last line without a newline runs to the end of the text.
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
        if (comment) *comment = true;
        return false;
    }

    bool skipBlock(bool* comment) {
        // PostgreSQL block comments nest; the others end at the first "*/".
        int depth = 0;
        std::size_t i = at_;
        while (i + 1 < text_.size()) {
            if (text_[i] == '/' && text_[i + 1] == '*') {
                ++depth;
                i += 2;
                if (!rules_.nestedComments && depth > 1) depth = 1;
                continue;
            }
            if (text_[i] == '*' && text_[i + 1] == '/') {
                i += 2;
                if (--depth == 0) {
                    at_ = i;
                    if (comment) *comment = true;
                    return false;
                }
                continue;
            }
            ++i;
        }
        return fail("a comment");
    }

    bool skipQuoted(char quote, bool backslashEscapes, const char* what) {
        std::size_t i = at_ + 1;
        while (i < text_.size()) {
            const char c = text_[i];
            if (backslashEscapes && c == '\\') {
                // The escaped character is skipped with the backslash, so \' does not close the
                // string.
                i += 2;
                continue;
            }
            if (c == quote) {
                if (i + 1 < text_.size() && text_[i + 1] == quote) {
                    i += 2;  // doubled: part of the text
                    continue;
                }
                at_ = i + 1;
                return false;
            }
            ++i;
        }
        return fail(what);
    }

    // No doubling or escapes here: the first occurrence of end closes it, as "]" does for a
    // bracketed name.
    bool skipUntil(std::string_view end, const char* what, bool skipOpening = true) {
        const std::size_t from = skipOpening ? at_ + 1 : at_;
        const std::size_t found = text_.find(end, from);
        if (found == std::string_view::npos) return fail(what);
        at_ = found + end.size();
        return false;
    }

    bool fail(const char* what) {
        error_ = std::string("it ends inside ") + what;
        // Jumping to the end makes done() true, so every loop over the scanner stops.
        at_ = text_.size();
        return false;
    }

    std::string_view text_;
    SqlTextRules rules_;
    std::size_t at_ = 0;
    std::string error_;
};

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The next word of s from `at` on, upper-cased, skipping blanks.
std::string NextWord(std::string_view s, std::size_t& at) {
    while (at < s.size() && IsBlank(s[at])) ++at;
    const std::size_t start = at;
    while (at < s.size() && IsWordChar(s[at])) ++at;
    return util::AsciiUpper(s.substr(start, at - start));
}

}  // namespace

// Two passes: the first finds the first token and the top-level ";" and refuses anything after it;
// the second, over only the statement, finds where its last token ends.
Result<std::string> SingleStatement(std::string_view text, const SqlTextRules& rules,
                                    std::string_view source) {
    auto refuse = [&](const std::string& why) -> Result<std::string> {
        return Status::InvalidArgument(std::string(source) + " is not one SQL statement: " + why);
    };
    Scanner scan(text, rules);
    std::size_t first = std::string_view::npos;  // first character of the statement
    std::size_t end = text.size();               // one past its last character
    bool ended = false;
    while (!scan.done()) {
        const std::size_t at = scan.position();
        bool comment = false;
        const bool plain = scan.next(&comment);
        if (scan.failed()) return refuse(scan.error());
        if (comment) continue;
        // Blanks outside strings never start the statement.
        if (plain && IsBlank(text[at])) continue;
        // Anything but blanks and comments after the ";", a second ";" included, means more than
        // one statement.
        if (ended) {
            return refuse("text follows the \";\" that ends its first statement, at byte " +
                          std::to_string(at));
        }
        if (plain && text[at] == ';') {
            // A ";" before any token, as in ";" or "; SELECT 1".
            if (first == std::string_view::npos) return refuse("it holds an empty statement");
            end = at;
            ended = true;
            continue;
        }
        // Strings and quoted names count here too, so a statement may begin with one.
        if (first == std::string_view::npos) first = at;
    }
    if (first == std::string_view::npos) return refuse("it holds no statement");
    // Comments between the statement's last token and its end stay out.
    std::string_view body = text.substr(first, end - first);
    // The first pass succeeded, so this scan of the same text cannot end inside a string or
    // comment.
    Scanner tail(body, rules);
    std::size_t last = 0;
    while (!tail.done()) {
        const std::size_t at = tail.position();
        bool comment = false;
        const bool plain = tail.next(&comment);
        if (comment || (plain && IsBlank(body[at]))) continue;
        // Position just past the token. For "SELECT 1 -- x\n" last becomes 8, giving "SELECT 1".
        last = tail.position();
    }
    return std::string(body.substr(0, last));
}

// Only characters outside strings, quoted names and comments are looked at, and depth keeps the
// commas inside "DECIMAL(10,2)" from splitting a column.
Result<CreateTableParts> SplitCreateTable(std::string_view statement, const SqlTextRules& rules) {
    Scanner scan(statement, rules);
    int depth = 0;
    std::size_t open = std::string_view::npos;
    std::size_t partStart = 0;
    CreateTableParts out;
    while (!scan.done()) {
        const std::size_t at = scan.position();
        if (!scan.next()) {
            if (scan.failed())
                return Status::InvalidArgument("the CREATE TABLE text: " + scan.error());
            continue;
        }
        const char c = statement[at];
        if (c == '(') {
            // Only the first top-level "(" opens the column list; later groups such as those in
            // the tail are never split.
            if (depth == 0 && open == std::string_view::npos) {
                open = at;
                partStart = at + 1;
            }
            ++depth;
        } else if (c == ')') {
            if (--depth == 0 && open != std::string_view::npos) {
                const std::string_view part =
                    TrimBlanks(statement.substr(partStart, at - partStart));
                // Only the last part is dropped when empty, so "t ()" gives no parts.
                if (!part.empty()) out.parts.emplace_back(part);
                out.head = std::string(statement.substr(0, open + 1));
                // For "CREATE TABLE t (a INT, b DECIMAL(10,2)) WITHOUT ROWID": head "CREATE TABLE
                // t (", parts "a INT" and "b DECIMAL(10,2)", tail ") WITHOUT ROWID".
                out.tail = std::string(statement.substr(at));
                return out;
            }
        } else if (c == ',' && depth == 1) {
            out.parts.emplace_back(TrimBlanks(statement.substr(partStart, at - partStart)));
            partStart = at + 1;
        }
    }
    return Status::InvalidArgument("the CREATE TABLE text has no column list");
}

namespace {

// The first word of a table element after its "CONSTRAINT name", if any,
// and the word after it.
std::pair<std::string, std::string> ElementWords(std::string_view part, const SqlTextRules& rules) {
    // Words come back upper-cased; a part starting with a quoted name gives an empty first word.
    std::size_t at = 0;
    std::string word = NextWord(part, at);
    if (word == "CONSTRAINT") {
        // Past the constraint's name, which may be quoted.
        while (at < part.size() && IsBlank(part[at])) ++at;
        Scanner scan(part.substr(at), rules);
        // A plain first character means an unquoted name, read to its last word character;
        // otherwise the scanner has just skipped the whole quoted name.
        const bool plain = scan.next();
        if (plain) {
            while (at < part.size() && IsWordChar(part[at])) ++at;
        } else {
            // For "CONSTRAINT \"fk a\" FOREIGN KEY (x)" this lands after the closing quote, so the
            // words become FOREIGN and KEY.
            at += scan.position();
        }
        word = NextWord(part, at);
    }
    return {word, NextWord(part, at)};
}

}  // namespace

bool IsForeignKeyElement(std::string_view part, const SqlTextRules& rules) {
    const auto [first, second] = ElementWords(part, rules);
    return first == "FOREIGN" && second == "KEY";
}

bool IsKeyElement(std::string_view part, const SqlTextRules& rules) {
    const auto [first, second] = ElementWords(part, rules);
    if (first == "PRIMARY") return second == "KEY";
    // UNIQUE with any word after it, "UNIQUE (a)" or "UNIQUE KEY".
    if (first == "UNIQUE") return true;
    // "exclude" is also a name a column may have, unquoted.
    if (first != "EXCLUDE") return false;
    if (second == "USING") return true;
    // The position just past the word EXCLUDE: only a "(" after it makes a constraint, so "EXCLUDE
    // (r WITH &&)" counts and "exclude INT" does not.
    std::size_t at = util::AsciiUpper(part).find("EXCLUDE") + 7;
    while (at < part.size() && IsBlank(part[at])) ++at;
    return at < part.size() && part[at] == '(';
}

}  // namespace corvane::db
