#include "ondova/ledger/store/rows.h"

#include <set>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "ondova/ledger/store/sealing.h"
#include "ondova/ledger/validation.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

using store::active_account_ref;

Result<void> insert_continuity_event(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                     const ContinuityEventEnvelope& envelope, std::string_view received_at) {
    const std::string account = TRY(store::require_active_account(db, envelope.origin.account_ref));
    return insert_continuity_event_for_account(db, keys, account, envelope, received_at);
}

Result<void> insert_continuity_event_for_account(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                 std::string_view account, const ContinuityEventEnvelope& envelope,
                                                 std::string_view received_at, const ContinuityEventTexts* texts) {
    TRY(accounts::ref::validate_account_ref(envelope.origin.account_ref));
    if (envelope.origin.account_ref != account) return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    TRY(validate_previous_event_hash_for_account(db, account, envelope));
    ContinuityEventTexts written;
    if (texts == nullptr) {
        written.payload = TRY(to_direct_text(envelope.payload));
        written.envelope = TRY(to_direct_text(envelope));
        texts = &written;
    }
    const std::string& payload_text = texts->payload;
    const std::string& envelope_text = texts->envelope;
    const auto sealed_payload = TRY(store::seal_text(
        db, keys,
        store::binding(envelope.event_id, envelope.payload.domain, "payload", envelope.revision, account,
                       envelope.origin.device_id),
        payload_text));
    const auto sealed_envelope = TRY(store::seal_text(
        db, keys,
        store::binding(envelope.event_id, envelope.payload.domain, "envelope", envelope.revision, account,
                       envelope.origin.device_id),
        envelope_text));
    // Kept prepared: a push inserts up to a thousand rows with this text.
    TRY(db.execute_cached(
        "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, "
        "origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, "
        "entity_id, entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, "
        "content_hash, previous_event_hash, signature_algorithm, signature_key_id, signature_value, envelope_json, "
        "received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
        "?20, ?21, ?22, ?23, ?24, ?25, ?26)",
        account, envelope.event_id, envelope.origin.device_id, envelope.origin.runtime_id,
        envelope.origin.product, envelope.stream_id, envelope.stream_sequence,
        envelope.hlc.wall_time, envelope.hlc.counter, envelope.hlc.node_id, envelope.occurred_at,
        envelope.entity_id, envelope.payload.domain, envelope.payload.event_type, envelope.revision,
        envelope.tombstone, envelope.correlation_id, envelope.causation_id, sealed_payload,
        envelope.integrity.content_hash, envelope.integrity.previous_event_hash,
        envelope.signature.algorithm, envelope.signature.key_id, envelope.signature.value,
        sealed_envelope, received_at));
    TALIX_FAILPOINT("continuity.event_inserted");
    return {};
}

Result<std::optional<std::string>> event_content_hash_by_id(storage::Connection& db, std::string_view event_id) {
    const std::string account = TRY(active_account_ref(db));
    return event_content_hash_by_id_for_account(db, account, event_id);
}

Result<std::optional<std::string>> event_content_hash_by_id_for_account(storage::Connection& db,
                                                                        std::string_view account,
                                                                        std::string_view event_id) {
    return db.query_one_cached(
        "SELECT content_hash FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, account, event_id);
}

bool continuity_push_held_whole(const std::vector<ContinuityEventEnvelope>& pushed,
                                const ContinuityAppendReceipt& receipt) {
    std::set<std::string_view> listed;
    for (const auto* ids : {&receipt.accepted_event_ids, &receipt.replayed_event_ids})
        listed.insert(ids->begin(), ids->end());
    std::set<std::string_view> seen;
    for (const auto& envelope : pushed)
        if (!listed.contains(envelope.event_id) || !seen.insert(envelope.event_id).second) return false;
    return true;
}

Result<std::vector<ContinuityEventEnvelope>> select_ledger_held_events(storage::Connection& db,
                                                                       std::string_view account,
                                                                       const std::vector<ContinuityEventEnvelope>& pushed,
                                                                       const ContinuityAppendReceipt& receipt) {
    std::set<std::string_view> listed;
    for (const auto* ids : {&receipt.accepted_event_ids, &receipt.replayed_event_ids})
        listed.insert(ids->begin(), ids->end());
    struct Stored {
        std::string stream_id;
        std::int64_t sequence;
        std::string content_hash;
    };
    std::vector<ContinuityEventEnvelope> held;
    std::set<std::string_view> taken;
    for (const auto& envelope : pushed) {
        if (!listed.contains(envelope.event_id) || taken.contains(envelope.event_id)) continue;
        const auto stored = TRY(db.query_one_cached(
            "SELECT stream_id, stream_sequence, content_hash FROM ondova_continuity_ledger WHERE owner_account_ref = "
            "?1 AND event_id = ?2",
            [](const storage::Statement& row) {
                return Stored{row.column_text(0), row.column_int64(1), row.column_text(2)};
            },
            account, envelope.event_id));
        if (!stored || stored->stream_id != envelope.stream_id || stored->sequence != envelope.stream_sequence ||
            stored->content_hash != envelope.integrity.content_hash)
            continue;
        taken.insert(envelope.event_id);
        held.push_back(envelope);
    }
    return held;
}

Result<std::optional<std::optional<std::string>>> stored_previous_event_hash(storage::Connection& db,
                                                                            std::string_view event_id) {
    const std::string account = TRY(active_account_ref(db));
    return stored_previous_event_hash_for_account(db, account, event_id);
}

Result<std::optional<std::optional<std::string>>> stored_previous_event_hash_for_account(storage::Connection& db,
                                                                                        std::string_view account,
                                                                                        std::string_view event_id) {
    return db.query_one_cached(
        "SELECT previous_event_hash FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
        [](const storage::Statement& row) { return row.column_optional_text(0); }, account, event_id);
}

Result<std::optional<std::int64_t>> lowest_stream_sequence(storage::Connection& db, std::string_view stream_id) {
    const std::string account = TRY(active_account_ref(db));
    return lowest_stream_sequence_for_account(db, account, stream_id);
}

Result<std::optional<std::int64_t>> lowest_stream_sequence_for_account(storage::Connection& db,
                                                                       std::string_view account,
                                                                       std::string_view stream_id) {
    auto lowest = TRY(db.query_one_cached(
        "SELECT MIN(stream_sequence) FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2",
        [](const storage::Statement& row) { return row.column_optional_int64(0); }, account, stream_id));
    return lowest ? *lowest : std::nullopt;
}

Result<std::optional<std::string>> event_id_by_source_sequence(storage::Connection& db,
                                                               std::string_view source_device_id,
                                                               std::string_view stream_id, std::int64_t sequence) {
    const std::string account = TRY(active_account_ref(db));
    return event_id_by_source_sequence_for_account(db, account, source_device_id, stream_id, sequence);
}

Result<std::optional<std::string>> event_id_by_source_sequence_for_account(storage::Connection& db,
                                                                           std::string_view account,
                                                                           std::string_view source_device_id,
                                                                           std::string_view stream_id,
                                                                           std::int64_t sequence) {
    return db.query_one_cached(
        "SELECT event_id FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND source_device_id = ?2 AND "
        "stream_id = ?3 AND stream_sequence = ?4",
        [](const storage::Statement& row) { return row.column_text(0); }, account, source_device_id, stream_id,
        sequence);
}

Result<void> store_continuity_conflict(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                       const ContinuityConflictReceipt& conflict, std::string_view created_at) {
    const std::string account = TRY(active_account_ref(db));
    const std::string detail = TRY(to_direct_text(conflict));
    const std::string sealed = TRY(store::seal_text(
        db, keys,
        store::binding(conflict.conflict_id, "conflict", "detail", conflict.revision, account,
                       CONFLICT_SEALING_DEVICE),
        detail));
    const std::string candidates = TRY(dispatcher::write_text(conflict.candidate_event_ids));
    TRY(db.execute(
        "INSERT INTO ondova_continuity_conflicts (owner_account_ref, conflict_id, entity_id, revision, "
        "candidate_event_ids_json, winner_event_id, rule, retained, detail_json, created_at) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(owner_account_ref, conflict_id) DO UPDATE SET winner_event_id = "
        "excluded.winner_event_id, rule = excluded.rule, detail_json = excluded.detail_json, created_at = "
        "excluded.created_at",
        account, conflict.conflict_id, conflict.entity_id, conflict.revision, candidates, conflict.winner_event_id,
        conflict.rule, conflict.retained, sealed, std::string(created_at)));
    TALIX_FAILPOINT("continuity.conflict_stored");
    return {};
}

}  // namespace talix::ondova::ledger
