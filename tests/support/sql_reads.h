// Plain SQL reads for test fixtures: the first column of the first row, with
// a failed query a test failure that names the statement.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "storage/sqlite.h"

namespace talix::test {

// The integer the query yields; -1 when it failed or found no row.
inline std::int64_t sql_count(storage::Connection& db, const std::string& sql) {
    auto found = db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
    EXPECT_TRUE(found) << sql << ": " << found.error();
    return found && *found ? **found : -1;
}

// The text the query yields: "<null>" for NULL, "<none>" when it failed or
// found no row.
inline std::string sql_text(storage::Connection& db, const std::string& sql) {
    auto found = db.query_one(sql, [](const storage::Statement& row) {
        return row.is_null(0) ? std::string("<null>") : row.column_text(0);
    });
    EXPECT_TRUE(found) << sql << ": " << found.error();
    return found && *found ? **found : std::string("<none>");
}

}  // namespace talix::test
