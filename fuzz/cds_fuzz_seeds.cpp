// Writes a seed corpus for corvane_cds_reader_fuzz into the folder given:
// small real .cds files covering every storage class, NULLs, several blocks
// and zstd blocks (rows and column order), each behind the harness's switch byte.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "dataset/cds_writer.h"

using namespace corvane::dataset;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // Ten fields, one per storage class. Each non-NULL row below adds its values in this exact
    // order.
    const FieldDefs fields = {
        {"I", FieldType::ftLargeint},     {"S", FieldType::ftString, 10},
        {"D", FieldType::ftBCD, 0, 9, 2}, {"F", FieldType::ftFloat},
        {"B", FieldType::ftBoolean},      {"DT", FieldType::ftDate},
        {"T", FieldType::ftTime},         {"TS", FieldType::ftDateTime},
        {"BL", FieldType::ftBlob},        {"V", FieldType::ftVariant},
    };
    int n = 0;
    // Three codecs times three row counts gives nine files. Each is saved twice, so the folder
    // ends with seed0 through seed17.
    for (auto codec : {cds::Codec::kNone, cds::Codec::kZstd, cds::Codec::kZstdColumns}) {
        // Zero rows gives a file with no row data, three rows is a single short table, and 400
        // rows is the largest.
        for (int rows : {0, 3, 400}) {
            const std::string tmp = dir + "/tmp.cds";
            auto w = CdsWriter::Create(tmp, "T", fields, {codec, 1, 4096});
            if (!w.ok()) return 1;
            for (int i = 0; i < rows; ++i) {
                // Rows 0, 5, 10, … are entirely NULL, one addNull per field, so the NULL bitmaps
                // get set on every column.
                if (i % 5 == 0) {
                    for (std::size_t f = 0; f < fields.size(); ++f) (*w)->addNull();
                } else {
                    (*w)->addInt(i);
                    (*w)->addText("row" + std::to_string(i));
                    (*w)->addText(std::to_string(i) + ".25");
                    (*w)->addDouble(i / 3.0);
                    (*w)->addBool(i & 1);
                    (*w)->addDate(Date{i});
                    (*w)->addTime(Time{i * 1000LL});
                    (*w)->addDateTime(DateTime{i * 1000000LL});
                    (*w)->addText(std::string(static_cast<std::size_t>(i % 7), '\x01'));
                    switch (i % 4) {  // every class of a variant value
                        case 0:
                            (*w)->addInt(-i);
                            break;
                        case 1:
                            (*w)->addDouble(i / 7.0);
                            break;
                        case 2:
                            (*w)->addText(std::to_string(i));
                            break;
                        default:
                            (*w)->addBytes(std::string(static_cast<std::size_t>(i % 5), '\xff'));
                            break;
                    }
                }
                if (!(*w)->endRow().ok()) return 1;
            }
            if (!(*w)->finish().ok()) return 1;
            std::ifstream in(tmp, std::ios::binary);
            // Reads the whole finished file into memory, so the same bytes can be written behind
            // each switch byte.
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // The even flag makes the fuzz harness read the file as it is. The odd flag makes it
            // recompute the checksums before reading, which leaves valid files unchanged.
            for (char flag : {'\0', '\1'}) {
                std::ofstream out(dir + "/seed" + std::to_string(n++), std::ios::binary);
                out.put(flag);
                out << bytes;
            }
            // The scratch file is deleted so that the folder holds only seeds.
            std::remove(tmp.c_str());
        }
    }
    return 0;
}
