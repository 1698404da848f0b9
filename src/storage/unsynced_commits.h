// Commits a connection makes while an UnsyncedCommits lives do not wait for
// the write-ahead log to reach the disk (SQLite's synchronous NORMAL): in
// write-ahead-log mode the database is never left damaged that way, and a
// power cut loses at most the last such commits, whole. Only for writes the
// program makes again from what it still has when they are lost (a schema
// step that runs again, an index built again from its files). The next
// commit at the usual setting, from any connection, or a checkpoint syncs
// the log with them. The setting is the connection's own; it is put back
// when the guard ends, before the connection can go back to the kept set.
#pragma once

#include <cstdint>
#include <string>

#include "storage/sqlite.h"

namespace talix::storage {

class UnsyncedCommits {
public:
    explicit UnsyncedCommits(Connection& db) : m_db(db) {
        auto level = m_db.query_one("PRAGMA synchronous", [](const Statement& s) { return s.column_int64(0); });
        if (!level || !*level) return;
        m_previous = **level;
        m_unsynced = m_db.exec("PRAGMA synchronous = NORMAL").has_value();
    }
    ~UnsyncedCommits() {
        if (m_unsynced) (void)m_db.exec("PRAGMA synchronous = " + std::to_string(m_previous));
    }
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

private:
    Connection& m_db;
    std::int64_t m_previous = 2;  // FULL
    bool m_unsynced = false;
};

}  // namespace talix::storage
