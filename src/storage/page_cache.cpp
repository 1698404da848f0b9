#include "storage/page_cache.h"

#include <fmt/format.h>

namespace talix::storage {
namespace {

// The cache's size in KiB: the pragma gives pages when positive, KiB when
// negative.
std::optional<std::int64_t> cache_kib(Connection& db, std::int64_t pragma) {
    if (pragma < 0) return -pragma;
    auto page = db.query_one("PRAGMA page_size", [](const Statement& row) { return row.column_int64(0); });
    if (!page || !*page) return std::nullopt;
    return pragma * **page / 1024;
}

}  // namespace

WiderPageCache::WiderPageCache(Connection& db, std::int64_t kib) : m_db(db) {
    auto current = db.query_one("PRAGMA cache_size", [](const Statement& row) { return row.column_int64(0); });
    if (!current || !*current) return;
    const auto now_kib = cache_kib(db, **current);
    if (!now_kib || *now_kib >= kib) return;
    if (db.exec(fmt::format("PRAGMA cache_size = -{}", kib))) m_restore = **current;
}

WiderPageCache::~WiderPageCache() {
    // A failure leaves the wider cache: the connection works on with it.
    if (m_restore) (void)m_db.exec(fmt::format("PRAGMA cache_size = {}", *m_restore));
}

}  // namespace talix::storage
