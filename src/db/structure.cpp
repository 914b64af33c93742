#include "db/structure.h"

#include <algorithm>

#include "db/engine_kind.h"
#include "util/text.h"

namespace corvane::db {

using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;

namespace {

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
    return util::AsciiUpper(text).find(util::AsciiUpper(word)) != std::string::npos;
}

std::string Quote(std::string_view name, char open, char close) {
    std::string out(1, open);
    for (char c : name) {
        out += c;
        if (c == close) out += close;
    }
    out += close;
    return out;
}

std::string N(std::uint32_t n) {
    return std::to_string(n);
}

// Long text and long binary of each kind, for fields whose values have no
// length limit.
std::string LongText(int kind) {
    switch (kind) {
        case kMySql:
            return "LONGTEXT";
        case kMsSql:
        case kSqlServer:
            return "VarChar(max)";
        case kOracle:
            return "CLOB";
        case kAccess:
            return "Memo";
        default:
            return "Text";
    }
}

std::string LongBinary(int kind) {
    switch (kind) {
        case kMySql:
            return "LONGBLOB";
        case kMsSql:
        case kSqlServer:
        case kAccess:
            return "Image";
        case kPostgreSql:
            return "bytea";
        default:
            return "Blob";
    }
}

// Columns for the types the classic mapping gives none: each holds every
// value of its field exactly.
std::string ExtendedType(int kind, const FieldDef& f) {
    const bool sqlServer = kind == kMsSql || kind == kSqlServer;
    switch (f.type) {
        case FieldType::ftWord:
            return kind == kMySql ? "SmallInt Unsigned" : "Int";
        case FieldType::ftLargeint:
            if (kind == kOracle) return "Number(19)";
            if (kind == kAccess) return "Decimal(19,0)";
            return "BigInt";
        case FieldType::ftBCD:
        case FieldType::ftFMTBcd: {
            const unsigned p = f.precision, s = f.scale;
            const std::string ps = "(" + std::to_string(p) + "," + std::to_string(s) + ")";
            switch (kind) {
                case kMySql:
                    return p >= 1 && p <= 65 && s <= 30 ? "Decimal" + ps : "LONGTEXT";
                case kPostgreSql:
                    return p >= 1 && p <= 1000 ? "Numeric" + ps : "Numeric";
                case kMsSql:
                case kSqlServer:
                    return p >= 1 && p <= 38 ? "Decimal" + ps : "VarChar(max)";
                case kOracle:
                    return p >= 1 && p <= 38 ? "Number" + ps : "Number";
                case kAccess:
                    return p >= 1 && p <= 28 ? "Decimal" + ps : "Memo";
                default:
                    return p >= 1 ? "Decimal" + ps : "Numeric";
            }
        }
        case FieldType::ftWideString:
            if (f.size == 0) return LongText(kind);
            if (sqlServer) return "NVarChar(" + N(f.size) + ")";
            return "VarChar(" + N(f.size) + ")";
        case FieldType::ftFixedChar:
            if (f.size == 0) return LongText(kind);
            if (kind == kMySql && f.size > 255) return "VarChar(" + N(f.size) + ")";
            return "Char(" + N(f.size) + ")";
        case FieldType::ftBytes:
        case FieldType::ftVarBytes: {
            const bool fixed = f.type == FieldType::ftBytes;
            if (f.size == 0 || kind == kPostgreSql || kind == kSqLite) return LongBinary(kind);
            if (kind == kMySql) {
                if (fixed && f.size <= 255) return "Binary(" + N(f.size) + ")";
                return f.size <= 65532 ? "VarBinary(" + N(f.size) + ")" : "LONGBLOB";
            }
            if (sqlServer) {
                if (f.size > 8000) return "Image";
                return (fixed ? "Binary(" : "VarBinary(") + N(f.size) + ")";
            }
            if (kind == kOracle) return f.size <= 2000 ? "Raw(" + N(f.size) + ")" : "Blob";
            if (kind == kAccess) return f.size <= 510 ? "Binary(" + N(f.size) + ")" : "Image";
            return LongBinary(kind);
        }
        case FieldType::ftFmtMemo:
            return LongText(kind);
        case FieldType::ftTypedBinary:
        case FieldType::ftDBaseOle:
            return LongBinary(kind);
        case FieldType::ftGuid:
            if (kind == kPostgreSql) return "Uuid";
            if (sqlServer) return "UniqueIdentifier";
            return "Char(" + N(f.size > 0 ? f.size : 38) + ")";
        case FieldType::ftTimeStamp:
            switch (kind) {
                // DATETIME rather than TIMESTAMP: no time-zone shift, no 2038 limit.
                case kMySql:
                    return f.scale > 0 ? "DateTime(" + N(f.scale) + ")" : "DateTime";
                case kMsSql:
                case kSqlServer:
                    return "DateTime2";
                case kAccess:
                    return "DateTime";
                default:
                    return "Timestamp";
            }
        case FieldType::ftAutoInc:
            // The field does not record the integer's width: the widest holds every value.
            switch (kind) {
                case kPostgreSql:
                    return "BigInt Generated By Default As Identity";
                case kSqLite:
                    return "Integer Primary Key";
                case kOracle:
                    return "Number(19) Generated By Default As Identity";
                case kAccess:
                    return "Counter";
                default:
                    return "Integer";
            }
        default:
            return {};
    }
}

}  // namespace

std::string QuoteNameFor(int kind, std::string_view name) {
    switch (kind) {
        case kMySql:
            return Quote(name, '`', '`');
        case kMsSql:
        case kSqlServer:
        case kAccess:
            return Quote(name, '[', ']');
        default:
            return Quote(name, '"', '"');
    }
}

std::string QuoteTableFor(int kind, std::string_view tableName) {
    const TableRef ref = TableRef::Parse(tableName);
    if (ref.schema.empty()) return QuoteNameFor(kind, ref.name);
    return QuoteNameFor(kind, ref.schema) + "." + QuoteNameFor(kind, ref.name);
}

ColumnType ColumnTypeFor(int kind, const FieldDef& f) {
    ColumnType c;
    if (kind != kParadox) c.nullText = f.required ? " Not Null " : " Null ";
    const bool sqlServer = kind == kMsSql || kind == kSqlServer;
    std::string& t = c.type;
    switch (f.type) {
        case FieldType::ftString:
            // A string without a declared length holds text of any length.
            t = f.size > 0 ? "VarChar(" + N(f.size) + ")" : LongText(kind);
            break;
        case FieldType::ftSmallint:
            t = "Int";
            break;
        case FieldType::ftInteger:
            t = kind == kParadox ? "Integer" : "Int";
            break;
        case FieldType::ftBoolean:
            // A PostgreSQL smallint would not take boolean expressions: the
            // restored column keeps the boolean type.
            t = kind == kParadox ? "Boolean" : kind == kPostgreSql ? "Boolean" : " Smallint";
            break;
        case FieldType::ftFloat:
            t = kind == kMySql ? " Double" : "Float";
            break;
        case FieldType::ftCurrency:
            t = kind == kMySql                         ? " Double"
                : (kind == kSqLite || kind == kOracle) ? "Float"
                                                       : "Money";
            break;
        case FieldType::ftDate:
            t = "Date";
            break;
        case FieldType::ftTime:
            // MySQL keeps no fractions of a second unless the column asks for them.
            t = kind == kMySql && f.scale > 0 ? "Time(" + N(f.scale) + ")" : "Time";
            break;
        case FieldType::ftDateTime:
            if (kind == kPostgreSql) {
                t = "Timestamp";
            } else if (kind == kOracle) {
                t = "Date";
            } else if (kind == kParadox) {
                t = "TimeStamp";
            } else if (kind == kMySql && f.scale > 0) {
                t = "DateTime(" + N(f.scale) + ")";
            } else {
                t = "DateTime";
            }
            break;
        case FieldType::ftAutoInc:
            if (kind == kMySql) {
                t = "INT UNSIGNED ";
                c.suffix = "AUTO_INCREMENT PRIMARY KEY";
            } else if (sqlServer) {
                t = "INT  IDENTITY (1, 1) ";
                c.nullText = " Not Null ";
            } else {
                t = ExtendedType(kind, f);
                // Identity and rowid columns never hold NULL.
                if (kind != kParadox) c.nullText = " Not Null ";
            }
            break;
        case FieldType::ftBlob:
            if (kind == kMySql) {
                t = f.size > 16777215 ? "LONGBLOB" : "MEDIUMBLOB";
            } else if (sqlServer || kind == kAccess) {
                t = "Image";
            } else if (kind == kPostgreSql) {
                t = "bytea";  // PostgreSQL has no type named Blob
            } else {
                t = "Blob";
            }
            break;
        case FieldType::ftMemo:
            if (kind == kMySql) {
                // MEDIUMTEXT ends at 16 MiB; longer texts need LONGTEXT.
                t = f.size > 16777215 ? "LONGTEXT" : "MEDIUMTEXT";
            } else if (kind == kAccess || kind == kParadox) {
                t = "Memo";
            } else if (kind == kOracle) {
                t = "LONG";
            } else {
                t = "Text";  // PostgreSQL too: a bytea column would hand text back as bytes
            }
            break;
        case FieldType::ftGraphic:
            switch (kind) {
                case kMySql:
                    t = f.size > 16777215 ? "LONGBLOB" : "MEDIUMBLOB";
                    break;
                case kSqLite:
                    t = "Longvarbinary";
                    break;
                case kPostgreSql:
                    t = "bytea";
                    break;
                case kOracle:
                    t = "LONG";
                    break;
                case kParadox:
                    t = "Graphic";
                    break;
                default:
                    t = "Image";
                    break;
            }
            break;
        case FieldType::ftParadoxOle:
            t = (sqlServer || kind == kAccess) ? "Image" : kind == kPostgreSql ? "bytea" : "Blob";
            break;
        case FieldType::ftVariant:
            // A SQLite column declared BLOB converts no value, so each keeps
            // its class as it did in the column it came from; other engines
            // get the values' text.
            t = kind == kSqLite ? "Blob" : LongText(kind);
            break;
        default:
            t = ExtendedType(kind, f);
            break;
    }
    return c;
}

void AddColumnDefinition(int kind, std::vector<std::string>& list, const FieldDefs& fields,
                         std::size_t index, bool fieldList, std::string_view prefix) {
    const FieldDef& f = fields.at(index);
    ColumnType c = ColumnTypeFor(kind, f);
    if (kind == kParadox && fieldList) {
        if (f.type == FieldType::ftString) c.type = "STRING," + N(f.size);
        if (f.type == FieldType::ftCurrency) c.type = "CURRENCY";
        if (f.type == FieldType::ftDateTime) c.type = "DATETIME";
    }
    if (c.type.empty()) return;
    std::string line;
    const std::string name = QuoteNameFor(kind, f.name);
    if (kind == kParadox) {
        line = fieldList ? std::string(prefix) + " " + name + "," + c.type
                         : " " + std::string(prefix) + " " + name + " " + c.type;
    } else {
        line = " " + std::string(prefix) + " " + name + " " + c.type + c.nullText + c.suffix;
    }
    const bool last = index + 1 == fields.size();
    if (!last && !(fieldList && kind == kParadox)) line += ",";
    list.push_back(std::move(line));
}

std::string CreateTableStatement(int kind, std::string_view tableName, FieldDefs fields,
                                 const std::vector<std::string>& indexLines) {
    std::vector<std::string> lines{"Create Table " + QuoteTableFor(kind, tableName) + " ", "("};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!indexLines.empty()) {
            const IndexLine key = ParseIndexLine(indexLines.front());
            if ((key.primary || key.uniqueConstraint) &&
                util::EqualsIgnoringAsciiCase(key.fieldPart, fields[i].name)) {
                fields[i].required = true;
            }
        }
        AddColumnDefinition(kind, lines, fields, i, false, "");
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    if (text.size() >= 2 && text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    return text + ")";
}

IndexLine ParseIndexLine(std::string_view line) {
    IndexLine out;
    const std::size_t c1 = line.find(',');
    out.name = std::string(line.substr(0, c1));
    std::string_view kindPart;
    if (c1 != std::string_view::npos) {
        const std::size_t c2 = line.find(',', c1 + 1);
        if (c2 != std::string_view::npos) {
            out.fieldPart = std::string(line.substr(c1 + 1, c2 - c1 - 1));
            kindPart = line.substr(c2 + 1);
        }
    }
    std::size_t start = 0;
    while (start <= out.fieldPart.size()) {
        std::size_t end = out.fieldPart.find(';', start);
        if (end == std::string::npos) end = out.fieldPart.size();
        if (end > start) out.columns.push_back(out.fieldPart.substr(start, end - start));
        start = end + 1;
    }
    // Kind words count only in the kind part, so an index or column named
    // like "FIXPRICE" or "SIXUNITS" does not turn into a key.
    out.primary = ContainsIgnoringCase(kindPart, "ixPri");
    out.uniqueConstraint = ContainsIgnoringCase(kindPart, "ixUni");
    out.uniqueIndex = ContainsIgnoringCase(kindPart, "ixABS");
    out.descending = ContainsIgnoringCase(kindPart, "ixDes");
    out.expression = ContainsIgnoringCase(kindPart, "ixExp");
    return out;
}

std::string IndexLineFor(const IndexInfo& index) {
    std::string fields;
    for (const std::string& c : index.columns) fields += (fields.empty() ? "" : ";") + c;
    std::string name = index.name;
    if (name.empty()) {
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

std::vector<std::string> CreateIndexStatements(int kind, std::string_view tableName,
                                               const FieldDefs& fields,
                                               const std::vector<std::string>& indexLines) {
    const std::string table = QuoteTableFor(kind, tableName);
    const std::string bareName = TableRef::Parse(tableName).name;
    const bool sqlServer = kind == kMsSql || kind == kSqlServer;
    std::vector<std::string> out;
    for (const std::string& text : indexLines) {
        if (text.empty()) continue;
        const IndexLine line = ParseIndexLine(text);
        std::string columns;
        for (const std::string& c : line.columns) {
            columns += (columns.empty() ? "" : ",") + QuoteNameFor(kind, c);
        }
        std::string sql = (line.unique() ? " CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                          QuoteNameFor(kind, line.name) + " ON " + table + "(" + columns + ")";
        if (sqlServer && line.unique() && !line.fieldPart.empty()) {
            const int at = dataset::FindField(fields, line.fieldPart);
            // Only text columns are widened: a key column must be NOT NULL,
            // and a length means nothing to the other types.
            if (at >= 0) {
                const FieldDef& f = fields[static_cast<std::size_t>(at)];
                std::string type;
                if (f.type == FieldType::ftString) type = "VARCHAR(";
                if (f.type == FieldType::ftWideString) type = "NVARCHAR(";
                if (f.type == FieldType::ftFixedChar) type = "CHAR(";
                if (!type.empty() && f.size > 0) {
                    out.push_back(" ALTER TABLE " + table + " Alter Column " +
                                  QuoteNameFor(kind, f.name) + " " + type + N(f.size) +
                                  ") Not Null ");
                }
            }
            const std::string head = " ALTER TABLE " + table + " ADD CONSTRAINT ";
            const std::string tail = " NONCLUSTERED (" + columns + ") ON [PRIMARY]";
            if (line.uniqueIndex) {
                std::string suffix;
                for (const std::string& c : line.columns) suffix += "_" + c;
                sql = head + QuoteNameFor(kind, "UK_" + bareName + suffix) + " UNIQUE " + tail;
            } else if (line.uniqueConstraint) {
                sql = head + QuoteNameFor(kind, "PK_" + bareName) + " UNIQUE " + tail;
            } else {
                sql = head + QuoteNameFor(kind, "PK_" + bareName) + " PRIMARY KEY " + tail;
            }
        }
        out.push_back(std::move(sql));
    }
    return out;
}

namespace {

// A string literal for SQL Server: single quotes, embedded ones doubled.
std::string SqlString(std::string_view s) {
    return Quote(s, '\'', '\'');
}

}  // namespace

std::string SqlServerColumnsQuery(std::string_view tableName) {
    return "select a.name,a.xtype,a.colid,b.name as fieldtype ,a.type,a.status,a.length,"
           "a.isnullable from syscolumns a,systypes b  where id = object_id(" +
           SqlString(tableName) + ") and a.xtype=b.xtype order by a.colid";
}

std::string SqlServerCreateScript(std::string_view tableName,
                                  const std::vector<SqlServerColumn>& columns) {
    std::vector<std::string> lines{"Create Table " + QuoteTableFor(kMsSql, tableName) + " ", "("};
    for (const SqlServerColumn& c : columns) {
        std::string type = c.fieldType;
        if (type == "varchar" || type == "nvarchar" || type == "char") {
            type += "(" + c.length + ")";
        }
        lines.push_back(QuoteNameFor(kMsSql, c.name) + " " + type +
                        (c.isNullable == "0" ? " not Null " : " Null ") + " ,");
    }
    if (lines.size() > 2) lines.back().pop_back();
    lines.push_back(")");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

std::string SqlServerIndexListQuery(std::string_view tableName) {
    return "select x.name,x.* from sysindexes x  where  x.id = object_id (" + SqlString(tableName) +
           ") AND x.Name not like " + SqlString("_W%") + " and indid between 1 and 254 ";
}

std::string SqlServerIndexColumnsQuery(std::string_view tableName, std::string_view indexName) {
    const std::string t = SqlString(tableName);
    return "select Id=c.colid, TabId=c.id, ColId=i.colid ,INDEX_COL(" + t +
           ", x.indid, c.colid) as FDNAME from sysindexes x, syscolumns c, syscolumns i" +
           " where (x.id=object_id (" + t + ")) and (x.id=c.id) and (x.id=i.id) " +
           " and (x.name=" + SqlString(indexName) + ") and (c.colid<=keycnt) " +
           " and (i.name=INDEX_COL(" + t + ",x.indid,c.colid))";
}

std::string SqlServerIndexKindWord(std::string_view indexName) {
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
    const std::string table = QuoteTableFor(kMsSql, tableName);
    std::vector<std::string> out;
    for (const std::string& name : indexNames) {
        if (name.find("UK_") != std::string::npos || name.find("PK_") != std::string::npos) {
            out.push_back("Alter Table  " + table + " Drop CONSTRAINT " +
                          QuoteNameFor(kMsSql, name));
        } else if (name.rfind("_WA", 0) != 0) {
            out.push_back("Drop Index  " + table + "." + QuoteNameFor(kMsSql, name));
        }
    }
    return out;
}

std::vector<std::string> DropIndexStatements(int kind, std::string_view tableName,
                                             const std::vector<std::string>& indexNames) {
    const std::string table = QuoteTableFor(kind, tableName);
    std::vector<std::string> out;
    for (const std::string& name : indexNames) {
        if (kind == kAccess) {
            out.push_back("Drop Index  " + QuoteNameFor(kind, name) + " ON  " + table);
        } else {
            out.push_back("Drop Index  " + table + "." + QuoteNameFor(kind, name));
        }
    }
    return out;
}

}  // namespace corvane::db
