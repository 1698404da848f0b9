// While a JournalsInMemory lives, the transactions a connection begins keep
// their savepoints' and statements' journals in memory (SQLite's temp_store
// MEMORY) instead of writing them to a file past their first 64 KiB: a
// savepoint that changes thousands of stored pages copies each one as it
// was, once, and those copies then cost no write. Nothing of it is needed
// after a crash (a transaction that did not commit is simply not there), so
// it changes what a crash leaves in no way. A connection whose temporary
// database is open is left with its setting. Made before the transaction
// begins (one already begun keeps its journals where it began them); the
// setting is the connection's own and is put back when the guard ends,
// before the connection can go back to the kept set.
#pragma once

#include <cstdint>

#include "storage/sqlite.h"

namespace talix::storage {

class JournalsInMemory {
public:
    explicit JournalsInMemory(Connection& db);
    ~JournalsInMemory();
    JournalsInMemory(const JournalsInMemory&) = delete;
    JournalsInMemory& operator=(const JournalsInMemory&) = delete;

private:
    Connection& m_db;
    std::int64_t m_previous = 0;  // DEFAULT
    bool m_changed = false;
};

}  // namespace talix::storage
