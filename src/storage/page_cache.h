// A connection's page cache widened for one large write. SQLite's default
// cache (about 2 MB) is smaller than the pages a write of many rows dirties
// in a large database whose indexes are keyed at random (every row lands on
// another leaf of each): past it, SQLite writes dirty pages to the log before
// the commit and reads them back as the next rows touch them again. Widened
// for the write and given back after it, so memory stays as it was between
// writes. Construct it before the transaction begins and let it end after the
// commit: shrinking the cache while pages are dirty would spill them. Scopes
// nest; the inner one finds the cache widened already and keeps it. The
// connection's thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "storage/sqlite.h"

namespace talix::storage {

class WiderPageCache {
public:
    // The cache of each write of a push of up to a thousand events into a
    // ledger of hundreds of thousands (KiB).
    static constexpr std::int64_t WRITE_CACHE_KIB = 32 * 1024;

    explicit WiderPageCache(Connection& db, std::int64_t kib = WRITE_CACHE_KIB);
    WiderPageCache(const WiderPageCache&) = delete;
    WiderPageCache& operator=(const WiderPageCache&) = delete;
    ~WiderPageCache();

private:
    Connection& m_db;
    std::optional<std::int64_t> m_restore;  // the pragma's value before, when widened
};

}  // namespace talix::storage
