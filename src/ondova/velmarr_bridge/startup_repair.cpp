#include "ondova/velmarr_bridge/startup_repair.h"

#include <vector>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/ledger/validation.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/outbound.h"
#include "ondova/velmarr_bridge.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "ondova/velmarr_bridge/remote_turns.h"
#include "storage/sqlite.h"
#include "velmarr/fences.h"

namespace talix::ondova::velmarr_bridge {

namespace startup_repair_detail {

struct RunningTurn {
    std::string request_id;
    std::string conversation_id;
    std::string lifecycle_id;
    std::optional<std::string> model_id;
};

Result<std::vector<RunningTurn>> running_turns(storage::Connection& db, std::string_view owner, bool unsealed_only) {
    return db.query_all(std::string("SELECT request_id, conversation_id, lifecycle_id, model_id FROM "
                                    "velmarr_remote_turns WHERE owner_account_ref = ?1 AND state = 'running'") +
                            (unsealed_only ? " AND protected_terminal_json IS NULL" : "") +
                            " ORDER BY started_at ASC, request_id ASC",
                        [](const storage::Statement& r) {
                            return RunningTurn{r.column_text(0), r.column_text(1), r.column_text(2),
                                               r.column_optional_text(3)};
                        },
                        owner);
}

// Phase A: every running turn whose provenance went stale while the
// process was down ends in one transaction.
Result<void> end_stale_running_turns(storage::Connection& db,
                                     const accounts::authority::ActiveAccountAuthority& authority,
                                     const VelmarrSigner& signer, const std::string& now) {
    std::vector<std::string> rung;
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin Velmarr startup authority repair: " + transaction.error());
    TRY(accounts::authority::assert_unchanged(db, authority));
    for (const RunningTurn& turn : TRY(running_turns(db, authority.owner_account_ref, false))) {
        const auto ended = TRY(terminalize_invalid_velmarr_turn_in_transaction(
            db, authority, signer, turn.request_id, turn.conversation_id, turn.lifecycle_id, turn.model_id, "running",
            now));
        if (ended) rung.push_back(*ended);
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    if (auto done = transaction->commit(); !done) return fail("Unable to commit startup authority repair: " + done.error());
    for (auto& id : rung) outbound::notify_peer_outbox_enqueued(std::move(id));
    return {};
}

// Phase B: a result the runtime recorded before the stop ends its turn.
Result<void> export_recorded_results(storage::Connection& db,
                                     const accounts::authority::ActiveAccountAuthority& authority,
                                     const VelmarrSigner& signer, const VelmarrTerminalLookup& lookup) {
    struct Seated {
        std::string request_id;
        std::string session_id;
        std::string runtime_id;
        std::string model_id;
    };
    const auto turns = TRY(db.query_all(
        "SELECT request_id, talix_session_id, runtime_id, model_id FROM velmarr_remote_turns "
        "WHERE owner_account_ref = ?1 AND state = 'running' AND protected_terminal_json IS NULL "
        "AND runtime_id IS NOT NULL AND model_id IS NOT NULL ORDER BY started_at ASC, request_id ASC",
        [](const storage::Statement& r) {
            return Seated{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3)};
        },
        authority.owner_account_ref));
    for (const Seated& turn : turns) {
        const auto result =
            TRY(lookup(authority.owner_account_ref, turn.session_id, turn.request_id, turn.runtime_id, turn.model_id));
        if (result) TRY(persist_and_export_velmarr_terminal_result(db, authority, signer, *result));
    }
    return {};
}

// Phase C: what is left ran when the process stopped; its outcome is
// unknown. Each turn ends in a transaction of its own.
Result<void> interrupt_remaining(storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
                                 const VelmarrSigner& signer, const std::string& now) {
    for (const RunningTurn& turn : TRY(running_turns(db, authority.owner_account_ref, true))) {
        auto transaction = storage::Transaction::begin(db);
        if (!transaction) return fail("Unable to begin interrupted status: " + transaction.error());
        const auto receipt = TRY(emit_velmarr_turn_status(db, authority, signer, turn.request_id, turn.conversation_id,
                                                          turn.lifecycle_id, turn.model_id, "interrupted_by_restart",
                                                          RESTART_STATUS_MESSAGE));
        TRY(db.execute("UPDATE velmarr_remote_turns SET state = 'interrupted_by_restart', terminal_receipt_id = ?3, "
                       "terminal_at = ?4, updated_at = ?4, error_summary = ?5 WHERE owner_account_ref = ?1 "
                       "AND request_id = ?2 AND state = 'running' AND protected_terminal_json IS NULL",
                       authority.owner_account_ref, turn.request_id, receipt, now, RESTART_SUMMARY));
        if (db.changes() != 1) return fail("Velmarr running turn changed during startup repair");
        if (auto done = transaction->commit(); !done) return fail("Unable to commit interrupted status: " + done.error());
        outbound::notify_peer_outbox_enqueued(
            deterministic_velmarr_id("event.velmarr.turn", authority.owner_account_ref, turn.request_id,
                                     "interrupted_by_restart"));
    }
    return {};
}

// Phase D: the device's stored Velmarr events, projected again for each
// live trusted session, newest first.
Result<void> repair_projection_per_session(storage::Connection& db,
                                           const accounts::authority::ActiveAccountAuthority& authority,
                                           const std::string& now) {
    const auto sessions = TRY(db.query_all(
        "SELECT s.session_id, d.device_id, s.device_binding_key_id FROM ondova_device_sessions AS s "
        "JOIN ondova_trusted_devices AS d ON d.owner_account_ref = s.owner_account_ref AND d.trust_id = s.trust_id "
        "WHERE s.owner_account_ref = ?1 AND d.state = 'trusted' AND d.revoked_at IS NULL AND s.revoked_at IS NULL "
        "AND s.expires_at > ?2 ORDER BY s.issued_at DESC",
        [](const storage::Statement& r) {
            return ledger::ContinuityAuthContext{r.column_text(1), r.column_text(0), r.column_text(2), ""};
        },
        authority.owner_account_ref, now));
    for (const auto& auth : sessions) TRY(repair_velmarr_ledger_projection_for_authority(db, authority, auth));
    return {};
}

// Before phase D: every sign-in runs this repair, so here the phone's
// conversations of the same account go on under the new generation.
Result<void> carry_bindings_forward(storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
                                    const std::string& now) {
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin Velmarr conversation carry-over: " + transaction.error());
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(carry_velmarr_bindings_forward(db, authority, now));
    if (auto done = transaction->commit(); !done)
        return fail("Unable to commit Velmarr conversation carry-over: " + done.error());
    return {};
}

}  // namespace startup_repair_detail

using namespace startup_repair_detail;

Result<void> repair_velmarr_remote_turns_on_startup_with_lookup(storage::Connection& db, const VelmarrSigner* signer,
                                                                const VelmarrTerminalLookup& lookup) {
    const std::string now = now_rfc3339();
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return {};
    if (signer) {
        TRY(end_stale_running_turns(db, *authority, *signer, now));
        TRY(export_recorded_results(db, *authority, *signer, lookup));
        TRY(interrupt_remaining(db, *authority, *signer, now));
    }
    TRY(carry_bindings_forward(db, *authority, now));
    return repair_projection_per_session(db, *authority, now);
}

}  // namespace talix::ondova::velmarr_bridge
