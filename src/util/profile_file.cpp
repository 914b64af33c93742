/*
 * Reads INI-style text into a list of Line records, each keeping its own text, so that serialize
 * writes untouched lines back as they were (only a trailing "\r" is lost). Lookups scan the lines
 * and match section and key names ignoring ASCII case; the first matching section and, within it,
 * the first matching key are the ones used. Edits rewrite or insert only the lines they concern.
 * The TrailingComments choice made at parse time is kept in comments_, so setValue can quote a
 * value that reading would otherwise cut at " ;".
 */
#include "util/profile_file.h"

#include <algorithm>
#include <utility>

#include "util/atomic_file.h"

namespace corvane::util {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t npos = std::string::npos;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool IsQuote(char c) {
    return c == '"' || c == '\'';
}

bool EnclosedInQuotes(std::string_view s) {
    // Needs two characters so a lone quote is not both opener and closer; mismatched quotes such
    // as "a' are left alone.
    return s.size() >= 2 && IsQuote(s.front()) && s.front() == s.back();
}

std::string_view Unquote(std::string_view s) {
    return EnclosedInQuotes(s) ? s.substr(1, s.size() - 2) : s;
}

// Keys whose values hold any text, " ;" included: a password.
bool HoldsAnyText(std::string_view key) {
    // ParseLine and setValue both check this, so " ;x" stays part of such a value even when
    // trailing comments are dropped.
    return EqualsIgnoringAsciiCase(key, "PASSWORD") || EqualsIgnoringAsciiCase(key, "PWD");
}

// Where a trailing comment (";" or "#" after a blank) starts in s, or npos.
std::size_t CommentStart(std::string_view s) {
    // Starts at 1 because a ";" or "#" needs a blank before it; "a ;b" gives 2, while "a;b" gives
    // npos.
    for (std::size_t i = 1; i < s.size(); ++i) {
        if ((s[i] == ';' || s[i] == '#') && IsBlank(s[i - 1])) return i;
    }
    return npos;
}

// A value as written after "=", trimmed and without its trailing comment: a
// quoted value up to its last closing quote when only blanks or a comment
// follow it, else the text before the comment.
std::string_view WithoutComment(std::string_view written) {
    const std::string_view s = TrimBlanks(written);
    if (!s.empty() && IsQuote(s.front())) {
        // The last occurrence of the opening quote character. For "a ; b" ; note, close is 6 and
        // the rest is "; note", so "a ; b" is kept whole, and Unquote later gives a ; b. close is
        // 0 when only the opener exists, and the comment rule applies instead.
        const std::size_t close = s.rfind(s.front());
        if (close > 0) {
            const std::string_view rest = TrimBlanks(s.substr(close + 1));
            if (rest.empty() || rest.front() == ';' || rest.front() == '#') {
                return s.substr(0, close + 1);
            }
        }
    }
    // Scans the untrimmed text, so in "= ;x" the blank after "=" makes ";x" a comment and the
    // value empty.
    return TrimBlanks(written.substr(0, CommentStart(written)));
}

// Line breaks would split one entry into several lines, so they become blanks.
std::string OneLine(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

}  // namespace

// A line that is neither section nor entry (blank, starting with ";", a "[" without "]", no "=",
// or an empty key) keeps only its text and the default kind. A line starting with "#" is still
// read as an entry if it has "=". Text after "]" is ignored.
ProfileFile::Line ProfileFile::ParseLine(std::string text, TrailingComments comments) {
    Line line;
    const std::string_view s = TrimBlanks(text);
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find(']', 1);
        if (close != npos) {
            line.kind = Kind::kSection;
            line.name = TrimBlanks(s.substr(1, close - 1));
        }
    } else if (!s.empty() && s.front() != ';') {
        const auto eq = s.find('=');
        if (eq != npos) {
            const std::string_view key = TrimBlanks(s.substr(0, eq));
            if (!key.empty()) {
                line.kind = Kind::kEntry;
                line.name = key;
                std::string_view value = TrimBlanks(s.substr(eq + 1));
                // Recomputed from the untrimmed text because WithoutComment needs the blank before
                // ";".
                if (comments == TrailingComments::kDropped && !HoldsAnyText(key)) {
                    value = WithoutComment(s.substr(eq + 1));
                }
                // Only one pair of matching outer quotes is removed.
                line.value = Unquote(value);
            }
        }
    }
    line.text = std::move(text);
    return line;
}

ProfileFile ProfileFile::Parse(std::string_view bytes, TrailingComments comments) {
    ProfileFile file;
    file.comments_ = comments;
    // The mark is stripped once and remembered so serialize writes it back.
    if (bytes.starts_with(kByteOrderMark)) {
        file.byteOrderMark_ = true;
        bytes.remove_prefix(kByteOrderMark.size());
    }
    while (!bytes.empty()) {
        // For the last line end is npos and the rest is consumed. A final "\n" adds no empty line,
        // because the loop stops once bytes is empty.
        auto end = bytes.find('\n');
        std::string_view text = bytes.substr(0, end);
        bytes.remove_prefix(end == npos ? bytes.size() : end + 1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        file.lines_.push_back(ParseLine(std::string(text), comments));
    }
    return file;
}

Result<ProfileFile> ProfileFile::Load(const std::string& path, FileOps& ops,
                                      TrailingComments comments) {
    Result<std::string> bytes = ReadFileBytes(ops, path);
    if (!bytes.ok()) return bytes.status();
    return Parse(*bytes, comments);
}

// Any failure, a missing file included, gives an empty file instead of an error.
ProfileFile ProfileFile::LoadOrEmpty(const std::string& path, TrailingComments comments) {
    Result<ProfileFile> loaded = Load(path, FileOps::System(), comments);
    if (!loaded.ok()) return ProfileFile();
    return std::move(loaded).value();
}

// Returns the first matching header only: value, keys, setValue and removeKey never see later
// headers with the same name. removeSection removes them all.
std::size_t ProfileFile::findSection(std::string_view section) const {
    section = TrimBlanks(section);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].kind == Kind::kSection && EqualsIgnoringAsciiCase(lines_[i].name, section)) {
            return i;
        }
    }
    return npos;
}

// Returns the next header's index or lines_.size(); lines before the first header belong to no
// section.
std::size_t ProfileFile::sectionEnd(std::size_t header) const {
    std::size_t i = header + 1;
    while (i < lines_.size() && lines_[i].kind != Kind::kSection) ++i;
    return i;
}

std::optional<std::string> ProfileFile::value(std::string_view section,
                                              std::string_view key) const {
    const std::size_t header = findSection(section);
    if (header == npos) return std::nullopt;
    key = TrimBlanks(key);
    const std::size_t end = sectionEnd(header);
    for (std::size_t i = header + 1; i < end; ++i) {
        if (lines_[i].kind == Kind::kEntry && EqualsIgnoringAsciiCase(lines_[i].name, key)) {
            return lines_[i].value;
        }
    }
    return std::nullopt;
}

std::string ProfileFile::valueOr(std::string_view section, std::string_view key,
                                 std::string_view fallback) const {
    std::optional<std::string> found = value(section, key);
    return found ? std::move(*found) : std::string(fallback);
}

bool ProfileFile::hasSection(std::string_view section) const {
    return findSection(section) != npos;
}

namespace {

// Adds name unless names holds it already (letter case aside).
void AddOnce(std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names) {
        if (EqualsIgnoringAsciiCase(n, name)) return;
    }
    names.push_back(name);
}

}  // namespace

std::vector<std::string> ProfileFile::sections() const {
    std::vector<std::string> names;
    for (const Line& line : lines_) {
        if (line.kind == Kind::kSection) AddOnce(names, line.name);
    }
    return names;
}

std::vector<std::string> ProfileFile::keys(std::string_view section) const {
    std::vector<std::string> names;
    const std::size_t header = findSection(section);
    if (header == npos) return names;
    const std::size_t end = sectionEnd(header);
    for (std::size_t i = header + 1; i < end; ++i) {
        if (lines_[i].kind == Kind::kEntry) AddOnce(names, lines_[i].name);
    }
    return names;
}

std::vector<std::string> ProfileFile::sectionLines(std::string_view section) const {
    std::vector<std::string> result;
    const std::size_t header = findSection(section);
    if (header == npos) return result;
    const std::size_t end = sectionEnd(header);
    for (std::size_t i = header + 1; i < end; ++i) {
        if (lines_[i].kind == Kind::kEntry)
            result.push_back(lines_[i].name + "=" + lines_[i].value);
    }
    return result;
}

// The value read back later equals cleanValue, which is why line.value stores it unquoted while
// line.text holds the quoted form.
void ProfileFile::setValue(std::string_view section, std::string_view key, std::string_view value) {
    const std::string cleanSection(TrimBlanks(OneLine(section)));
    const std::string cleanKey(TrimBlanks(OneLine(key)));
    if (cleanKey.empty()) return;  // "=value" would not read back as an entry
    std::string cleanValue = OneLine(value);
    // Reading drops blanks at the ends and one pair of quotes (and, where
    // trailing comments are dropped, what follows " ;"); quoting keeps all.
    const bool quote =
        !cleanValue.empty() && (IsBlank(cleanValue.front()) || IsBlank(cleanValue.back()) ||
                                EnclosedInQuotes(cleanValue) ||
                                (comments_ == TrailingComments::kDropped &&
                                 !HoldsAnyText(cleanKey) && CommentStart(cleanValue) != npos));
    // For example, " a" is written as " a" in quotes, and "x" already in quotes gains another
    // pair, so reading strips one pair and returns the quoted "x".
    const std::string written = quote ? "\"" + cleanValue + "\"" : cleanValue;

    const std::size_t header = findSection(cleanSection);
    if (header == npos) {
        // A new section goes at the end, after one blank line unless the file is empty or already
        // ends in a blank line.
        if (!lines_.empty() && !TrimBlanks(lines_.back().text).empty()) lines_.push_back(Line{});
        lines_.push_back(Line{Kind::kSection, "[" + cleanSection + "]", cleanSection, {}});
        lines_.push_back(
            Line{Kind::kEntry, cleanKey + "=" + written, cleanKey, std::move(cleanValue)});
        return;
    }
    const std::size_t end = sectionEnd(header);
    // Tracks the line after the last entry, so a new key lands after the existing entries but
    // before any trailing comments or blanks in the section. With no entries it goes right below
    // the header.
    std::size_t insertAt = header + 1;
    for (std::size_t i = header + 1; i < end; ++i) {
        Line& line = lines_[i];
        if (line.kind != Kind::kEntry) continue;
        if (EqualsIgnoringAsciiCase(line.name, cleanKey)) {
            // The existing key spelling is kept and any comment on the line is lost; later
            // duplicate keys are left unchanged.
            line.text = line.name + "=" + written;
            line.value = std::move(cleanValue);
            return;
        }
        insertAt = i + 1;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt),
                  Line{Kind::kEntry, cleanKey + "=" + written, cleanKey, std::move(cleanValue)});
}

void ProfileFile::removeKey(std::string_view section, std::string_view key) {
    const std::size_t header = findSection(section);
    if (header == npos) return;
    key = TrimBlanks(key);
    const auto first = lines_.begin() + static_cast<std::ptrdiff_t>(header + 1);
    const auto last = lines_.begin() + static_cast<std::ptrdiff_t>(sectionEnd(header));
    // Removes every matching entry, but only within the first matching section.
    const auto kept = std::remove_if(first, last, [&](const Line& line) {
        return line.kind == Kind::kEntry && EqualsIgnoringAsciiCase(line.name, key);
    });
    lines_.erase(kept, last);
}

void ProfileFile::removeSection(std::string_view section) {
    // Searches again after each erase because indices shift. Each pass removes a header with all
    // its lines up to the next header, comments and blank lines included.
    for (std::size_t header = findSection(section); header != npos; header = findSection(section)) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(header),
                     lines_.begin() + static_cast<std::ptrdiff_t>(sectionEnd(header)));
    }
}

void ProfileFile::renameSection(std::string_view section, std::string_view newName) {
    const std::string name(TrimBlanks(OneLine(newName)));
    for (Line& line : lines_) {
        // Every matching header is renamed. The given section name is not trimmed here, unlike in
        // findSection.
        if (line.kind != Kind::kSection || !EqualsIgnoringAsciiCase(line.name, section)) continue;
        const std::size_t open = line.text.find('[');
        const std::size_t close = line.text.find(']', open + 1);
        // Only the text between the brackets changes; anything around them on the line stays.
        line.text.replace(open + 1, close - open - 1, name);
        line.name = name;
    }
}

std::string ProfileFile::serialize() const {
    std::size_t size = byteOrderMark_ ? kByteOrderMark.size() : 0;
    // Counts one "\n" per line, since every line is written with one; a file read without a final
    // newline gains one.
    for (const Line& line : lines_) size += line.text.size() + 1;
    std::string out;
    out.reserve(size);
    if (byteOrderMark_) out += kByteOrderMark;
    for (const Line& line : lines_) {
        out += line.text;
        out += '\n';
    }
    return out;
}

Status ProfileFile::save(const std::string& path, mode_t mode, FileOps& ops) const {
    // The whole text is built first and handed over in one call, with mode passed through
    // unchanged.
    return WriteFileAtomically(path, serialize(), mode, ops);
}

}  // namespace corvane::util
