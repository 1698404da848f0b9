#include "ondova/pairing/teardown.h"

#include "ondova/sync/ledger/store.h"
#include "storage/sqlite.h"

namespace talix::ondova::pairing {

namespace {

// Runs one change and answers how many rows it touched, or `prefix` with the
// database's error.
Result<std::int64_t> changed_rows(storage::Connection& db, std::string_view prefix, std::string_view sql,
                                  std::string_view owner, std::string_view device_id) {
    if (auto done = db.execute(sql, owner, device_id); !done) return fail(std::string(prefix) + done.error());
    return static_cast<std::int64_t>(db.changes());
}

}  // namespace

Result<OndovaTrustTeardownCounts> finalize_ondova_trust_teardown(storage::Connection& db,
                                                                 std::string_view owner_account_ref,
                                                                 std::string_view device_id, std::string_view now,
                                                                 const std::optional<std::string>& status_text) {
    OndovaTrustTeardownCounts counts;
    counts.cleared_cursor_count =
        TRY(changed_rows(db, "Unable to clear continuity cursors: ",
                         "DELETE FROM ondova_continuity_cursors WHERE owner_account_ref = ?1 AND device_id = ?2",
                         owner_account_ref, device_id));
    counts.cleared_served_cursor_count = TRY(
        changed_rows(db, "Unable to clear served continuity cursors: ",
                     "DELETE FROM ondova_continuity_served_cursors WHERE owner_account_ref = ?1 AND device_id = ?2",
                     owner_account_ref, device_id));
    TRY(changed_rows(db, "Unable to clear pairing idempotency state: ",
                     "DELETE FROM ondova_continuity_idempotency WHERE owner_account_ref = ?1 AND trusted_device_id = ?2",
                     owner_account_ref, device_id));
    counts.abandoned_gap_count =
        TRY(changed_rows(db, "Unable to abandon revoked-device gaps: ",
                         "UPDATE ondova_continuity_gaps SET status = 'abandoned' "
                         "WHERE owner_account_ref = ?1 AND device_id = ?2 AND status = 'requested'",
                         owner_account_ref, device_id));

    auto remaining = db.query_one(
        "SELECT COUNT(*) FROM ondova_trusted_devices WHERE owner_account_ref = ?1 AND state <> 'revoked'",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner_account_ref);
    if (!remaining) return fail("Unable to count the remaining trusted devices: " + remaining.error());
    if (remaining->value_or(0) > 0) return counts;

    if (auto cleared = db.execute("DELETE FROM ondova_sync_cursors WHERE owner_account_ref = ?1", owner_account_ref);
        !cleared)
        return fail("Unable to clear legacy sync cursors: " + cleared.error());
    counts.cleared_legacy_cursor_count = static_cast<std::int64_t>(db.changes());

    auto state = TRY(ledger::load_ondova_sync_state(db));
    state.sync_mode = "not_paired";
    state.pairing_status = "ready_to_pair";
    state.last_sync_at.reset();
    state.last_peer_error_code.reset();
    state.last_peer_error_message.reset();
    state.last_peer_error_at.reset();
    state.status = status_text ? *status_text : std::string(TRUST_REMOVED_STATUS);
    state.updated_at = std::string(now);
    TRY(ledger::upsert_ondova_sync_state(db, state));

    if (auto cleared = db.execute(
            "UPDATE ondova_sync_state SET peer_callback_url = NULL WHERE owner_account_ref = ?1 AND id = 'default'",
            owner_account_ref);
        !cleared)
        return fail("Unable to clear the revoked peer callback: " + cleared.error());
    return counts;
}

}  // namespace talix::ondova::pairing
