#include "memory/ledger/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "memory/ledger/migrations.h"

namespace talix::memory::ledger {

Result<MemoryStore> MemoryStore::open(const std::string& path) {
    auto db = TRY(storage::Connection::open(path, {.mode = storage::OpenMode::ReadWriteCreate, .uri = false}));
    if (::chmod(path.c_str(), 0600) != 0) return fail(std::strerror(errno));
    // Foreign keys, the busy time-out, then write-ahead logging, whose switch
    // on a new file waits for a store opening the same file at that moment.
    TRY(db.apply_recipe({.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true}));
    TRY(db.exec("PRAGMA secure_delete = ON"));
    TRY(apply_migrations(db));
    return MemoryStore(std::move(db));
}

}  // namespace talix::memory::ledger
