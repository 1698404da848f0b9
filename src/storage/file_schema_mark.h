// What tells a database file and its schema apart within this process, for
// schema work that runs once per file rather than on every open: the file
// (device, inode and, where the file system keeps one, birth time, so a new
// file that got a removed one's inode differs) and its schema cookie (PRAGMA
// schema_version, which every schema change by any connection or process
// moves on). FileSchemaMarks remembers the mark a finished run left, per
// key; it has its own leaf lock, so any thread may use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace talix::storage {

class Connection;

// The file alone, as the file system knows it: a file put in its place (a
// new inode, or a removed one's number born again) is another.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birth_seconds = 0;  // 0 where the file system keeps no birth time
    std::uint32_t birth_nanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of `file`; none when it cannot be read (it is gone).
[[nodiscard]] std::optional<FileIdentity> read_file_identity(const std::filesystem::path& file);

struct FileSchemaMark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birth_seconds = 0;  // 0 where the file system keeps no birth time
    std::uint32_t birth_nanoseconds = 0;
    std::int64_t schema_version = 0;

    friend bool operator==(const FileSchemaMark&, const FileSchemaMark&) = default;
};

// The mark of `file` as `db` (a connection to it) sees it now; none when the
// file or the schema cookie cannot be read, or the database has no schema.
[[nodiscard]] std::optional<FileSchemaMark> read_file_schema_mark(const std::filesystem::path& file,
                                                                   Connection& db);

class FileSchemaMarks {
public:
    // True when `mark` is the one remembered for `key`.
    [[nodiscard]] bool holds(const std::string& key, const FileSchemaMark& mark);
    void remember(const std::string& key, const FileSchemaMark& mark);
    void forget(const std::string& key);

private:
    std::mutex m_mutex;
    std::map<std::string, FileSchemaMark> m_marks;
};

}  // namespace talix::storage
