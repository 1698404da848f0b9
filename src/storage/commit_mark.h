// Whether a database file may have changed since an earlier look, told
// without reading the database: a read transaction costs shared-memory
// locks and, after a few idle seconds, cold caches, which is what a worker
// that looks every few seconds pays most of its time for.
#pragma once

#include <cstdint>
#include <string>

namespace talix::storage {

// Commits made to one database file through this process's connections,
// each counted by the connection's write-ahead-log hook once the commit is
// visible to readers, and the file's write-ahead log as the file system has
// it (identity, size, modification time), which a commit from another
// process moves. Two equal marks read at two moments mean no connection of
// this process committed to the file in between; a commit from elsewhere
// shows as a changed log unless it left both the log's size and its time as
// they were (a log written again from its start within the file system's
// time granularity), so a caller that must know for certain still reads
// PRAGMA data_version when marks differ and now and then when they agree.
// Connections whose hook was replaced (PRAGMA wal_autocheckpoint) and
// databases not in write-ahead-log mode are not counted.
struct CommitMark {
    std::uint64_t commits = 0;
    bool log_present = false;
    std::uint64_t log_device = 0;
    std::uint64_t log_inode = 0;
    std::int64_t log_size = 0;
    std::int64_t log_modified_ns = 0;
    bool operator==(const CommitMark&) const = default;
};

// The mark of `file`, named as SQLite names it (Connection::main_file_name).
CommitMark commit_mark(const std::string& file);

namespace detail {
// From the write-ahead-log hook, after each commit to `file`.
void count_commit(const char* file);
}  // namespace detail

}  // namespace talix::storage
