#include "storage/journals_in_memory.h"

#include <string>

#include "sqlite3.h"

namespace talix::storage {

namespace {
constexpr std::int64_t MEMORY = 2;
}

JournalsInMemory::JournalsInMemory(Connection& db) : m_db(db) {
    // A connection whose temporary database is open (a temporary table made
    // and dropped once) would close it for the change and parse its whole
    // schema again, twice a guard: it is left as it is.
    if (sqlite3_db_filename(m_db.handle(), "temp") != nullptr) return;
    auto store = m_db.query_one("PRAGMA temp_store", [](const Statement& s) { return s.column_int64(0); });
    if (!store || !*store || **store == MEMORY) return;
    m_previous = **store;
    m_changed = m_db.exec("PRAGMA temp_store = MEMORY").has_value();
}

JournalsInMemory::~JournalsInMemory() {
    if (m_changed) (void)m_db.exec("PRAGMA temp_store = " + std::to_string(m_previous));
}

}  // namespace talix::storage
