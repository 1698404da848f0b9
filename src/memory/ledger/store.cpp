#include "memory/ledger/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "memory/ledger/migrations.h"
#include "storage/file_schema_mark.h"

namespace talix::memory::ledger {

namespace {

// The file private to its owner. A file already 0600 is left alone: a chmod
// writes the inode (its change time) even when the mode stays, and the
// scheduler opens this file on every tick.
Result<void> keep_private(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600) return {};
    if (::chmod(path.c_str(), 0600) != 0) return fail(std::strerror(errno));
    return {};
}

Result<storage::Connection> open_connection(const std::string& path) {
    auto db = TRY(storage::Connection::open(path, {.mode = storage::OpenMode::ReadWriteCreate, .uri = false}));
    TRY(keep_private(path));
    // Foreign keys, the busy time-out, then write-ahead logging, whose switch
    // on a new file waits for a store opening the same file at that moment.
    TRY(db.apply_recipe({.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true}));
    TRY(db.exec("PRAGMA secure_delete = ON"));
    return db;
}

// The recipe of open_connection, for a connection kept across opens: the
// same file (device and inode) gets the same idle connection back, with its
// parsed schema and page cache.
constexpr storage::KeptRecipe KEPT_RECIPE{
    .open = {.mode = storage::OpenMode::ReadWriteCreate, .uri = false},
    .options = {.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true},
    .setup_sql = "PRAGMA secure_delete = ON"};

Result<storage::Connection> open_kept_connection(const std::string& path) {
    auto db = TRY(storage::Connection::open_kept(path, KEPT_RECIPE));
    TRY(keep_private(path));
    return db;
}

// The files whose migrations this process ran to their end, by absolute path.
storage::FileSchemaMarks& migrated_files() {
    static auto* marks = new storage::FileSchemaMarks();
    return *marks;
}

std::string file_key(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return absolute.lexically_normal().native();
}

}  // namespace

Result<MemoryStore> MemoryStore::open(const std::string& path) {
    auto db = TRY(open_connection(path));
    TRY(apply_migrations(db));
    return MemoryStore(std::move(db));
}

Result<MemoryStore> MemoryStore::open_without_migrating(const std::string& path) {
    return MemoryStore(TRY(open_connection(path)));
}

Result<MemoryStore> MemoryStore::open_migrated_once(const std::string& path) {
    auto db = TRY(open_kept_connection(path));
    const std::string key = file_key(path);
    const auto before = storage::read_file_schema_mark(path, db);
    if (before && migrated_files().holds(key, *before)) return MemoryStore(std::move(db));
    migrated_files().forget(key);
    TRY(apply_migrations(db));
    if (const auto after = storage::read_file_schema_mark(path, db)) migrated_files().remember(key, *after);
    return MemoryStore(std::move(db));
}

void checkpoint_after_rewrite(storage::Connection& db) {
    (void)db.query_one("PRAGMA wal_checkpoint(TRUNCATE)", [](const storage::Statement& s) { return s.column_int64(0); });
}

}  // namespace talix::memory::ledger
