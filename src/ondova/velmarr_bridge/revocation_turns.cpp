// What a phone's revocation does to the bridge rows its trust produced:
// requested activations are rejected, queued turns end at once, running
// turns are fenced and wait in 'cancellation_pending' until the runtime has
// really stopped their run.
#include <utility>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/outbound.h"
#include "ondova/velmarr_bridge.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "ondova/velmarr_bridge/remote_pass.h"
#include "ondova/velmarr_bridge/remote_turns.h"
#include "storage/sqlite.h"
#include "velmarr/fences.h"

namespace talix::ondova::velmarr_bridge {

namespace revocation_turns_detail {

constexpr std::string_view PENDING_SUMMARY = "Trusted-device revocation is waiting for exact provider termination";
constexpr std::string_view REVOKED_ACTIVATION = "Activation rejected because its trusted Ondova device was revoked";

velmarr::ContinuityRunIdentity run_of(const VelmarrPendingCancellation& pending) {
    return {pending.owner_account_ref, pending.talix_session_id, pending.request_id};
}

struct OpenTurn {
    std::string request_id;
    std::string conversation_id;
    std::string lifecycle_id;
    std::string state;
    std::optional<std::string> model_id;
    std::string talix_session_id;
};

}  // namespace revocation_turns_detail

using namespace revocation_turns_detail;

Result<std::vector<std::string>> reject_velmarr_activations_for_trust(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view trust_id, const identity::OndovaInstallationIdentity& installation,
    const identity::OndovaSigningKey& signing_key) {
    TRY(accounts::authority::assert_unchanged(database, authority));
    const auto activations = TRY(database.query_all(
        "SELECT activation_id FROM velmarr_activations WHERE owner_account_ref = ?1 AND trust_id = ?2 "
        "AND status = 'requested' ORDER BY requested_at ASC, activation_id ASC",
        [](const storage::Statement& r) { return r.column_text(0); }, authority.owner_account_ref, trust_id));
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    const VelmarrSigner signer{installation, signing_key, keys};
    std::vector<std::string> events;
    for (const std::string& activation : activations) {
        const auto receipt = TRY(materialize_velmarr_activation_receipt_with_status(
            database, authority, activation, signer, "rejected", std::string(REVOKED_ACTIVATION)));
        if (receipt)
            events.push_back(deterministic_velmarr_id("event.velmarr.activation", authority.owner_account_ref,
                                                      activation, "receipted"));
    }
    TRY(accounts::authority::assert_unchanged(database, authority));
    return events;
}

Result<VelmarrTrustRevocationPlan> prepare_velmarr_turns_for_trust_revocation(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view trust_id, std::string_view now, const identity::OndovaInstallationIdentity& installation,
    const identity::OndovaSigningKey& signing_key, const std::shared_ptr<velmarr::VelmarrRuntime>& runtime) {
    TRY(accounts::authority::assert_unchanged(database, authority));
    const auto turns = TRY(database.query_all(
        "SELECT request_id, conversation_id, lifecycle_id, state, model_id, talix_session_id FROM velmarr_remote_turns "
        "WHERE owner_account_ref = ?1 AND trust_id = ?2 AND state IN ('queued', 'running') "
        "ORDER BY queued_at ASC, request_id ASC",
        [](const storage::Statement& r) {
            return OpenTurn{r.column_text(0), r.column_text(1), r.column_text(2),
                            r.column_text(3), r.column_optional_text(4), r.column_text(5)};
        },
        authority.owner_account_ref, trust_id));
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    const VelmarrSigner signer{installation, signing_key, keys};
    VelmarrTrustRevocationPlan plan;
    // Every fence taken so far is released when a later step fails: the
    // caller's rollback undoes the rows, and no fence may outlive them.
    auto prepared = [&]() -> Result<void> {
        for (const OpenTurn& turn : turns) {
            if (turn.state == "queued") {
                const auto ended = TRY(terminalize_invalid_velmarr_turn_in_transaction(
                    database, authority, signer, turn.request_id, turn.conversation_id, turn.lifecycle_id,
                    std::nullopt, "queued", now));
                if (!ended) return fail("Revoked queued Velmarr turn still matched current execution authority");
                plan.terminal_event_ids.push_back(*ended);
                continue;
            }
            VelmarrPendingCancellation pending{authority.owner_account_ref, turn.request_id, turn.conversation_id,
                                               turn.talix_session_id,      turn.lifecycle_id, turn.model_id,
                                               runtime != nullptr};
            if (runtime) TRY(velmarr::register_continuity_cancellation_fence(*runtime, run_of(pending)));
            plan.pending_cancellations.push_back(pending);
            if (auto done = database.execute(
                    "UPDATE velmarr_remote_turns SET state = 'cancellation_pending', error_summary = ?3, "
                    "updated_at = ?4 WHERE owner_account_ref = ?1 AND request_id = ?2 AND state = 'running'",
                    authority.owner_account_ref, turn.request_id, PENDING_SUMMARY, now);
                !done) {
                return fail("Unable to fence running Velmarr turn for cancellation: " + done.error());
            }
            if (database.changes() != 1) return fail("Running Velmarr turn changed before its cancellation fence committed");
        }
        return accounts::authority::assert_unchanged(database, authority);
    }();
    if (!prepared) {
        release_velmarr_trust_revocation_plan(plan.pending_cancellations, runtime);
        return fail(prepared.error());
    }
    return plan;
}

void release_velmarr_trust_revocation_plan(const std::vector<VelmarrPendingCancellation>& pending,
                                           const std::shared_ptr<velmarr::VelmarrRuntime>& runtime) {
    if (!runtime) return;
    for (const auto& one : pending)
        if (one.fence_registered) velmarr::release_continuity_cancellation_fence(*runtime, run_of(one));
}

Result<std::string> finalize_velmarr_pending_cancellation(storage::Connection& database,
                                                          const accounts::authority::ActiveAccountAuthority& authority,
                                                          const identity::OndovaInstallationIdentity& installation,
                                                          const identity::OndovaSigningKey& signing_key,
                                                          const VelmarrPendingCancellation& pending) {
    const std::string now = now_rfc3339();
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    const VelmarrSigner signer{installation, signing_key, keys};
    auto transaction = storage::Transaction::begin(database);
    if (!transaction) return fail("Unable to begin confirmed Velmarr cancellation: " + transaction.error());
    TRY(accounts::authority::assert_unchanged(database, authority));
    const auto ended = TRY(terminalize_invalid_velmarr_turn_in_transaction(
        database, authority, signer, pending.request_id, pending.conversation_id, pending.lifecycle_id,
        pending.model_id, "cancellation_pending", now));
    if (!ended) return fail("Confirmed Velmarr cancellation no longer matched a fenced turn");
    TRY(accounts::authority::assert_unchanged(database, authority));
    if (auto done = transaction->commit(); !done)
        return fail("Unable to commit confirmed Velmarr cancellation: " + done.error());
    return *ended;
}

Result<void> complete_velmarr_trust_revocation_plan(storage::Connection& database,
                                                    const accounts::authority::ActiveAccountAuthority& authority,
                                                    const identity::OndovaInstallationIdentity& installation,
                                                    const identity::OndovaSigningKey& signing_key,
                                                    const std::vector<VelmarrPendingCancellation>& pending,
                                                    const std::shared_ptr<velmarr::VelmarrRuntime>& runtime) {
    if (!runtime) return fail(std::string(VELMARR_RUNTIME_UNAVAILABLE));
    for (const auto& one : pending) {
        // Only a confirmed stop of the run's processes ends the turn.
        TRY(velmarr::cancel_registered_continuity_run_exact(*runtime, run_of(one)));
        auto event = TRY(finalize_velmarr_pending_cancellation(database, authority, installation, signing_key, one));
        outbound::notify_peer_outbox_enqueued(std::move(event));
    }
    return {};
}

Result<bool> finalize_one_pending_velmarr_cancellation(storage::Connection& database, velmarr::VelmarrRuntime& runtime,
                                                       const identity::OndovaInstallationIdentity& installation,
                                                       const identity::OndovaSigningKey& signing_key) {
    const auto authority = TRY(accounts::authority::current(database));
    if (!authority) return fail(std::string(NOBODY_SIGNED_IN));
    const auto row = TRY(database.query_one_cached(
        "SELECT request_id, conversation_id, talix_session_id, lifecycle_id, model_id FROM velmarr_remote_turns "
        "WHERE owner_account_ref = ?1 AND state = 'cancellation_pending' ORDER BY updated_at ASC, request_id ASC "
        "LIMIT 1",
        [&](const storage::Statement& r) {
            return VelmarrPendingCancellation{authority->owner_account_ref, r.column_text(0), r.column_text(1),
                                              r.column_text(2),            r.column_text(3), r.column_optional_text(4),
                                              true};
        },
        authority->owner_account_ref));
    if (!row) return false;
    TRY(velmarr::register_continuity_cancellation_fence(runtime, run_of(*row)));
    TRY(velmarr::cancel_registered_continuity_run_exact(runtime, run_of(*row)));
    auto event = TRY(finalize_velmarr_pending_cancellation(database, *authority, installation, signing_key, *row));
    outbound::notify_peer_outbox_enqueued(std::move(event));
    return true;
}

}  // namespace talix::ondova::velmarr_bridge
