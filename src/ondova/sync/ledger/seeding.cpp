#include "accounts/account_authority.h"
#include "ondova/sync/ledger/store.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

Result<void> ensure_default_ondova_sync(storage::Connection& db) {
    const auto active = TRY(accounts::authority::current(db));
    if (!active) return {};
    const auto count = [&](std::string_view sql) -> Result<std::int64_t> {
        auto found = TRY(db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); },
                                      active->owner_account_ref));
        return found.value_or(0);
    };
    if (TRY(count("SELECT COUNT(*) FROM ondova_sync_state WHERE owner_account_ref = ?1 AND id = 'default'")) == 0) {
        TRY(upsert_ondova_sync_state(db, identity::default_ondova_sync_state()));
    }
    for (const auto& domain : identity::default_ondova_sync_domains()) TRY(upsert_ondova_domain(db, domain, false));
    if (TRY(count("SELECT COUNT(*) FROM ondova_talix_node_summary WHERE owner_account_ref = ?1")) == 0) {
        TRY(upsert_ondova_memory_summary(db, identity::default_ondova_talix_node_memory()));
    }
    return {};
}

}  // namespace talix::ondova::ledger
