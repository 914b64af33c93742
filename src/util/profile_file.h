#pragma once

// Profile ("INI") files with the rules of the Windows profile routines that
// language files, the settings file and the alias file rely on:
// - section and key names compare case-insensitively (ASCII letters only);
// - blanks (spaces and tabs) around section names, keys and values are dropped;
// - one pair of enclosing quotes (double or single) is removed from a value
//   when it is read;
// - the first matching section, and within it the first matching key, wins;
//   a later section of the same name is never read;
// - lines whose first non-blank character is ";" are comments; lines that are
//   neither a section header nor key=value (or whose key is empty), and
//   entries before the first section, are kept but never read;
// - with TrailingComments::kDropped (files people write by hand, such as the
//   alias file), a ";" or "#" after a blank also starts a comment at the end
//   of a value line (`DRIVER=SQLITE   ; or MYSQL`), except in the values of
//   PASSWORD and PWD, which hold any text; a value in quotes may be followed
//   by such a comment and keeps whatever is inside them;
// - CRLF and LF line ends both read; a UTF-8 byte order mark at the start is
//   skipped (and written back by serialize());
// - values are bytes: nothing is converted (language files are not UTF-8) and
//   nothing is cut at any length.
//
// Edits keep every other line, comment and blank line as it was. A
// ProfileFile is a plain value: not synchronised, copyable.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_ops.h"
#include "util/status.h"
#include "util/text.h"

namespace corvane::util {

// Whether a ";" or "#" after a blank ends a value (see above).
enum class TrailingComments { kKept, kDropped };

class ProfileFile {
public:
    ProfileFile() = default;

    static ProfileFile Parse(std::string_view bytes,
                             TrailingComments comments = TrailingComments::kKept);
    // NotFound when the file does not exist, IoError (path and system reason)
    // when it cannot be read.
    static Result<ProfileFile> Load(const std::string& path, FileOps& ops = FileOps::System(),
                                    TrailingComments comments = TrailingComments::kKept);
    // A missing or unreadable file gives an empty profile.
    static ProfileFile LoadOrEmpty(const std::string& path,
                                   TrailingComments comments = TrailingComments::kKept);

    // The value of key in the first section named section; nullopt when either
    // is missing.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    std::string valueOr(std::string_view section, std::string_view key,
                        std::string_view fallback) const;
    bool hasSection(std::string_view section) const;
    // Section names in file order, spelled as in the file, each name once.
    std::vector<std::string> sections() const;
    // Key names of the first section named section, in file order, each once.
    std::vector<std::string> keys(std::string_view section) const;
    // Every entry of the first section named section as "key=value" (blanks
    // trimmed, quotes removed), in file order, duplicates included.
    std::vector<std::string> sectionLines(std::string_view section) const;

    // Replaces the value of the first matching key in place (the key keeps its
    // spelling), or appends key=value after the last entry of the section, or
    // appends the section at the end of the file. A value that would not read
    // back as given (blanks at either end, or enclosed in quotes) is written in
    // double quotes. Line breaks in section, key or value become blanks, so no
    // value can add lines of its own. The caller keeps "]" out of section
    // names and "=" out of keys; an empty key writes nothing.
    void setValue(std::string_view section, std::string_view key, std::string_view value);
    // Removes every line of that key from the first matching section, so that
    // value() finds it no more.
    void removeKey(std::string_view section, std::string_view key);
    // Removes every section of that name with all of its lines.
    void removeSection(std::string_view section);
    // Gives every section of that name the name newName where its header
    // stands: its lines, and what follows the header's "]" (a comment),
    // stay. Line breaks in newName become blanks; the caller keeps "]" out.
    void renameSection(std::string_view section, std::string_view newName);

    // The file's text with LF line ends, each line ending in LF.
    std::string serialize() const;
    // serialize() written through WriteFileAtomically.
    Status save(const std::string& path, mode_t mode = 0600,
                FileOps& ops = FileOps::System()) const;

private:
    enum class Kind { kOther, kSection, kEntry };
    struct Line {
        Kind kind = Kind::kOther;
        std::string text;   // the line as written, without its line end
        std::string name;   // section name or key, trimmed
        std::string value;  // entries: trimmed, one pair of quotes removed
    };

    static Line ParseLine(std::string text, TrailingComments comments);
    // Index of the first section header named section, or npos.
    std::size_t findSection(std::string_view section) const;
    // One past the last line of the section that starts at header.
    std::size_t sectionEnd(std::size_t header) const;

    std::vector<Line> lines_;
    bool byteOrderMark_ = false;
    TrailingComments comments_ = TrailingComments::kKept;
};

}  // namespace corvane::util
