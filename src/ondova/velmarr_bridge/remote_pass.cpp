#include "ondova/velmarr_bridge/remote_pass.h"

#include "common/ids.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/outbound.h"
#include "ondova/velmarr_bridge.h"
#include "ondova/velmarr_bridge/currentness.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "ondova/velmarr_bridge/remote_turns.h"
#include "storage/sqlite.h"
#include "velmarr/fences.h"
#include "velmarr/runtime.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::velmarr_bridge {

namespace remote_pass_detail {

constexpr std::string_view ATTACHMENTS_UNAVAILABLE =
    "Velmarr remote attachment materialization is not yet available; provider was not called";
constexpr std::string_view POLICY_CHANGED =
    "Velmarr local model policy changed after the execution seat was receipted; provider was not called";
constexpr std::string_view PARTIAL_SEAT = "Velmarr remote turn has a partially persisted local execution seat";
constexpr std::string_view CONTENT_UNAVAILABLE = "Velmarr remote request content is unavailable";

enum class Step { claimed, settled, none };

// Everything a pass works with; the connection is dropped before the
// hand-off calls into the runtime.
struct PassContext {
    std::optional<storage::Connection> db;
    crypto::OsContinuityKeyStore os_keys;
    std::optional<crypto::OperationKeyCache> keys;
    std::optional<identity::OndovaInstallationIdentity> installation;
    std::optional<identity::OndovaSigningKey> key;
    VelmarrSigner signer() { return VelmarrSigner{*installation, *key, *keys}; }
};

Result<accounts::authority::ActiveAccountAuthority> require_signed_in(storage::Connection& db) {
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return fail(std::string(NOBODY_SIGNED_IN));
    return *authority;
}

Result<Step> claim(storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
                   const VelmarrSigner& signer, const VelmarrRemoteCandidate& candidate, std::string text,
                   const velmarr::VelmarrContinuitySeat& seat, std::optional<VelmarrRemoteClaim>& out) {
    const std::string now = now_rfc3339();
    const std::string& owner = authority.owner_account_ref;
    bool changed = false;
    std::optional<std::string> milestone;
    {
        // Immediate: the validity read and the guarded update see the same
        // rows, and a second writer waits instead of failing as busy.
        auto transaction = storage::Transaction::begin(db);
        if (!transaction) return fail("Unable to begin Velmarr remote claim: " + transaction.error());
        TRY(accounts::authority::assert_unchanged(db, authority));
        TRY(emit_velmarr_turn_status(db, authority, signer, candidate.request_id, candidate.conversation_id,
                                     candidate.lifecycle_id, std::nullopt, "queued", QUEUED_SUMMARY));
        const auto validity = TRY(load_velmarr_turn_validity(db, authority, candidate.request_id, now, "queued"));
        if (validity && validity->generation_current && validity->trust_current && validity->binding_current &&
            validity->activation_accepted) {
            if (auto done = db.execute(
                    "UPDATE velmarr_remote_turns SET state = 'running', attempt_count = attempt_count + 1, "
                    "runtime_id = ?1, model_id = ?2, started_at = ?3, updated_at = ?3 WHERE owner_account_ref = ?4 "
                    "AND request_id = ?5 AND state = 'queued' AND account_generation = ?6 AND talix_session_id = ?7",
                    seat.runtime_id, seat.model_id, now, owner, candidate.request_id, authority.authority_revision,
                    candidate.talix_session_id);
                !done) {
                return fail("Unable to claim Velmarr remote turn: " + done.error());
            }
            changed = db.changes() == 1;
        }
        if (changed) {
            TRY(emit_velmarr_turn_status(db, authority, signer, candidate.request_id, candidate.conversation_id,
                                         candidate.lifecycle_id, seat.model_id, "running",
                                         "Velmarr accepted the remote turn for local execution"));
            milestone = TRY(emit_velmarr_turn_milestone(db, authority, signer, std::nullopt, candidate.request_id,
                                                        candidate.conversation_id, candidate.lifecycle_id,
                                                        "work_started", seat.runtime_id, seat.model_id));
            TRY(accounts::authority::assert_unchanged(db, authority));
            if (auto done = transaction->commit(); !done)
                return fail("Unable to commit Velmarr remote claim: " + done.error());
        } else if (auto done = transaction->rollback(); !done) {
            return fail("Unable to release unclaimed Velmarr turn: " + done.error());
        }
    }
    if (!changed) {
        if (TRY(classify_invalid_velmarr_candidate(db, authority, signer, candidate.request_id,
                                                   candidate.conversation_id, candidate.lifecycle_id)))
            return Step::settled;
        return fail("Velmarr remote claim failed despite current durable authority");
    }
    outbound::notify_peer_outbox_enqueued(velmarr_status_event_id(owner, candidate.request_id, "running"));
    if (milestone) outbound::notify_peer_outbox_enqueued(*milestone);
    out = VelmarrRemoteClaim{authority,
                             candidate.request_id,
                             candidate.conversation_id,
                             candidate.message_id,
                             candidate.talix_session_id,
                             candidate.lifecycle_id,
                             candidate.source_device_id,
                             std::move(text),
                             seat};
    return Step::claimed;
}

// Step E: the oldest queued turn settled, claimed, or none. A turn whose
// own row can never run (a request that no longer opens or reads, a
// partially stored seat) is blocked with the error so it cannot hold back
// the account's later turns.
Result<Step> handle_candidate(storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
                              const VelmarrSigner& signer, velmarr::VelmarrRuntime& runtime,
                              std::optional<VelmarrRemoteClaim>& out) {
    const auto candidate = TRY(load_remote_candidate(db, authority));
    if (!candidate) return Step::none;
    auto block = [&](std::string_view reason) -> Result<Step> {
        TRY(block_queued_velmarr_candidate(db, authority, signer, candidate->request_id, candidate->conversation_id,
                                           candidate->lifecycle_id, reason));
        return Step::settled;
    };
    crypto::TalixSensitiveFieldCipher cipher(signer.keys);
    crypto::ContinuityFieldBinding sealing;
    sealing.revision = candidate->request_revision;
    sealing.entity_type = "velmarr.remote_turn";
    sealing.entity_id = candidate->request_id;
    sealing.field = "request";
    sealing.account_ref = authority.owner_account_ref;
    sealing.source_device_id = candidate->source_device_id;
    const auto request = cipher.reveal_json(db, sealing, candidate->protected_request_json);
    if (!request) return block(request.error());
    const auto content = request->is_object() ? request->find("content") : request->end();
    if (!request->is_object() || content == request->end() || !content->is_string())
        return block(CONTENT_UNAVAILABLE);
    const auto refs = request->find("attachmentRefs");
    const bool attachments = refs != request->end() && refs->is_array() && !refs->empty();

    const auto validity =
        TRY(load_velmarr_turn_validity(db, authority, candidate->request_id, now_rfc3339(), "queued"));
    if (validity && !(validity->generation_current && validity->trust_current && validity->binding_current &&
                      validity->activation_accepted)) {
        TRY(classify_invalid_velmarr_candidate(db, authority, signer, candidate->request_id,
                                               candidate->conversation_id, candidate->lifecycle_id));
        return Step::settled;
    }
    if (const auto reason =
            TRY(velmarr::continuity_session_block_reason_for_active_account(runtime, candidate->talix_session_id)))
        return block(*reason);
    if (attachments) return block(ATTACHMENTS_UNAVAILABLE);
    const std::string text = content->get<std::string>();
    const auto planned = TRY(velmarr::plan_continuity_turn_for_active_account(runtime, candidate->talix_session_id, text));
    velmarr::VelmarrContinuitySeat seat = planned;
    if (candidate->runtime_id && candidate->model_id) {
        if (*candidate->runtime_id != planned.runtime_id || *candidate->model_id != planned.model_id)
            return block(POLICY_CHANGED);
    } else if (candidate->runtime_id || candidate->model_id) {
        return block(PARTIAL_SEAT);
    }
    return claim(db, authority, signer, *candidate, text, seat, out);
}

Result<bool> queued_turn_exists(storage::Connection& db) {
    const auto authority = TRY(accounts::authority::active(db));
    return TRY(load_remote_candidate(db, authority)).has_value();
}

// The runtime took the claimed turn, or the turn ends 'blocked' with why it
// did not. A turn the runtime answered without starting may still sit in the
// session's queue: it is fenced and cancelled exactly first, so a blocked
// turn can never reach the provider later. The fence stays.
Result<bool> hand_off(PassContext& pass, velmarr::VelmarrRuntime& runtime, const VelmarrRemoteClaim& claimed) {
    pass.db.reset();
    const auto submitted = velmarr::submit_continuity_turn_for_active_account_with_seat(
        runtime, claimed.talix_session_id, claimed.text, {}, "queue", claimed.request_id, claimed.seat);
    if (submitted && submitted->status == "started") return false;
    std::string message =
        submitted ? "Velmarr returned unexpected submission state " + submitted->status : submitted.error();
    if (submitted) {
        const velmarr::ContinuityRunIdentity identity{claimed.authority.owner_account_ref, claimed.talix_session_id,
                                                      claimed.request_id};
        TRY(velmarr::register_continuity_cancellation_fence(runtime, identity));
        TRY(velmarr::cancel_registered_continuity_run_exact(runtime, identity));
    }
    const auto root = TRY(workspace::workspace_root());
    pass.db = TRY(workspace::open_database(root));
    TRY(fail_claimed_velmarr_remote_turn(*pass.db, claimed, pass.signer(), message));
    return queued_turn_exists(*pass.db);
}

}  // namespace remote_pass_detail

using namespace remote_pass_detail;

Result<void> fail_claimed_velmarr_remote_turn(storage::Connection& db, const VelmarrRemoteClaim& claim,
                                              const VelmarrSigner& signer, std::string_view message) {
    return block_running_velmarr_turn(db, claim.authority, signer, claim.request_id, claim.conversation_id,
                                      claim.lifecycle_id, claim.seat.model_id, message);
}

Result<bool> run_one_velmarr_remote_turn(const std::shared_ptr<velmarr::VelmarrRuntime>& runtime) {
    if (!runtime) return fail("Velmarr remote turn coordinator has no runtime");
    PassContext pass;
    {
        const auto root = TRY(workspace::workspace_root());
        TRY(workspace::initialize_workspace_at(root));
        pass.db = TRY(workspace::open_database(TRY(workspace::workspace_root())));
    }
    storage::Connection& db = *pass.db;
    if (!TRY(accounts::authority::current(db))) return false;
    identity::OsOndovaSigningKeyStore signing_keys;
    pass.installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, signing_keys));
    pass.key = TRY(identity::ondova_signing_key(*pass.installation, signing_keys));
    pass.keys.emplace(pass.os_keys);
    const VelmarrSigner signer = pass.signer();

    std::size_t background_units = 0;
    std::optional<VelmarrRemoteClaim> claimed;
    for (std::size_t iteration = 0; iteration < PASS_ITERATIONS; ++iteration) {
        if (TRY(finalize_one_pending_velmarr_cancellation(db, *runtime, *pass.installation, *pass.key))) {
            ++background_units;
            continue;
        }
        if (TRY(terminalize_one_stale_velmarr_activation_with_notify(db, signer))) {
            ++background_units;
            continue;
        }
        if (TRY(materialize_one_pending_velmarr_activation_with_notify(db, signer))) {
            ++background_units;
            continue;
        }
        const auto authority = TRY(require_signed_in(db));
        if (TRY(recover_one_velmarr_terminal_export(db, authority, signer))) {
            ++background_units;
            continue;
        }
        const Step step = TRY(handle_candidate(db, authority, signer, *runtime, claimed));
        if (step != Step::settled) break;
        const auto after = TRY(require_signed_in(db));
        if (!TRY(load_remote_candidate(db, after))) break;
    }
    if (claimed) return hand_off(pass, *runtime, *claimed);
    const bool more = background_units == PASS_ITERATIONS || TRY(queued_turn_exists(db));
    return more;
}

}  // namespace talix::ondova::velmarr_bridge
