/*
 * Stores a set's schema objects as a .cds table named "schema" with six text columns, one row per
 * object. WriteSchemaFile adds each object's fields in the order Fields() lists them and ends each
 * row. ReadSchemaFile first requires the same table name and field names in the same order, then
 * reads the columns back by position 0 to 5. Both functions depend on that shared column order, so
 * a change to Fields() must change both loops alike.
 */
#include "engine/set_schema.h"

#include "dataset/cds_reader.h"
#include "dataset/cds_writer.h"

namespace corvane::engine {

namespace {

using dataset::FieldDef;
using dataset::FieldType;

constexpr const char* kTableName = "schema";

const dataset::FieldDefs& Fields() {
    // Built once on first use. ReadSchemaFile reads the columns by index, so the order here fixes
    // which index holds which value.
    static const dataset::FieldDefs fields = {
        FieldDef{"PHASE", FieldType::ftString, 8}, FieldDef{"KIND", FieldType::ftString, 16},
        FieldDef{"NAME", FieldType::ftMemo},       FieldDef{"TABLENAME", FieldType::ftMemo},
        FieldDef{"SQLMODE", FieldType::ftMemo},    FieldDef{"SQL", FieldType::ftMemo},
    };
    return fields;
}

}  // namespace

std::string SchemaFileName(std::string_view alias) {
    return std::string(alias) + ".schema";
}

Status WriteSchemaFile(const std::string& path, const std::vector<db::SchemaObject>& objects,
                       bool flushNow, util::FileOps& ops) {
    dataset::CdsWriteOptions options;
    options.flushOnFinish = flushNow;
    options.ops = &ops;
    auto writer = dataset::CdsWriter::Create(path, kTableName, Fields(), options);
    if (!writer.ok()) return writer.status();
    dataset::CdsWriter& w = **writer;
    for (const db::SchemaObject& o : objects) {
        // The phase is stored as text. On reading, any value other than "before" becomes
        // kAfterRows.
        w.addText(o.phase == db::SchemaObject::Phase::kBeforeTables ? "before" : "after");
        w.addText(o.kind);
        w.addText(o.name);
        w.addText(o.table);
        w.addText(o.sqlMode);
        w.addText(o.sql);
        // Each row takes exactly six addText calls, one per field. A failing row returns at once,
        // without calling finish.
        if (Status s = w.endRow(); !s.ok()) return s;
    }
    return w.finish();
}

Result<std::vector<db::SchemaObject>> ReadSchemaFile(const std::string& path, util::FileOps& ops) {
    auto reader = dataset::CdsReader::Open(path, ops);
    if (!reader.ok()) return reader.status();
    dataset::CdsReader& r = **reader;
    const dataset::FieldDefs& fields = r.fields();
    // Only the table name, the field count and the field names are compared. Field types and sizes
    // are not checked.
    if (r.tableName() != kTableName || fields.size() != Fields().size()) {
        return Status::Corruption(path + " is not a schema file of a set");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != Fields()[i].name) {
            return Status::Corruption(path + " is not a schema file of a set");
        }
    }
    std::vector<db::SchemaObject> out;
    while (r.next()) {
        const dataset::RowView& row = r.row();
        auto text = [&row](std::size_t i) {
            // A null field reads as an empty string, so null and empty come back the same.
            return row.isNull(i) ? std::string() : std::string(row.getBytes(i));
        };
        db::SchemaObject o;
        o.phase = text(0) == "before" ? db::SchemaObject::Phase::kBeforeTables
                                      : db::SchemaObject::Phase::kAfterRows;
        o.kind = text(1);
        o.name = text(2);
        o.table = text(3);
        o.sqlMode = text(4);
        o.sql = text(5);
        out.push_back(std::move(o));
    }
    // next() returns false both at the end and on a read error. The reader's status tells the two
    // apart.
    if (!r.status().ok()) return r.status();
    return out;
}

}  // namespace corvane::engine
