// Plan rows for the transfer benchmarks: `rows` plans "plan-<i>" owned by
// `owner`, inserted in one transaction into the plans table (made if
// missing). Exits the run on any failure. Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keyring_bench.h"
#include "plans/store.h"
#include "storage/sqlite.h"

namespace talix::bench {

inline void seed_plan_rows(storage::Connection& db, std::string_view owner, int rows) {
    must(plans::ensure_plans_table(db), "plans table");
    must(db.exec("BEGIN"), "begin");
    auto insert = must(db.prepare("INSERT INTO plans VALUES (?1, ?2, ?3, ?4)"), "insert");
    for (int i = 0; i < rows; ++i) {
        insert.reset();
        must(insert.bind_all(std::string(owner), "plan-" + std::to_string(i),
                             R"({"id":"plan-)" + std::to_string(i) + R"(","title":"Plan","body":"Dig, plant, water."})",
                             std::int64_t{i}),
             "bind");
        must(insert.run(), "insert");
    }
    must(db.exec("COMMIT"), "commit");
}

}  // namespace talix::bench
