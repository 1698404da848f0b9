#include "ondova/velmarr_bridge/signed_events.h"

#include <array>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "common/rfc3339.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/identity/signature.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/ledger/velmarr_events.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {

namespace signed_events_detail {

struct StoredEvent {
    std::string entity_id;
    std::string operation;
    std::string origin_product;
    std::string source_runtime_id;
    std::string correlation_id;
    std::string causation_id;
    std::int64_t revision = 0;
    std::string payload_json;
    std::string source_device_id;
};

struct MilestoneWord {
    std::string_view milestone;
    std::string_view label;
    std::int64_t sequence;
};
constexpr std::array<MilestoneWord, 4> MILESTONES = {{{"accepted", "Instruction accepted", 1},
                                                       {"work_started", "Work started", 2},
                                                       {"done", "Work completed", 3},
                                                       {"failed", "Work stopped", 3}}};
constexpr std::size_t MAX_MILESTONES = 4;
constexpr std::size_t SUMMARY_BYTES = 1000;

// Whole seconds and "Z"; a text that is not RFC 3339 is kept as given (the
// shape of a desktop event never depends on it).
std::string whole_seconds(std::string_view text) {
    const auto instant = common::parse_rfc3339(text);
    if (!instant) return std::string(text);
    return rfc3339_from(*instant);
}

Result<bool> same_event(storage::Connection& db, std::string_view owner, const VelmarrSigner& signer,
                        const VelmarrEventInput& event, const StoredEvent& stored) {
    crypto::TalixSensitiveFieldCipher cipher(signer.keys);
    crypto::ContinuityFieldBinding binding;
    binding.revision = stored.revision;
    binding.entity_id = event.event_id;
    binding.entity_type = std::string(VELMARR_DOMAIN);
    binding.field = "payload";
    binding.account_ref = std::string(owner);
    binding.source_device_id = stored.source_device_id;
    const std::string opened = TRY(cipher.reveal_text(db, binding, stored.payload_json));
    const ledger::ContinuityDomainEvent domain_event{std::string(VELMARR_DOMAIN), event.event_type, event.entity_id,
                                                     event.data};
    const std::string expected = TRY(ledger::to_direct_text(domain_event));
    return stored.entity_id == event.entity_id && stored.operation == event.event_type &&
           stored.origin_product == "talix" && stored.source_runtime_id == signer.identity.runtime_id &&
           stored.correlation_id == event.correlation_id && stored.causation_id == event.causation_id &&
           stored.revision == event.revision && opened == expected;
}

std::int64_t status_revision(std::string_view status) {
    if (status == "queued") return 1;
    if (status == "running") return 2;
    return 3;
}

}  // namespace signed_events_detail

using namespace signed_events_detail;

Result<std::string> insert_signed_velmarr_event(storage::Connection& db, std::string_view owner_account_ref,
                                                const VelmarrSigner& signer, const VelmarrEventInput& event) {
    const auto stored = TRY(db.query_one_cached(
        "SELECT entity_id, operation, origin_product, source_runtime_id, correlation_id, causation_id, revision, "
        "payload_json, source_device_id FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
        [](const storage::Statement& r) {
            return StoredEvent{r.column_text(0), r.column_text(1),  r.column_text(2),
                               r.column_text(3), r.column_text(4),  r.column_text(5),
                               r.column_int64(6), r.column_text(7), r.column_text(8)};
        },
        owner_account_ref, event.event_id));
    if (stored) {
        if (TRY(same_event(db, owner_account_ref, signer, event, *stored))) return event.event_id;
        return fail(std::string(EVENT_IDENTITY_CONFLICT));
    }

    // Read inside the caller's transaction, so the place in the chain and
    // the insert are one step against other writers of the stream.
    const std::int64_t highest = TRY(ledger::highest_stream_sequence(db, event.stream_id));
    std::optional<std::string> previous;
    if (highest > 0) {
        previous = TRY(db.query_one_cached(
            "SELECT content_hash FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 "
            "AND stream_sequence = ?3",
            [](const storage::Statement& r) { return r.column_text(0); }, owner_account_ref, event.stream_id,
            highest));
    }
    const std::string occurred = event.occurred_at ? whole_seconds(*event.occurred_at) : now_rfc3339();
    const auto& installation = signer.identity;

    ledger::ContinuityEventEnvelope envelope;
    envelope.event_id = event.event_id;
    envelope.stream_id = event.stream_id;
    envelope.stream_sequence = highest + 1;
    envelope.hlc = {occurred, 0, installation.device_id};
    envelope.occurred_at = occurred;
    envelope.entity_id = event.entity_id;
    envelope.revision = event.revision;
    envelope.tombstone = false;
    envelope.origin = {std::string(owner_account_ref), "talix", installation.device_id, installation.runtime_id};
    envelope.correlation_id = event.correlation_id;
    envelope.causation_id = event.causation_id;
    envelope.payload = {std::string(VELMARR_DOMAIN), event.event_type, event.entity_id, event.data};
    envelope.integrity.hash_algorithm = std::string(ledger::HASH_ALGORITHM_SHA256);
    envelope.integrity.previous_event_hash = previous;
    envelope.signature.algorithm = "Ed25519";
    envelope.signature.key_id = installation.public_key.key_id;

    TRY(validate_velmarr_event_shape(envelope));
    envelope.integrity.content_hash = TRY(ledger::continuity_content_hash(envelope));
    const std::string unsigned_text = TRY(ledger::canonical_signed_envelope(envelope));
    const json::Value unsigned_value = TRY(json::parse_strict(unsigned_text));
    const json::Value signature =
        TRY(identity::sign_ondova_value(unsigned_value, signer.key, installation.public_key.key_id));
    envelope.signature = TRY(ledger::decode_signature_metadata_tree(signature));
    TRY(bridge::check_event_bounds(envelope));
    TRY(ledger::insert_continuity_event(db, signer.keys, envelope, occurred));
    TALIX_FAILPOINT("velmarr_bridge.signed_event_inserted");
    return event.event_id;
}

std::string velmarr_status_event_id(std::string_view account_ref, std::string_view request_id,
                                    std::string_view status) {
    return deterministic_velmarr_id("event.velmarr.turn", account_ref, request_id, status);
}

Result<std::string> emit_velmarr_turn_status(storage::Connection& db,
                                             const accounts::authority::ActiveAccountAuthority& authority,
                                             const VelmarrSigner& signer, std::string_view request_id,
                                             std::string_view conversation_id, std::string_view lifecycle_id,
                                             const std::optional<std::string>& model_id, std::string_view status,
                                             std::string_view summary) {
    const std::string& owner = authority.owner_account_ref;
    const std::string event_id = velmarr_status_event_id(owner, request_id, status);
    const std::string receipt_id = deterministic_velmarr_id("receipt.velmarr.turn", owner, request_id, status);
    json::Value data = {{"agentId", VELMARR_AGENT_ID},
                        {"lifecycleId", lifecycle_id},
                        {"requestId", request_id},
                        {"conversationId", conversation_id},
                        {"status", status},
                        {"receiptId", receipt_id},
                        {"runtimeId", signer.identity.runtime_id},
                        {"summary", std::string(cut_utf8_bytes(summary, SUMMARY_BYTES))},
                        {"proofRefs", json::Value::array()}};
    if (model_id) data["modelId"] = *model_id;

    const auto stream = TRY(db.query_one_cached(
        "SELECT ledger.stream_id FROM velmarr_remote_turns AS turn JOIN ondova_continuity_ledger AS ledger "
        "ON ledger.owner_account_ref = turn.owner_account_ref AND ledger.event_id = turn.request_event_id "
        "WHERE turn.owner_account_ref = ?1 AND turn.request_id = ?2",
        [](const storage::Statement& r) { return r.column_text(0); }, owner, request_id));
    if (!stream) return fail("Velmarr lifecycle request stream is unavailable");

    VelmarrEventInput event;
    event.stream_id = *stream;
    event.event_id = event_id;
    event.entity_id = std::string(lifecycle_id);
    event.correlation_id = std::string(request_id);
    event.causation_id = std::string(request_id);
    event.event_type = std::string(TURN_STATUS);
    event.revision = status_revision(status);
    event.data = std::move(data);
    TRY(insert_signed_velmarr_event(db, owner, signer, event));
    return receipt_id;
}

Result<std::optional<std::string>> emit_velmarr_turn_milestone(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, const VelmarrSigner& signer,
    const std::optional<std::string>& occurred_at, std::string_view request_id, std::string_view conversation_id,
    std::string_view lifecycle_id, std::string_view milestone, const std::optional<std::string>& runtime_id,
    const std::optional<std::string>& model_id) {
    const MilestoneWord* word = nullptr;
    for (const auto& candidate : MILESTONES) {
        if (candidate.milestone == milestone) word = &candidate;
    }
    if (word == nullptr) return fail("Velmarr progress milestone is not in the bounded vocabulary");
    TRY(accounts::authority::assert_unchanged(db, authority));
    const std::string& owner = authority.owner_account_ref;
    const std::string event_id = deterministic_velmarr_id("event.velmarr.milestone", owner, request_id, milestone);
    const std::string milestone_id = deterministic_velmarr_id("milestone.velmarr.turn", owner, request_id, milestone);
    json::Value data = {{"agentId", VELMARR_AGENT_ID}, {"milestoneId", milestone_id},
                        {"lifecycleId", lifecycle_id},   {"requestId", request_id},
                        {"conversationId", conversation_id}, {"sequence", word->sequence},
                        {"milestone", milestone},        {"label", word->label}};
    if (runtime_id) data["runtimeId"] = *runtime_id;
    if (model_id) data["modelId"] = *model_id;

    const bool exists = TRY(db.query_one_cached(
                                "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
                                [](const storage::Statement&) { return true; }, owner, event_id))
                            .has_value();
    struct Counted {
        std::int64_t count = 0;
        std::optional<std::string> latest;
    };
    const auto counted = TRY(db.query_one_cached(
        "SELECT COUNT(*), MAX(occurred_at) FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 "
        "AND operation = 'velmarr.turn.milestone' AND correlation_id = ?2",
        [](const storage::Statement& r) { return Counted{r.column_int64(0), r.column_optional_text(1)}; }, owner,
        request_id));
    const Counted tally = counted.value_or(Counted{});
    if (!exists) {
        if (tally.count >= static_cast<std::int64_t>(MAX_MILESTONES)) return std::optional<std::string>();
        const auto latest = tally.latest ? common::parse_rfc3339(*tally.latest) : std::nullopt;
        if (latest) {
            const std::string when = occurred_at ? *occurred_at : now_rfc3339();
            const auto at = common::parse_rfc3339(when);
            if (!at || *at < *latest + std::chrono::seconds(1)) return std::optional<std::string>();
        }
    }
    VelmarrEventInput event;
    event.occurred_at = occurred_at;
    event.stream_id = deterministic_velmarr_id("stream.talix.velmarr.progress", owner, request_id, "milestones");
    event.event_id = event_id;
    event.entity_id = milestone_id;
    event.correlation_id = std::string(request_id);
    event.causation_id = std::string(request_id);
    event.event_type = std::string(TURN_MILESTONE);
    event.revision = word->sequence;
    event.data = std::move(data);
    TRY(insert_signed_velmarr_event(db, owner, signer, event));
    return std::optional<std::string>(event_id);
}

}  // namespace talix::ondova::velmarr_bridge
