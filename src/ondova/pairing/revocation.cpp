#include "ondova/pairing/revocation.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "crypto/uuid.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/outbound.h"
#include "ondova/pairing/expiry.h"
#include "ondova/pairing/session.h"
#include "ondova/velmarr_bridge.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/store.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/continuity_lock.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::pairing {

namespace {

namespace authority_ns = accounts::authority;

struct StoredTrust {
    std::string trust_id;
    std::string runtime_id;
    std::string scopes_json;
    std::string state;
    std::int64_t revision = 0;
    std::string trusted_at;
};

struct RevocationInputs {
    storage::Connection& db;
    std::string_view device_id;
    const authority_ns::ActiveAccountAuthority& authority;
    const identity::OndovaInstallationIdentity& installation;
    const identity::OndovaSigningKey& signing_key;
    const std::shared_ptr<velmarr::VelmarrRuntime>& runtime;
    std::string now;
    const std::optional<std::string>& status_text;
};

Result<json::Value> scopes_of(const std::string& text) {
    auto scopes = TRY(json::parse_strict(text));
    if (!scopes.is_array()) return fail("invalid type: expected a sequence of strings");
    for (const auto& scope : scopes)
        if (!scope.is_string()) return fail("invalid type: expected a sequence of strings");
    return scopes;
}

// Steps inside the open transaction, up to and including COMMIT.
Result<OndovaTrustRevocation> revoke_in_transaction(const RevocationInputs& in, storage::Transaction& transaction,
                                                    OndovaRevocationAftermath& aftermath) {
    storage::Connection& db = in.db;
    const std::string& owner = in.authority.owner_account_ref;
    const auto found = TRY(db.query_one(
        "SELECT trust_id, runtime_id, scopes_json, state, trust_revision, trusted_at FROM ondova_trusted_devices "
        "WHERE owner_account_ref = ?1 AND device_id = ?2",
        [](const storage::Statement& row) {
            return StoredTrust{row.column_text(0), row.column_text(1), row.column_text(2),
                               row.column_text(3), row.column_int64(4), row.column_text(5)};
        },
        owner, in.device_id));
    if (!found) return fail(std::string(TRUSTED_DEVICE_NOT_FOUND));
    const StoredTrust& trust = *found;
    const std::int64_t revision = trust.state == "revoked" ? trust.revision : trust.revision + 1;
    const json::Value scopes = TRY(scopes_of(trust.scopes_json));

    TRY(db.execute("UPDATE ondova_trusted_devices SET state = 'revoked', trust_revision = ?3, "
                   "revoked_at = COALESCE(revoked_at, ?4), last_seen_at = ?4 "
                   "WHERE owner_account_ref = ?1 AND trust_id = ?2",
                   owner, trust.trust_id, revision, in.now));
    TALIX_FAILPOINT("pairing.revoke_trust_updated");
    TRY(db.execute("UPDATE ondova_device_sessions SET revoked_at = COALESCE(revoked_at, ?3) "
                   "WHERE owner_account_ref = ?1 AND trust_id = ?2",
                   owner, trust.trust_id, in.now));

    aftermath.cancelled_turn_ids = TRY(runtime_agents::store::cancel_turns_for_device(db, owner, in.device_id));
    aftermath.notifications = TRY(velmarr_bridge::reject_velmarr_activations_for_trust(
        db, in.authority, trust.trust_id, in.installation, in.signing_key));
    aftermath.plan = TRY(velmarr_bridge::prepare_velmarr_turns_for_trust_revocation(
        db, in.authority, trust.trust_id, in.now, in.installation, in.signing_key, in.runtime));
    aftermath.notifications.insert(aftermath.notifications.end(), aftermath.plan.terminal_event_ids.begin(),
                                   aftermath.plan.terminal_event_ids.end());

    TRY(db.execute("UPDATE ondova_devices SET status = 'revoked', last_seen_at = ?3 "
                   "WHERE owner_account_ref = ?1 AND id = ?2",
                   owner, in.device_id, in.now));
    const auto counts = TRY(finalize_ondova_trust_teardown(db, owner, in.device_id, in.now, in.status_text));
    TALIX_FAILPOINT("pairing.revoke_torn_down");

    const json::Value record = {{"accountRef", owner},
                                {"capabilities", scopes},
                                {"peerDeviceId", in.device_id},
                                {"peerRuntimeId", trust.runtime_id},
                                {"state", "revoked"},
                                {"trustId", trust.trust_id},
                                {"trustRevision", revision},
                                {"trustedAt", trust.trusted_at},
                                {"trustedByDeviceId", in.installation.device_id}};
    const std::string record_hash = sha256_hex(TRY(identity::canonical_json_bytes(record)));
    json::Value receipt = {{"accountRef", owner},
                           {"receiptId", std::string(REVOCATION_RECEIPT_PREFIX) +
                                             talix::crypto::Uuid::random_v4().compact()},
                           {"redacted", true},
                           {"status", "revoked"},
                           {"summary", REVOCATION_SUMMARY},
                           {"trustRecordHash", record_hash}};
    const std::string receipt_hash = sha256_hex(TRY(identity::canonical_json_bytes(receipt)));
    auto signature =
        TRY(identity::sign_ondova_value(receipt, in.signing_key, in.installation.public_key.key_id));
    if (!receipt.is_object()) return fail("Unable to build revocation receipt");
    receipt["hash"] = receipt_hash;
    receipt["signature"] = std::move(signature);

    json::Value response = json::Value::object();
    response["messageType"] = "trust";
    response["protocolId"] = PAIRING_PROTOCOL_ID;
    response["receipt"] = std::move(receipt);
    response["record"] = record;
    response["version"] = 1;

    TRY(authority_ns::assert_unchanged(db, in.authority));
    TALIX_FAILPOINT("pairing.revoke_before_commit");
    if (auto committed = transaction.commit(); !committed)
        return fail("Unable to commit trust revocation: " + committed.error());
    return OndovaTrustRevocation{std::move(response), counts};
}

}  // namespace

Result<OndovaCommittedRevocation> commit_ondova_trust_revocation(
    storage::Connection& db, std::string_view device_id, identity::OndovaSigningKeyStore& store,
    const authority_ns::ActiveAccountAuthority& authority, const std::optional<std::string>& status_text) {
    const auto current = TRY(authority_ns::current(db));
    if (!current) return fail(std::string(authority_ns::NO_ACTIVE_ACCOUNT));
    TRY(accounts::ref::validate_account_ref(authority.owner_account_ref));
    if (authority.owner_account_ref != current->owner_account_ref) return fail(std::string(authority_ns::OTHER_ACCOUNT));
    OndovaRevocationAftermath aftermath{authority,
                                        TRY(identity::ensure_ondova_installation_identity_with_store(db, store)),
                                        {},
                                        velmarr_bridge::installed_velmarr_remote_runtime(),
                                        {},
                                        {},
                                        {}};
    aftermath.signing_key = TRY(identity::ondova_signing_key(aftermath.installation, store));

    const RevocationInputs inputs{db, device_id, authority, aftermath.installation, aftermath.signing_key,
                                  aftermath.runtime, now_rfc3339(), status_text};
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin trust revocation: " + transaction.error());
    auto revoked = revoke_in_transaction(inputs, *transaction, aftermath);
    if (!revoked) {
        if (transaction->is_open()) (void)transaction->rollback();
        velmarr_bridge::release_velmarr_trust_revocation_plan(aftermath.plan.pending_cancellations,
                                                              aftermath.runtime);
        return fail(std::move(revoked).error());
    }
    return OndovaCommittedRevocation{std::move(*revoked), std::move(aftermath)};
}

void finish_ondova_trust_revocation(storage::Connection& db, OndovaRevocationAftermath& aftermath) {
    forget_phone_link_kept_keys();
    for (auto& notification : aftermath.notifications)
        outbound::notify_peer_outbox_enqueued(std::move(notification));
    aftermath.notifications.clear();
    runtime_agents::runner::stop_turns(aftermath.authority.owner_account_ref, aftermath.cancelled_turn_ids);
    runtime_agents::runner::notify_events();
    if (auto completed = velmarr_bridge::complete_velmarr_trust_revocation_plan(
            db, aftermath.authority, aftermath.installation, aftermath.signing_key,
            aftermath.plan.pending_cancellations, aftermath.runtime);
        !completed)
        std::fprintf(stderr, "Velmarr revocation cancellation remains pending: %s\n", completed.error().c_str());
    velmarr_bridge::schedule_velmarr_remote_turn_coordinator();
    // The teardown deleted what only this phone's link kept: a damaged value
    // among it no longer locks anything.
    workspace::recheck_damaged_continuity_storage(db);
}

Result<OndovaTrustRevocation> revoke_ondova_trusted_device_for_authority_with_teardown(
    storage::Connection& db, std::string_view device_id, identity::OndovaSigningKeyStore& store,
    const authority_ns::ActiveAccountAuthority& authority, const std::optional<std::string>& status_text) {
    auto committed = TRY(commit_ondova_trust_revocation(db, device_id, store, authority, status_text));
    finish_ondova_trust_revocation(db, committed.aftermath);
    return std::move(committed.revocation);
}

Result<json::Value> revoke_ondova_trusted_device(std::string device_id) {
    TRY(workspace::initialize_workspace_at(TRY(workspace::workspace_root())));
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const std::string trimmed(unicode::trim_whitespace(device_id));
    auto revoked = [&]() -> Result<OndovaCommittedRevocation> {
        auto guard = TRY(authority_ns::transition());
        const auto account = TRY(authority_ns::current(db));
        if (!account) return fail(std::string(authority_ns::NO_ACTIVE_ACCOUNT));
        identity::OsOndovaSigningKeyStore store;
        return commit_ondova_trust_revocation(db, trimmed, store, *account, std::nullopt);
    }();
    if (!revoked) return fail(std::move(revoked).error());
    finish_ondova_trust_revocation(db, revoked->aftermath);
    if (auto state = workspace::load_state(db, root)) (void)workspace::write_snapshot_files(root, *state);
    return std::move(revoked->revocation.response);
}

}  // namespace talix::ondova::pairing
