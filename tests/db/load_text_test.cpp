#include "db/driver_support/load_text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::db::driver_support {
namespace {

// The room a load text takes for a value is counted before it is written:
// the count must be the written length exactly, escapes or none.
TEST(LoadText, EscapedSizeIsWhatPutEscapedWrites) {
    constexpr EscapeSet escapes = {{'\\', '\\'}, {'\t', 't'}, {'\n', 'n'}, {'\0', '0'}};
    std::string everyByte;
    for (int i = 0; i < 100000; ++i) everyByte += static_cast<char>(i * 7 % 256);
    for (const std::string& v : {std::string(), std::string("plain"), std::string(70000, '\\'),
                                 std::string("\t\n\0x\\", 5), everyByte}) {
        std::string out(2 * v.size(), '\0');
        const char* end = PutEscaped(out.data(), v, escapes);
        EXPECT_EQ(EscapedSize(v, escapes), static_cast<std::size_t>(end - out.data()))
            << v.size() << " bytes";
    }
}

}  // namespace
}  // namespace corvane::db::driver_support
