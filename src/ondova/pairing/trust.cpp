#include <string>

#include "base/failpoint.h"
#include "common/ids.h"
#include "common/rfc3339.h"
#include "crypto/uuid.h"
#include "dispatcher/record_codec.h"
#include "ondova/identity/documents.h"
#include "ondova/identity/signature.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/session.h"
#include "ondova/sync/ledger/store.h"

namespace talix::ondova::pairing {

namespace {

struct ExistingTrust {
    std::string trust_id;
    std::int64_t revision = 0;
};

}  // namespace

Result<json::Value> commit_pairing_consume(const PairingConsumeContext& context) {
    storage::Connection& db = context.db;
    const std::string& owner = context.authority.owner_account_ref;
    const OndovaConsumeRequest& request = context.request;
    const auto& device = request.device;
    const auto& key = device.public_key;
    const std::string& now = context.now_text;

    auto find = TRY(db.prepare(std::string("SELECT ") + std::string(BOOTSTRAP_COLUMNS) +
                               " FROM ondova_pairing_bootstraps WHERE owner_account_ref = ?1 AND setup_code_hash = ?2"));
    TRY(find.bind_all(owner, context.setup_code_hash));
    auto found = TRY(find.query_one(pairing_session_record_from_row));
    if (!found) return fail("pairing_code_invalid: setup code is invalid, expired, or already removed");
    const OndovaPairingSessionRecord bootstrap = std::move(*found);
    if (context.code_matched) *context.code_matched = true;
    if (bootstrap.status == "expired") return fail("pairing_code_expired: setup code has expired");
    if (bootstrap.status != "pending") return fail("pairing_replay: setup code has already been consumed or expired");
    const auto expiry = common::parse_rfc3339(bootstrap.expires_at);
    if (!expiry) return fail("pairing_repair_required: bootstrap expiry is invalid");
    if (context.now >= *expiry) return fail("pairing_code_expired: setup code has expired");
    TRY(validate_consume_request_time(request.requested_at, bootstrap, context.now));

    const auto reused = TRY(db.query_one(
        "SELECT 1 FROM ondova_pairing_bootstraps WHERE owner_account_ref = ?1 AND consume_id = ?2",
        [](const storage::Statement&) { return true; }, owner, request.consume_id));
    if (reused) return fail("pairing_replay: consumeId has already been accepted");

    const auto existing = TRY(db.query_one(
        "SELECT trust_id, trust_revision FROM ondova_trusted_devices WHERE owner_account_ref = ?1 AND device_id = ?2",
        [](const storage::Statement& row) { return ExistingTrust{row.column_text(0), row.column_int64(1)}; }, owner,
        device.device_id));
    const std::string trust_id =
        existing ? existing->trust_id : "trust.ondova.phone." + talix::crypto::Uuid::random_v4().compact();
    const std::int64_t revision = existing ? existing->revision + 1 : 1;
    const std::string session_id = "session.continuity." + talix::crypto::Uuid::random_v4().compact();

    const json::Value scopes = request.requested_capabilities;
    const std::string scopes_json = TRY(json::write_compact(scopes));
    const std::string agent_ids_json = TRY(json::write_compact(json::Value(request.runtime.agent_ids)));
    const std::string metadata_json = TRY(json::write_compact(json::Value{{"accountRef", owner},
                                                                         {"consumeId", request.consume_id},
                                                                         {"contract", PAIRING_PROTOCOL_ID},
                                                                         {"pairingSessionId", bootstrap.id},
                                                                         {"sessionId", session_id}}));

    if (auto written = db.execute(
            "INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
            "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
            "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
            "trusted_by_device_id, last_seen_at, revoked_at, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?10, ?11, ?12, ?13, ?14, ?15, ?16, 'trusted', ?17, ?18, ?19, ?20, NULL, ?21) "
            "ON CONFLICT (owner_account_ref, device_id) DO UPDATE SET display_name = excluded.display_name, "
            "product = excluded.product, kind = excluded.kind, platform = excluded.platform, "
            "public_key_algorithm = excluded.public_key_algorithm, public_key_id = excluded.public_key_id, "
            "public_key_value = excluded.public_key_value, public_key_thumbprint = excluded.public_key_thumbprint, "
            "runtime_id = excluded.runtime_id, runtime_kind = excluded.runtime_kind, "
            "runtime_version = excluded.runtime_version, runtime_agent_ids_json = excluded.runtime_agent_ids_json, "
            "scopes_json = excluded.scopes_json, state = 'trusted', trust_revision = excluded.trust_revision, "
            "trusted_at = excluded.trusted_at, trusted_by_device_id = excluded.trusted_by_device_id, "
            "last_seen_at = excluded.last_seen_at, revoked_at = NULL, metadata_json = excluded.metadata_json",
            owner, trust_id, device.device_id, device.display_name, device.product, device.kind, device.platform,
            key.algorithm, key.key_id, key.value, key.thumbprint, request.runtime.runtime_id,
            request.runtime.runtime_kind, request.runtime.version, agent_ids_json, scopes_json, revision, now,
            context.installation.device_id, now, metadata_json);
        !written)
        return fail("Unable to persist trusted device identity: " + written.error());
    TALIX_FAILPOINT("pairing.trust_written");

    TRY(db.execute("UPDATE ondova_device_sessions SET revoked_at = ?3 "
                   "WHERE owner_account_ref = ?1 AND trust_id = ?2 AND revoked_at IS NULL",
                   owner, trust_id, now));
    TRY(db.execute("INSERT INTO ondova_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
                   "scopes_json, issued_at, expires_at, last_seen_at, revoked_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6, NULL)",
                   owner, session_id, trust_id, key.key_id, scopes_json, now, context.session_expires_at));

    identity::OndovaPairedDevice companion;
    companion.owner_account_ref = owner;
    companion.id = device.device_id;
    companion.label = device.display_name;
    companion.platform = device.platform;
    companion.status = "paired";
    companion.device_fingerprint_hash = key.thumbprint;
    companion.paired_at = now;
    companion.last_seen_at = now;
    companion.metadata = json::Value{{"contract", PAIRING_PROTOCOL_ID}, {"publicKeyId", key.key_id},
                                     {"runtimeId", request.runtime.runtime_id}, {"scopes", scopes},
                                     {"sessionId", session_id}, {"trustId", trust_id},
                                     {"trustRevision", revision}};
    TRY(ledger::upsert_ondova_device(db, companion));

    TRY(db.execute("UPDATE ondova_pairing_bootstraps SET status = 'consumed', consume_id = ?3, paired_device_id = ?4, "
                   "consumed_at = ?5, updated_at = ?5 WHERE owner_account_ref = ?1 AND id = ?2 "
                   "AND status = 'pending' AND consumed_at IS NULL",
                   owner, bootstrap.id, request.consume_id, device.device_id, now));
    if (db.changes() != 1) return fail("pairing_replay: bootstrap was consumed concurrently");

    auto state = TRY(ledger::load_ondova_sync_state(db));
    state.enabled = true;
    state.bridge_base_url = bootstrap.server_url;
    state.contract_id = std::string(PAIRING_PROTOCOL_ID);
    state.companion_route = bootstrap.routes.contract;
    state.sync_mode = "two_way_pending";
    state.pairing_status = "paired";
    state.status = device.display_name + " is trusted through a device-bound continuity session.";
    state.updated_at = now;
    TRY(ledger::upsert_ondova_sync_state(db, state));
    if (auto stored = db.execute("UPDATE ondova_sync_state SET peer_callback_url = ?2 "
                                 "WHERE owner_account_ref = ?1 AND id = 'default'",
                                 owner, context.peer_callback_url);
        !stored)
        return fail("Unable to store peer callback capability: " + stored.error());

    json::Value reply = json::Value::object();
    reply["acceptedCapabilities"] = scopes;
    reply["accountRef"] = owner;
    reply["consumeId"] = request.consume_id;
    reply["consumedAt"] = now;
    reply["endpoints"] = dispatcher::to_plain(identity::ondova_continuity_endpoints());
    reply["messageType"] = "consumeResponse";
    reply["peerDevice"] = dispatcher::to_plain(identity::ondova_desktop_device_identity(context.installation));
    reply["peerRuntime"] = dispatcher::to_plain(identity::ondova_desktop_runtime_identity(context.installation));
    reply["protocolId"] = PAIRING_PROTOCOL_ID;
    reply["session"] = json::Value{{"accountRef", owner},
                                   {"deviceBindingKeyId", key.key_id},
                                   {"expiresAt", context.session_expires_at},
                                   {"scopes", scopes},
                                   {"sessionId", session_id}};
    reply["setupCodeHash"] = context.setup_code_hash;
    reply["status"] = "consumed";
    reply["trustRecord"] = json::Value{{"accountRef", owner},
                                       {"capabilities", scopes},
                                       {"peerDeviceId", device.device_id},
                                       {"peerRuntimeId", request.runtime.runtime_id},
                                       {"state", "trusted"},
                                       {"trustId", trust_id},
                                       {"trustRevision", revision},
                                       {"trustedAt", now},
                                       {"trustedByDeviceId", context.installation.device_id}};
    reply["version"] = 1;
    auto signature = TRY(identity::sign_ondova_value(reply, context.signing_key, context.installation.public_key.key_id));
    if (!reply.is_object()) return fail("Unable to build consume response");
    reply["signature"] = std::move(signature);

    TRY(accounts::authority::assert_unchanged(db, context.authority));
    if (auto committed = context.transaction.commit(); !committed)
        return fail("Unable to commit pairing consume: " + committed.error());
    return reply;
}

}  // namespace talix::ondova::pairing
