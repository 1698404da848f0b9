#include "storage/file_schema_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "storage/sqlite.h"

namespace talix::storage {

std::optional<FileIdentity> read_file_identity(const std::filesystem::path& file) {
    struct statx info {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
    const bool born = (info.stx_mask & STATX_BTIME) != 0;
    return FileIdentity{.device = ::makedev(info.stx_dev_major, info.stx_dev_minor),
                        .inode = info.stx_ino,
                        .birth_seconds = born ? info.stx_btime.tv_sec : 0,
                        .birth_nanoseconds = born ? info.stx_btime.tv_nsec : 0u};
}

std::optional<FileSchemaMark> read_file_schema_mark(const std::filesystem::path& file, Connection& db) {
    const auto identity = read_file_identity(file);
    if (!identity) return std::nullopt;
    auto version =
        db.query_one_cached("PRAGMA schema_version", [](const Statement& s) { return s.column_int64(0); });
    if (!version || !*version || **version == 0) return std::nullopt;
    return FileSchemaMark{.device = identity->device,
                          .inode = identity->inode,
                          .birth_seconds = identity->birth_seconds,
                          .birth_nanoseconds = identity->birth_nanoseconds,
                          .schema_version = **version};
}

bool FileSchemaMarks::holds(const std::string& key, const FileSchemaMark& mark) {
    const std::lock_guard guard(m_mutex);
    const auto found = m_marks.find(key);
    return found != m_marks.end() && found->second == mark;
}

void FileSchemaMarks::remember(const std::string& key, const FileSchemaMark& mark) {
    const std::lock_guard guard(m_mutex);
    m_marks.insert_or_assign(key, mark);
}

void FileSchemaMarks::forget(const std::string& key) {
    const std::lock_guard guard(m_mutex);
    m_marks.erase(key);
}

}  // namespace talix::storage
