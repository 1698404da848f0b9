// How long a connection holds SQLite's write lock: from the end of its
// BEGIN IMMEDIATE to the end of its COMMIT, read from SQLite's statement
// profile. Attach the clock to the connection for the measured calls only.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <string_view>

namespace talix::bench {

struct LockClock {
    std::chrono::steady_clock::time_point begun;
    double held_ms = 0;  // the last transaction's

    static int profile(unsigned kind, void* context, void* statement, void*) {
        if (kind != SQLITE_TRACE_PROFILE) return 0;
        auto* clock = static_cast<LockClock*>(context);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql == nullptr) return 0;
        const std::string_view text(sql);
        if (text == "BEGIN IMMEDIATE") clock->begun = std::chrono::steady_clock::now();
        if (text == "COMMIT") {
            clock->held_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clock->begun).count();
        }
        return 0;
    }

    void attach(sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &LockClock::profile, this); }
    static void detach(sqlite3* db) { sqlite3_trace_v2(db, 0, nullptr, nullptr); }
};

}  // namespace talix::bench
