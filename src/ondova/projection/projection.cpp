#include "ondova/projection/projection.h"

#include <algorithm>
#include <atomic>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/json.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/ledger/cursor.h"
#include "ondova/projection/domains.h"
#include "storage/sqlite.h"

namespace talix::ondova::communications {

namespace {

constexpr std::string_view REDACTION_POLICY =
    "Exported Ondova sync folders omit raw secrets, bearer tokens, setup codes, API keys, OAuth payloads, and "
    "hidden/system/developer prompt fields.";

constexpr std::string_view TOMBSTONE_DOMINATES = "tombstone-dominates";
constexpr std::string_view HIGHER_REVISION = "higher-revision";
constexpr std::string_view TIEBREAK = "hlc-origin-event-tiebreak";

std::atomic<ScheduleProjection> g_schedule_projection{nullptr};

ContinuityProjectedEntity incoming_of(const ledger::ContinuityEventEnvelope& e) {
    return {e.event_id, e.revision, e.tombstone, e.hlc.wall_time, e.hlc.counter, e.origin.device_id};
}

// Byte order: char_traits<char> compares as unsigned char, and a prefix sorts
// before the longer text.
int compare_bytes(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The binding an entity row's sealed payload is made under: the event's
// account, entity, domain, revision and origin device.
crypto::ContinuityFieldBinding payload_binding(std::string_view account_ref,
                                               const ledger::ContinuityEventEnvelope& envelope) {
    crypto::ContinuityFieldBinding binding;
    binding.account_ref = std::string(account_ref);
    binding.entity_id = envelope.entity_id;
    binding.entity_type = envelope.payload.domain;
    binding.field = "payload";
    binding.revision = envelope.revision;
    binding.source_device_id = envelope.origin.device_id;
    return binding;
}

Result<std::optional<ContinuityProjectedEntity>> current_row(storage::Connection& db, std::string_view account_ref,
                                                             std::string_view entity_id) {
    return db.query_one_cached(
        "SELECT event_id, revision, tombstone, hlc_wall_time, hlc_counter, origin_device_id "
        "FROM ondova_continuity_entities WHERE owner_account_ref = ?1 AND entity_id = ?2",
        [](const storage::Statement& row) {
            return ContinuityProjectedEntity{row.column_text(0), row.column_int64(1), row.column_int64(2) != 0,
                                             row.column_text(3), row.column_int64(4), row.column_text(5)};
        },
        account_ref, entity_id);
}

// Whether the entity row holds this very event with this very payload: the
// event comes again (a stream reset re-sends every event it archived, a phone
// re-pushes after one). That is one event seen twice, not two competing for
// the entity: it is neither decided nor recorded as a conflict, and the row
// already says all it would write. The same id and stamps with another
// payload is a real collision and goes to the rule.
Result<bool> holds_this_event(storage::Connection& db, crypto::ContinuityKeyStore& store,
                              std::string_view account_ref, const ledger::ContinuityEventEnvelope& envelope,
                              const std::string& payload_text) {
    struct Stored {
        std::string domain;
        std::string payload_json;
    };
    const auto stored = TRY(db.query_one_cached(
        "SELECT domain, payload_json FROM ondova_continuity_entities WHERE owner_account_ref = ?1 AND entity_id = ?2",
        [](const storage::Statement& row) { return Stored{row.column_text(0), row.column_text(1)}; }, account_ref,
        envelope.entity_id));
    if (!stored || stored->domain != envelope.payload.domain) return false;
    const crypto::ContinuityFieldBinding binding = payload_binding(account_ref, envelope);
    // A row this build cannot open (an earlier sealing form, a key it lacks)
    // is not known to hold the event: the rule decides, as it always did.
    const auto opened = crypto::reveal_continuity_bytes_with_store(db, store, binding, stored->payload_json);
    if (!opened) return false;
    return std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()) == payload_text;
}

ledger::ContinuityConflictReceipt conflict_receipt(const ledger::ContinuityEventEnvelope& envelope,
                                                   const ContinuityProjectedEntity& existing,
                                                   const ProjectionDecision& decision) {
    ledger::ContinuityConflictReceipt receipt;
    receipt.conflict_id = ledger::continuity_conflict_id(
        "projection", envelope.entity_id + ":" + existing.event_id + ":" + envelope.event_id);
    receipt.kind = "projection";
    receipt.entity_id = envelope.entity_id;
    receipt.revision = std::max(existing.revision, envelope.revision);
    receipt.candidate_event_ids = {existing.event_id, envelope.event_id};
    std::ranges::sort(receipt.candidate_event_ids);
    receipt.winner_event_id = decision.incoming_wins ? envelope.event_id : existing.event_id;
    receipt.rule = std::string(decision.rule);
    receipt.retained = true;
    receipt.detail = json::Value::object();
    receipt.detail["existingEventId"] = existing.event_id;
    receipt.detail["incomingEventId"] = envelope.event_id;
    receipt.detail["incomingWins"] = decision.incoming_wins;
    return receipt;
}

Result<void> project_domain(storage::Connection& db, crypto::ContinuityKeyStore& store,
                            const ledger::ContinuityEventEnvelope& envelope) {
    const std::string& domain = envelope.payload.domain;
    if (domain == "conversations.messages") return project_continuity_conversation_or_message(db, store, envelope);
    if (domain == "cards") return project_continuity_card(db, store, envelope);
    if (domain == "receipts") return project_continuity_receipt(db, store, envelope);
    if (domain == "attachments") return project_continuity_attachment(db, store, envelope);
    if (domain == "contacts.agents") return project_continuity_contact_or_agent(db, store, envelope);
    if (domain == "projects") return project_continuity_project(db, envelope);
    if (domain == "schedules") {
        if (auto schedule = g_schedule_projection.load(std::memory_order_acquire)) return schedule(db, envelope);
    }
    return {};
}

}  // namespace

std::string_view ondova_redaction_policy() { return REDACTION_POLICY; }

Result<std::string> continuity_entity_payload_text(const ledger::ContinuityDomainEvent& payload) {
    json::Ordered doc = json::Ordered::object();
    doc["domain"] = payload.domain;
    doc["eventType"] = payload.event_type;
    doc["entityId"] = payload.entity_id;
    doc["data"] = json::Ordered(payload.data);
    return json::write_compact(doc);
}

void register_schedule_projection(ScheduleProjection projection) noexcept {
    g_schedule_projection.store(projection, std::memory_order_release);
}

ProjectionDecision decide_continuity_projection(const ContinuityProjectedEntity& existing,
                                                const ContinuityProjectedEntity& incoming) {
    if (incoming.tombstone && incoming.revision >= existing.revision) return {true, TOMBSTONE_DOMINATES, true};
    if (existing.tombstone && existing.revision >= incoming.revision) return {false, TOMBSTONE_DOMINATES, true};
    if (incoming.revision != existing.revision) {
        const bool incoming_wins = incoming.revision > existing.revision;
        // Only a plain newer revision over a plain row goes uncontested.
        const bool contested = !(incoming_wins && !incoming.tombstone && !existing.tombstone);
        return {incoming_wins, HIGHER_REVISION, contested};
    }
    int order = compare_bytes(incoming.hlc_wall_time, existing.hlc_wall_time);
    if (order == 0) order = incoming.hlc_counter < existing.hlc_counter ? -1 : (incoming.hlc_counter > existing.hlc_counter ? 1 : 0);
    if (order == 0) order = compare_bytes(incoming.origin_device_id, existing.origin_device_id);
    if (order == 0) order = compare_bytes(incoming.event_id, existing.event_id);
    return {order > 0, TIEBREAK, true};
}

Result<std::optional<ledger::ContinuityConflictReceipt>> apply_continuity_projection(
    storage::Connection& db, crypto::ContinuityKeyStore& store, const ledger::ContinuityEventEnvelope& envelope) {
    const auto authority = TRY(accounts::authority::active(db));
    return apply_continuity_projection_for_account(db, store, authority.owner_account_ref, envelope);
}

Result<std::optional<ledger::ContinuityConflictReceipt>> apply_continuity_projection_for_account(
    storage::Connection& db, crypto::ContinuityKeyStore& store, std::string_view account_ref,
    const ledger::ContinuityEventEnvelope& envelope, const std::string* payload_text) {
    TRY(accounts::ref::validate_account_ref(envelope.origin.account_ref));
    if (envelope.origin.account_ref != account_ref) return fail(std::string(accounts::authority::OTHER_ACCOUNT));

    std::optional<ledger::ContinuityConflictReceipt> receipt;
    std::string written;
    if (auto existing = TRY(current_row(db, account_ref, envelope.entity_id))) {
        const ContinuityProjectedEntity incoming = incoming_of(envelope);
        if (*existing == incoming) {
            if (payload_text == nullptr) {
                written = TRY(continuity_entity_payload_text(envelope.payload));
                payload_text = &written;
            }
            if (TRY(holds_this_event(db, store, account_ref, envelope, *payload_text))) return receipt;
        }
        const ProjectionDecision decision = decide_continuity_projection(*existing, incoming);
        if (decision.contested) receipt = conflict_receipt(envelope, *existing, decision);
        if (!decision.incoming_wins) return receipt;
    }

    if (payload_text == nullptr) {
        written = TRY(continuity_entity_payload_text(envelope.payload));
        payload_text = &written;
    }
    const std::string& text = *payload_text;
    const crypto::ContinuityFieldBinding binding = payload_binding(account_ref, envelope);
    const std::string sealed = TRY(crypto::protect_continuity_text_with_store(db, store, binding, text));

    TRY(db.execute_cached(
        "INSERT INTO ondova_continuity_entities (owner_account_ref, entity_id, domain, event_id, revision, tombstone, "
        "hlc_wall_time, hlc_counter, origin_device_id, payload_json, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT (owner_account_ref, entity_id) DO UPDATE SET domain = excluded.domain, "
        "event_id = excluded.event_id, revision = excluded.revision, tombstone = excluded.tombstone, "
        "hlc_wall_time = excluded.hlc_wall_time, hlc_counter = excluded.hlc_counter, "
        "origin_device_id = excluded.origin_device_id, payload_json = excluded.payload_json, "
        "updated_at = excluded.updated_at",
        account_ref, envelope.entity_id, envelope.payload.domain, envelope.event_id,
        envelope.revision, envelope.tombstone, envelope.hlc.wall_time, envelope.hlc.counter,
        envelope.origin.device_id, sealed, envelope.occurred_at));
    TALIX_FAILPOINT("projection.entity_written");

    TRY(project_domain(db, store, envelope));
    return receipt;
}

Result<std::optional<ledger::ContinuityConflictReceipt>> apply_continuity_projection(
    storage::Connection& db, const ledger::ContinuityEventEnvelope& envelope) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache store(keyring);
    return apply_continuity_projection(db, store, envelope);
}

namespace {

crypto::ContinuityFieldBinding projection_data_binding(const ledger::ContinuityEventEnvelope& envelope,
                                                       std::string_view row_id, std::string_view label) {
    crypto::ContinuityFieldBinding binding;
    binding.account_ref = envelope.origin.account_ref;
    binding.entity_id = std::string(row_id);
    binding.entity_type = "projection." + std::string(label);
    binding.field = "data";
    binding.revision = envelope.revision;
    binding.source_device_id = envelope.origin.device_id;
    return binding;
}

}  // namespace

Result<std::string> protect_projection_data(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                            const ledger::ContinuityEventEnvelope& envelope, std::string_view row_id,
                                            std::string_view label) {
    crypto::TalixSensitiveFieldCipher cipher(store);
    return cipher.protect_json(db, projection_data_binding(envelope, row_id, label), envelope.payload.data);
}

Result<void> check_projection_data_binding(const ledger::ContinuityEventEnvelope& envelope, std::string_view row_id,
                                           std::string_view label) {
    return crypto::check_continuity_text_binding(projection_data_binding(envelope, row_id, label));
}

}  // namespace talix::ondova::communications
