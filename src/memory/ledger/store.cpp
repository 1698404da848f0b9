#include "memory/ledger/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "memory/ledger/migrations.h"

namespace talix::memory::ledger {

Result<MemoryStore> MemoryStore::open(const std::string& path) {
    auto db = TRY(storage::Connection::open(path, {.mode = storage::OpenMode::ReadWriteCreate, .uri = false}));
    if (::chmod(path.c_str(), 0600) != 0) return fail(std::strerror(errno));
    // The time-out is in force before the pragmas: switching a new file to
    // write-ahead logging needs the file's lock, which a store opening the
    // same new file at the same moment may hold.
    TRY(db.set_busy_timeout(5000));
    TRY(db.exec(
        "PRAGMA foreign_keys = ON;"
        "PRAGMA journal_mode = WAL;"
        "PRAGMA busy_timeout = 5000;"
        "PRAGMA secure_delete = ON"));
    TRY(apply_migrations(db));
    return MemoryStore(std::move(db));
}

}  // namespace talix::memory::ledger
