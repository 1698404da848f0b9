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
// Its commit count alone, without looking at the log.
std::uint64_t commits_counted(const std::string& file);

// A worker's trust in one file's commit mark: the mark it took before what
// it last read there, and how many times in a row it has answered since
// from that alone. After `limit` such times the next is refused all the
// same, so the worker reads the file and takes the mark again: a write from
// another process that the log could not show is then seen. One owner at a
// time (the caller's lock).
class CommitWatch {
public:
    explicit CommitWatch(int limit) : m_limit(limit) {}
    // `mark` of `file`, read before what the worker then read there.
    void take(std::string file, const CommitMark& mark);
    void forget() { m_taken = false; }
    // True when the file's mark is still the one taken and fewer than
    // `limit` answers in a row came from it; counts this one.
    bool unchanged();
    const std::string& file() const { return m_file; }
    const CommitMark& mark() const { return m_mark; }

private:
    int m_limit;
    bool m_taken = false;
    int m_unread = 0;
    std::string m_file;
    CommitMark m_mark;
};

namespace detail {
// From the write-ahead-log hook, after each commit to `file`.
void count_commit(const char* file);
}  // namespace detail

}  // namespace talix::storage
