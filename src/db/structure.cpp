/*
 * Builds table-structure text without running anything: CREATE TABLE statements from field
 * definitions through a dialect, index definition lines from catalogue descriptions, and SQL
 * Server catalogue queries, create scripts and drop statements. SQL Server texts always quote
 * through the MsSql dialect, whatever engine the caller's session uses. Literals in the catalogue
 * queries go through SqlString.
 */
#include "db/structure.h"

#include <algorithm>

#include "util/text.h"

namespace corvane::db {

using dataset::FieldDefs;

namespace {

// The fixed MsSql dialect, so the SQL Server functions quote names the same way whichever session
// calls them.
const Dialect& SqlServer() {
    return Dialect::For(EngineKind::kMsSql);
}

}  // namespace

std::string CreateTableStatement(const Dialect& dialect, std::string_view tableName,
                                 FieldDefs fields, const std::vector<std::string>& indexLines) {
    // Starts with the header line and the opening parenthesis as two separate lines, so each line
    // gets its own line break when joined below.
    std::vector<std::string> lines{"Create Table " + dialect.quoteTable(tableName) + " ", "("};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!indexLines.empty()) {
            // Only the first index line is checked. It is parsed again for every field, and on a
            // match the flag is set on this function's own copy of the fields.
            const IndexLine key = ParseIndexLine(indexLines.front());
            if ((key.primary || key.uniqueConstraint) &&
                util::EqualsIgnoringAsciiCase(key.fieldPart, fields[i].name)) {
                fields[i].required = true;
            }
        }
        std::string line = dialect.columnLine(fields[i], false, "", i + 1 == fields.size());
        // A dialect may give an empty line for a field; that field then adds nothing to the
        // statement.
        if (!line.empty()) lines.push_back(std::move(line));
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // Drops a comma sitting just before the final line break. For example "  a int,\n" becomes "
    // a int\n", so the statement closes as "...a int\n)".
    if (text.size() >= 2 && text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    return text + ")";
}

std::string IndexLineFor(const IndexInfo& index) {
    std::string fields;
    // Columns are joined with ";" in index order: ["ID","CODE"] gives "ID;CODE".
    for (const std::string& c : index.columns) fields += (fields.empty() ? "" : ";") + c;
    std::string name = index.name;
    if (name.empty()) {
        // An unnamed unique index on ID and CODE becomes "BYID,ID;CODE,[IxAbs]". An unnamed index
        // with no columns is named "PRIMARY" whatever its kind.
        name = index.kind == IndexInfo::Kind::kPrimary || index.columns.empty()
                   ? "PRIMARY"
                   : "BY" + index.columns.front();
    }
    const char* word = "IxCase";
    switch (index.kind) {
        case IndexInfo::Kind::kPrimary:
            word = "IxPri";
            break;
        case IndexInfo::Kind::kUniqueConstraint:
            word = "IxUni";
            break;
        case IndexInfo::Kind::kUnique:
            word = "IxAbs";
            break;
        case IndexInfo::Kind::kPlain:
            break;
    }
    return name + "," + fields + ",[" + word + "]";
}

namespace {

// A string literal for SQL Server: single quotes, embedded ones doubled.
std::string SqlString(std::string_view s) {
    return QuoteIdentifier(s, '\'', '\'');
}

}  // namespace

std::string SqlServerColumnsQuery(std::string_view tableName) {
    // Joins each column to its systypes row by xtype and orders by colid, so the rows come back in
    // the table's column order.
    return "select a.name,a.xtype,a.colid,b.name as fieldtype ,a.type,a.status,a.length,"
           "a.isnullable from syscolumns a,systypes b  where id = object_id(" +
           SqlString(tableName) + ") and a.xtype=b.xtype order by a.colid";
}

std::string SqlServerCreateScript(std::string_view tableName,
                                  const std::vector<SqlServerColumn>& columns) {
    std::vector<std::string> lines{"Create Table " + SqlServer().quoteTable(tableName) + " ", "("};
    for (const SqlServerColumn& c : columns) {
        std::string type = c.fieldType;
        // Only these three types get a length. Varchar with length "50" becomes "varchar(50)". Any
        // other type, such as int, is written as its bare name.
        if (type == "varchar" || type == "nvarchar" || type == "char") {
            type += "(" + c.length + ")";
        }
        lines.push_back(SqlServer().quoteName(c.name) + " " + type +
                        (c.isNullable == "0" ? " not Null " : " Null ") + " ,");
    }
    // Removes the trailing comma of the last column line, leaving its space. With no columns there
    // is nothing to remove. Unlike CreateTableStatement, the lines are joined with no final line
    // break.
    if (lines.size() > 2) lines.back().pop_back();
    lines.push_back(")");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

std::string SqlServerIndexListQuery(std::string_view tableName) {
    // In LIKE the underscore matches any single character, so this leaves out every name whose
    // second character is W. The indid range keeps rows 1 to 254.
    return "select x.name,x.* from sysindexes x  where  x.id = object_id (" + SqlString(tableName) +
           ") AND x.Name not like " + SqlString("_W%") + " and indid between 1 and 254 ";
}

std::string SqlServerIndexColumnsQuery(std::string_view tableName, std::string_view indexName) {
    const std::string t = SqlString(tableName);
    // syscolumns c acts as a counter of key positions 1..keycnt. INDEX_COL turns each position
    // into the key column's name (FDNAME), and the join with i picks the column of that name.
    return "select Id=c.colid, TabId=c.id, ColId=i.colid ,INDEX_COL(" + t +
           ", x.indid, c.colid) as FDNAME from sysindexes x, syscolumns c, syscolumns i" +
           " where (x.id=object_id (" + t + ")) and (x.id=c.id) and (x.id=i.id) " +
           " and (x.name=" + SqlString(indexName) + ") and (c.colid<=keycnt) " +
           " and (i.name=INDEX_COL(" + t + ",x.indid,c.colid))";
}

std::string SqlServerIndexKindWord(std::string_view indexName) {
    // The match is case-sensitive on the first two characters. A name shorter than two characters
    // gets IxCase.
    const std::string_view two = indexName.substr(0, 2);
    if (two == "PK") return "IxPri";
    if (two == "UK") return "IxAbs";
    return "IxCase";
}

std::string SqlServerIndexNamesQuery(std::string_view tableName) {
    return "select c.name AS IDXNAME from sysindexes c,sysobjects d where c.id=d.id and d.name=" +
           SqlString(TableRef::Parse(tableName).name) + " and c.name<>d.name";
}

std::vector<std::string> SqlServerDropStatements(std::string_view tableName,
                                                 const std::vector<std::string>& indexNames) {
    const std::string table = SqlServer().quoteTable(tableName);
    std::vector<std::string> out;
    for (const std::string& name : indexNames) {
        // A name containing "UK_" or "PK_" anywhere is dropped as a constraint: "PK_Orders" gives
        // "Alter Table ... Drop CONSTRAINT". Other names give "Drop Index table.name" unless they
        // start with "_WA". Output keeps the order of indexNames.
        if (name.find("UK_") != std::string::npos || name.find("PK_") != std::string::npos) {
            out.push_back("Alter Table  " + table + " Drop CONSTRAINT " +
                          SqlServer().quoteName(name));
        } else if (name.rfind("_WA", 0) != 0) {
            out.push_back("Drop Index  " + table + "." + SqlServer().quoteName(name));
        }
    }
    return out;
}

}  // namespace corvane::db
