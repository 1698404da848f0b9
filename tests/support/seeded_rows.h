// Rows planted in any table of a real database for tests that need "a row
// in every listed table": the columns the test names get its SQL literals,
// every other key column and NOT NULL column without a default a value of
// its declared type, unique per call so keys do not collide. The caller turns foreign
// keys off on its connection when the parents do not matter. Header only.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::test {

// Inserts one row into `table`; `given` maps column names to SQL literals
// ("'account.7'", "42"). `serial` makes the filled-in values unique.
[[nodiscard]] inline Result<void> seed_table_row(storage::Connection& db, const std::string& table,
                                                 const std::map<std::string, std::string>& given, int serial) {
    struct Column {
        std::string name, type;
        bool required;
    };
    auto columns = TRY(db.query_all(
        // Key columns are filled too, except an INTEGER key (the row id).
        "SELECT name, upper(type), (\"notnull\" AND dflt_value IS NULL) OR (pk > 0 AND upper(type) <> 'INTEGER') "
        "FROM pragma_table_info(?1)",
        [](const storage::Statement& r) { return Column{r.column_text(0), r.column_text(1), r.column_int64(2) != 0}; },
        table));
    if (columns.empty()) return fail(table + " does not exist");
    std::string names, values;
    for (const Column& column : columns) {
        std::string value;
        if (auto it = given.find(column.name); it != given.end()) {
            value = it->second;
        } else if (!column.required) {
            continue;
        } else if (column.type.find("INT") != std::string::npos) {
            value = std::to_string(serial);
        } else if (column.type.find("BLOB") != std::string::npos) {
            value = "x'00'";
        } else if (column.type.find("REAL") != std::string::npos) {
            value = "1.0";
        } else {
            value = "'seed-" + std::to_string(serial) + "'";
        }
        names += (names.empty() ? "" : ", ") + column.name;
        values += (values.empty() ? "" : ", ") + value;
    }
    TRY(db.exec("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON"));
    auto inserted = db.exec("INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")");
    TRY(db.exec("PRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON"));
    return inserted;
}

}  // namespace talix::test
