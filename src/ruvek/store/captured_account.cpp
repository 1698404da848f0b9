#include "ruvek/store/captured_account.h"

#include "storage/sqlite.h"

namespace talix::ruvek::store {

Result<void> verify_captured_account(storage::Connection& db, std::int64_t account_id, std::string_view owner) {
    const auto count = [](const storage::Statement& s) { return s.column_int64(0); };
    auto signed_in = db.query_one(
        "SELECT COUNT(*) FROM account_state WHERE id = 'default' AND account_id = ?1 AND signed_in = 1", count,
        account_id);
    if (!signed_in) return fail("Ruvek requires an active signed-in account authority");
    auto active = db.query_one(
        "SELECT COUNT(*) FROM ondova_account_authority WHERE id = 'default' AND active_account_ref = ?1"
        " AND transition_state = 'active'",
        count, owner);
    if (!active) return fail("Ruvek requires a durable active account authority");
    if (signed_in->value_or(0) != 1 || active->value_or(0) != 1) {
        return fail("Ruvek captured account authority is no longer active");
    }
    return {};
}

}  // namespace talix::ruvek::store
