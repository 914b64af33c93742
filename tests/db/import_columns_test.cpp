#include "db/driver_support/import_columns.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::db::driver_support {
namespace {

// How the PostgreSQL and ODBC loaders place each column they are given in
// the table they described, and what they say when one has no place.
TEST(FindImportColumns, ExactNamesFirstThenLetterCaseAndTheFirstFaultIsReported) {
    const std::vector<std::string> table = {"id", "Name", "name", "Note"};
    struct Case {
        std::vector<std::string> columns;
        std::vector<int> sources;
        std::vector<std::size_t> want;  // when the columns are all found
        std::string error;              // otherwise
    };
    const Case cases[] = {
        {{"id", "name"}, {1, 0}, {0, 2}, ""},
        {{"NAME", "note"}, {0, 1}, {1, 3}, ""},  // the first that differs in case alone
        {{"id", "memo"}, {0, 1}, {}, "a: cannot load t: no column memo"},
        {{"id", "Note"}, {0, 2}, {}, "a: cannot load t: no source field for column Note"},
        {{"id"}, {-1}, {}, "a: cannot load t: no source field for column id"},
        {{"memo", "id"}, {0, -1}, {}, "a: cannot load t: no column memo"},
        {{"id", "memo"}, {-1, 0}, {}, "a: cannot load t: no source field for column id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns[0] + ", ...");
        auto found = FindImportColumns("a", "cannot load t", c.columns, c.sources, table, 2);
        if (c.error.empty()) {
            ASSERT_TRUE(found.ok()) << found.status().message();
            EXPECT_EQ(*found, c.want);
        } else {
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.status().message(), c.error);
            EXPECT_EQ(found.status().code(), c.error.find("no column") != std::string::npos
                                                 ? StatusCode::kNotFound
                                                 : StatusCode::kInvalidArgument);
        }
    }
}

}  // namespace
}  // namespace corvane::db::driver_support
