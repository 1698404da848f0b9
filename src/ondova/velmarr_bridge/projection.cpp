#include "ondova/velmarr_bridge/projection.h"

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/messages/reads.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {

namespace projection_detail {

crypto::ContinuityFieldBinding sealing(std::int64_t revision, std::string entity_type, std::string entity_id,
                                       std::string field, const std::string& owner, const std::string& device) {
    crypto::ContinuityFieldBinding binding;
    binding.revision = revision;
    binding.entity_type = std::move(entity_type);
    binding.entity_id = std::move(entity_id);
    binding.field = std::move(field);
    binding.account_ref = owner;
    binding.source_device_id = device;
    return binding;
}

struct StoredThread {
    std::int64_t revision = 0;
    std::optional<std::string> source_content_hash;
};

struct StoredTurn {
    std::string request_content_hash;
    std::string state;
    std::string trusted_session_id;
    std::string trust_id;
    std::int64_t trust_revision = 0;
    std::int64_t account_generation = 0;
};

struct StoredActivation {
    std::string conversation_id;
    std::string trusted_session_id;
    std::string trust_id;
    std::int64_t trust_revision = 0;
    std::int64_t account_generation = 0;
    std::string status;
    std::optional<std::string> receipt_id;
};

constexpr std::string_view UPSERT_THREAD = R"sql(
INSERT INTO velmarr_thread_bindings (
    owner_account_ref, binding_id, conversation_id, talix_session_id, talix_runtime_id, title, origin, bound_at,
    source_event_id, source_content_hash, source_device_id, trusted_session_id, trust_id, trust_revision,
    account_generation, revision, archived, updated_at)
VALUES (?1, ?2, ?3, NULL, NULL, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, ?14)
ON CONFLICT (owner_account_ref, binding_id) DO UPDATE SET
    title = CASE WHEN velmarr_thread_bindings.talix_session_id IS NULL THEN excluded.title
                 ELSE velmarr_thread_bindings.title END,
    origin = CASE WHEN velmarr_thread_bindings.talix_session_id IS NULL THEN excluded.origin
                  ELSE velmarr_thread_bindings.origin END,
    source_event_id = excluded.source_event_id,
    source_content_hash = excluded.source_content_hash,
    source_device_id = excluded.source_device_id,
    trusted_session_id = excluded.trusted_session_id,
    trust_id = excluded.trust_id,
    trust_revision = excluded.trust_revision,
    account_generation = excluded.account_generation,
    revision = excluded.revision,
    archived = 0,
    updated_at = excluded.updated_at
WHERE velmarr_thread_bindings.source_content_hash IS NULL
   OR excluded.revision > velmarr_thread_bindings.revision
   OR (excluded.revision = velmarr_thread_bindings.revision
       AND excluded.source_event_id = velmarr_thread_bindings.source_event_id
       AND excluded.source_content_hash = velmarr_thread_bindings.source_content_hash)
)sql";

constexpr std::string_view TOMBSTONE_THREAD = R"sql(
UPDATE velmarr_thread_bindings SET archived = 1, source_event_id = ?4, source_content_hash = ?5,
    source_device_id = ?6, trusted_session_id = ?7, trust_id = ?8, trust_revision = ?9, account_generation = ?10,
    revision = ?11, updated_at = ?12
WHERE owner_account_ref = ?1 AND binding_id = ?2 AND conversation_id = ?3 AND revision <= ?11
)sql";

constexpr std::string_view INSERT_ACTIVATION = R"sql(
INSERT INTO velmarr_activations (
    owner_account_ref, activation_id, conversation_id, request_event_id, receipt_event_id, receipt_id,
    canonical_content_hash, source_event_content_hash, source_device_id, trusted_session_id, trust_id,
    trust_revision, account_generation, native_watermark_sequence, zurirorer_watermark_sequence,
    selected_receipt_refs_json, redaction_count, status, requested_at, receipted_at, updated_at,
    protected_identity_json, request_revision)
VALUES (?1, ?2, ?3, ?4, NULL, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 'requested', ?16, NULL, ?16,
        ?17, ?18)
)sql";

constexpr std::string_view INSERT_TURN = R"sql(
INSERT INTO velmarr_remote_turns (
    owner_account_ref, request_id, request_event_id, request_content_hash, request_revision, conversation_id,
    message_id, talix_session_id, activation_id, lifecycle_id, state, attempt_count, runtime_id, model_id,
    terminal_receipt_id, final_message_id, error_summary, protected_request_json, source_device_id,
    trusted_session_id, trust_id, trust_revision, account_generation, queued_at, started_at, terminal_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'queued', 0, NULL, NULL, NULL, NULL, NULL, ?11, ?12, ?13, ?14, ?15,
        ?16, ?17, NULL, NULL, ?17)
)sql";

bool same_trust(const VelmarrTrustBinding& trust, std::string_view session, std::string_view trust_id,
                std::int64_t revision) {
    return session == trust.trusted_session_id && trust_id == trust.trust_id && revision == trust.trust_revision;
}

}  // namespace projection_detail

using namespace projection_detail;

Result<VelmarrSigner> VelmarrIngestContext::signer(storage::Connection& db) {
    if (!m_material) {
        identity::OsOndovaSigningKeyStore store;
        auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, store));
        auto key = TRY(identity::ondova_signing_key(installation, store));
        m_material.emplace(Material{std::move(installation), std::move(key)});
    }
    return VelmarrSigner{m_material->identity, m_material->key, m_keys};
}

Result<void> project_velmarr_thread(storage::Connection& db, const ledger::ContinuityEventEnvelope& e,
                                    const accounts::authority::ActiveAccountAuthority& authority,
                                    const VelmarrTrustBinding& trust, bool tombstone) {
    const json::Value& data = e.payload.data;
    const std::string binding_id = TRY(required_string(data, "bindingId"));
    const std::string conversation_id = TRY(required_string(data, "conversationId"));
    const std::string& owner = authority.owner_account_ref;
    if (binding_id != velmarr_binding_id(owner, conversation_id))
        return fail("Velmarr thread bindingId is not canonical for this account and conversation");
    const std::string now = now_rfc3339();
    const std::string hash = TRY(velmarr_payload_hash(e));

    const auto stored = TRY(db.query_one_cached(
        "SELECT revision, source_content_hash FROM velmarr_thread_bindings WHERE owner_account_ref = ?1 "
        "AND binding_id = ?2",
        [](const storage::Statement& r) { return StoredThread{r.column_int64(0), r.column_optional_text(1)}; },
        owner, binding_id));
    if (stored && stored->source_content_hash && stored->revision == e.revision) {
        if (*stored->source_content_hash == hash) return {};
        return fail(tombstone ? "Velmarr thread tombstone changed content at the same revision"
                              : "Velmarr thread replay changed content at the same revision");
    }
    if (stored && e.revision < stored->revision) return {};

    if (!tombstone) {
        const std::string title = TRY(required_string(data, "title"));
        const std::string origin = TRY(required_string(data, "origin"));
        if (auto written = db.execute_cached(UPSERT_THREAD, owner, binding_id, conversation_id, title, origin,
                                             e.event_id, hash, trust.device_id, trust.trusted_session_id,
                                             trust.trust_id, trust.trust_revision, authority.authority_revision,
                                             e.revision, now);
            !written) {
            return fail("Unable to persist Velmarr thread binding: " + written.error());
        }
        return {};
    }
    if (auto written = db.execute_cached(TOMBSTONE_THREAD, owner, binding_id, conversation_id, e.event_id, hash,
                                         trust.device_id, trust.trusted_session_id, trust.trust_id,
                                         trust.trust_revision, authority.authority_revision, e.revision, now);
        !written) {
        return fail("Unable to tombstone Velmarr thread binding: " + written.error());
    }
    if (db.changes() > 0) return {};
    const auto exists = TRY(db.query_one_cached(
        "SELECT 1 FROM velmarr_thread_bindings WHERE owner_account_ref = ?1 AND binding_id = ?2 "
        "AND conversation_id = ?3",
        [](const storage::Statement&) { return true; }, owner, binding_id, conversation_id));
    if (!exists) return fail("Velmarr thread tombstone does not match a current binding");
    return {};
}

Result<void> project_velmarr_activation_request(storage::Connection& db, VelmarrIngestContext& context,
                                                const ledger::ContinuityEventEnvelope& e,
                                                const accounts::authority::ActiveAccountAuthority& authority,
                                                const VelmarrTrustBinding& trust) {
    const json::Value& data = e.payload.data;
    const std::string activation_id = TRY(required_string(data, "activationId"));
    const std::string conversation_id = TRY(required_string(data, "conversationId"));
    constexpr std::string_view MISMATCH = "Velmarr activation does not match the current account generation and trust";
    const std::int64_t generation = TRY(bounded_integer(data, "accountGeneration", 1, MAX_ACCOUNT_GENERATION));
    if (generation != authority.authority_revision) return fail(std::string(MISMATCH));
    if (TRY(required_string(data, "trustId")) != trust.trust_id) return fail(std::string(MISMATCH));
    TRY(require_current_velmarr_binding(db, authority, trust, conversation_id));
    const std::string hash = TRY(velmarr_payload_hash(e));
    const std::string& owner = authority.owner_account_ref;

    const auto stored = TRY(db.query_one_cached(
        "SELECT source_event_content_hash FROM velmarr_activations WHERE owner_account_ref = ?1 AND activation_id = ?2",
        [](const storage::Statement& r) { return r.column_text(0); }, owner, activation_id));
    if (stored) {
        if (*stored == hash) return {};
        return fail("Velmarr activation replay changed content or event identity");
    }
    const auto refs = data.find("selectedReceiptRefs");
    if (refs == data.end()) return fail("Velmarr activation receipt references are missing");
    const std::string refs_text = TRY(json::write_compact(*refs));
    crypto::TalixSensitiveFieldCipher cipher(context.keys());
    const std::string sealed = TRY(cipher.protect_json(
        db, sealing(e.revision, "velmarr.activation", activation_id, "identity", owner, trust.device_id), data));
    const std::string now = now_rfc3339();
    const std::string content_hash = TRY(required_string(data, "contentHash"));
    const std::int64_t native = TRY(activation_watermark(data, "native"));
    const std::int64_t zurirorer = TRY(activation_watermark(data, "zurirorer"));
    const std::int64_t redactions = TRY(bounded_integer(data, "redactionCount", 0, 1000000));
    if (auto inserted = db.execute_cached(INSERT_ACTIVATION, owner, activation_id, conversation_id, e.event_id,
                                          content_hash, hash, trust.device_id, trust.trusted_session_id,
                                          trust.trust_id, trust.trust_revision, authority.authority_revision, native,
                                          zurirorer, refs_text, redactions, now, sealed, e.revision);
        !inserted) {
        return fail("Unable to persist Velmarr activation request: " + inserted.error());
    }
    return {};
}

std::string velmarr_lifecycle_id(std::string_view account_ref, std::string_view request_id) {
    std::string material(account_ref);
    material += ':';
    material += request_id;
    return "lifecycle.velmarr." + ledger::continuity_hash(material).substr(0, 24);
}

Result<bool> project_velmarr_turn_request(storage::Connection& db, VelmarrIngestContext& context,
                                          const ledger::ContinuityEventEnvelope& e,
                                          const accounts::authority::ActiveAccountAuthority& authority,
                                          const VelmarrTrustBinding& trust) {
    const json::Value& data = e.payload.data;
    const std::string request_id = TRY(required_string(data, "requestId"));
    const std::string conversation_id = TRY(required_string(data, "conversationId"));
    const std::string activation_id = TRY(required_string(data, "activationId"));
    const std::string hash = TRY(velmarr_payload_hash(e));
    const std::string session_id = TRY(require_current_velmarr_binding(db, authority, trust, conversation_id));
    const std::string& owner = authority.owner_account_ref;

    const auto activation = TRY(db.query_one_cached(
        "SELECT conversation_id, trusted_session_id, trust_id, trust_revision, account_generation, status, receipt_id "
        "FROM velmarr_activations WHERE owner_account_ref = ?1 AND activation_id = ?2",
        [](const storage::Statement& r) {
            return StoredActivation{r.column_text(0),  r.column_text(1), r.column_text(2),
                                    r.column_int64(3), r.column_int64(4), r.column_text(5),
                                    r.column_optional_text(6)};
        },
        owner, activation_id));
    if (!activation) return fail("Velmarr turn request is missing its activation");
    const bool accepted = activation->status == "accepted" || activation->status == "duplicate" ||
                          activation->status == "noop";
    if (activation->conversation_id != conversation_id ||
        !same_trust(trust, activation->trusted_session_id, activation->trust_id, activation->trust_revision) ||
        activation->account_generation != authority.authority_revision || !accepted || !activation->receipt_id ||
        *activation->receipt_id != e.causation_id) {
        return fail("Velmarr turn request activation is stale or rejected");
    }
    // The answer travels on a stream of the conversation; without one it
    // could never reach the phone, so no model is asked. Passed over by
    // the repair: the conversation may still arrive.
    if (!TRY(messages::conversation_outbound_stream(db, authority, conversation_id, e.stream_id)))
        return fail(std::string(TURN_WITHOUT_CONVERSATION_STREAM));

    const auto existing = TRY(db.query_one_cached(
        "SELECT request_content_hash, state, trusted_session_id, trust_id, trust_revision, account_generation "
        "FROM velmarr_remote_turns WHERE owner_account_ref = ?1 AND request_id = ?2",
        [](const storage::Statement& r) {
            return StoredTurn{r.column_text(0), r.column_text(1), r.column_text(2),
                              r.column_text(3), r.column_int64(4), r.column_int64(5)};
        },
        owner, request_id));
    if (existing) {
        if (existing->request_content_hash != hash) return fail("Velmarr requestId replay changed content");
        if (!same_trust(trust, existing->trusted_session_id, existing->trust_id, existing->trust_revision) ||
            existing->account_generation != authority.authority_revision) {
            return fail("Velmarr request replay belongs to stale trust or account authority");
        }
        // An identical replay (same content, trust and generation) is a
        // replay in any state: the push route re-ingests replayed ids and
        // the projection repair re-applies every stored request after each
        // push, so refusing a turn that ended otherwise than 'completed'
        // would fail every later push of the device.
        return false;
    }

    crypto::TalixSensitiveFieldCipher cipher(context.keys());
    const std::string sealed = TRY(cipher.protect_json(
        db, sealing(e.revision, "velmarr.remote_turn", request_id, "request", owner, trust.device_id), data));
    const std::string lifecycle_id = velmarr_lifecycle_id(owner, request_id);
    const std::string now = now_rfc3339();
    const std::string message_id = TRY(required_string(data, "messageId"));
    if (auto inserted = db.execute_cached(INSERT_TURN, owner, request_id, e.event_id, hash, e.revision,
                                          conversation_id, message_id, session_id, activation_id, lifecycle_id,
                                          sealed, trust.device_id, trust.trusted_session_id, trust.trust_id,
                                          trust.trust_revision, authority.authority_revision, now);
        !inserted) {
        return fail("Unable to queue durable Velmarr remote turn: " + inserted.error());
    }
    TALIX_FAILPOINT("velmarr_bridge.turn_queued");
    if (context.sign_progress()) {
        const VelmarrSigner signer = TRY(context.signer(db));
        TRY(emit_velmarr_turn_status(db, authority, signer, request_id, conversation_id, lifecycle_id, std::nullopt,
                                     "queued", "Velmarr remote turn is queued for local policy selection"));
        TALIX_FAILPOINT("velmarr_bridge.turn_status_signed");
        TRY(emit_velmarr_turn_milestone(db, authority, signer, std::nullopt, request_id, conversation_id, lifecycle_id,
                                        "accepted", std::nullopt, std::nullopt));
    }
    return true;
}

}  // namespace talix::ondova::velmarr_bridge
