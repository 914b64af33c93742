#pragma once

// Reading SQL text that comes from a backup set (a table's CREATE TABLE
// script) without running it: where its statements end, and the parts of a
// CREATE TABLE body. The scanner follows the engine's rules for strings,
// quoted names, comments and dollar quotes (its dialect's SqlTextRules), so
// a ";" or "," inside them is never taken for a boundary.

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace corvane::db {

// How an engine's SQL text marks what is not plain text. Every engine has
// '...' strings with the quote doubled inside, "..." names, "--" and
// "/* */" comments.
struct SqlTextRules {
    bool hashComments = false;      // "#" to the end of the line (MySQL)
    bool backslashEscapes = false;  // "\" escapes in '...' and "..." (MySQL)
    bool escapeStrings = false;     // E'...' strings take "\" escapes (PostgreSQL)
    bool backtickNames = false;     // `name`
    bool bracketNames = false;      // [name]
    bool dollarQuotes = false;      // $tag$ ... $tag$ (PostgreSQL)
    bool nestedComments = false;    // /* /* */ */ (PostgreSQL)
};

// The one statement of text, without the ";" that ends it and without the
// blanks and comments around it. InvalidArgument naming `source` when text
// holds no statement, more than one (anything but blanks and comments after
// the first top-level ";"), or ends inside a string, quoted name or comment.
Result<std::string> SingleStatement(std::string_view text, const SqlTextRules& rules,
                                    std::string_view source);

// A CREATE TABLE statement split at its column list: `head` up to and with
// the "(", one `parts` entry per top-level element of the list (columns and
// table constraints, trimmed), `tail` from the closing ")" on.
struct CreateTableParts {
    std::string head;
    std::vector<std::string> parts;
    std::string tail;
};
// InvalidArgument when statement has no parenthesised list at top level.
Result<CreateTableParts> SplitCreateTable(std::string_view statement, const SqlTextRules& rules);

// Whether a CREATE TABLE element is a foreign key constraint
// ("[CONSTRAINT name] FOREIGN KEY ..."), ignoring letter case and blanks.
bool IsForeignKeyElement(std::string_view part, const SqlTextRules& rules);
// Whether it is a primary key, unique or exclusion constraint.
bool IsKeyElement(std::string_view part, const SqlTextRules& rules);

}  // namespace corvane::db
