#include "memory/ledger/writes.h"

#include "base/failpoint.h"
#include "crypto/sha256.h"
#include "memory/hooks/continuity_event.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/types/enums.h"
#include "memory/types/rules.h"

namespace talix::memory::ledger {
namespace {

using types::MemoryConflict;
using types::MemoryReceipt;
using types::MemoryRecord;
using types::MemoryWriteOutcome;

constexpr std::string_view RULE_REVISION_MISMATCH = "optimistic-revision-mismatch";
constexpr std::string_view RULE_REVISION_HLC = "revision-hlc-device-event";
constexpr std::string_view RULE_COLLISION = "event-id-content-hash-collision";

std::string text_of(std::string_view word) { return std::string(word); }

// The upsert of the current record (every column but memory_id and
// created_at replaced, so the first creation time stays) and its version;
// the version's record JSON, which the candidate row stores too.
Result<std::string> persist(storage::Connection& db, const MemoryRecord& record) {
    const std::string data_json = TRY(encode_json(record.data));
    const std::string tags_json = TRY(encode_json(record.tags));
    const std::string links_json = TRY(encode_json(record.links));
    const std::string provenance_json = TRY(encode_json(dispatcher::to_plain(record.provenance)));
    static const std::string upsert =
        "INSERT INTO memory_records (" + std::string(RECORD_COLUMNS) +
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21,"
        " ?22, ?23, ?24, ?25)"
        " ON CONFLICT (memory_id) DO UPDATE SET kind = excluded.kind, title = excluded.title,"
        " markdown = excluded.markdown, data_json = excluded.data_json, tags_json = excluded.tags_json,"
        " links_json = excluded.links_json, project_id = excluded.project_id, thread_id = excluded.thread_id,"
        " provenance_json = excluded.provenance_json, confidence = excluded.confidence,"
        " fresh_until = excluded.fresh_until, assertion_state = excluded.assertion_state,"
        " correction_of = excluded.correction_of, revision = excluded.revision, tombstone = excluded.tombstone,"
        " hlc_wall_time = excluded.hlc_wall_time, hlc_counter = excluded.hlc_counter,"
        " hlc_node_id = excluded.hlc_node_id, origin_device_id = excluded.origin_device_id,"
        " event_id = excluded.event_id, content_hash = excluded.content_hash, updated_at = excluded.updated_at,"
        " field_classification = excluded.field_classification";
    TRY(db.execute_cached(upsert, record.memory_id, text_of(types::to_text(record.kind)), record.title,
                          record.markdown, data_json, tags_json, links_json, record.project_id, record.thread_id,
                          provenance_json, record.confidence, record.fresh_until,
                          text_of(types::to_text(record.assertion_state)), record.correction_of, record.revision,
                          record.tombstone, record.hlc.wall_time, record.hlc.counter, record.hlc.node_id,
                          record.origin_device_id, record.event_id, record.content_hash, record.created_at,
                          record.updated_at, text_of(types::to_text(record.field_classification))));
    std::string record_json = TRY(encode_json(record));
    TRY(db.execute_cached(
        "INSERT INTO memory_record_versions (memory_id, revision, content_hash, record_json, event_id, created_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        record.memory_id, record.revision, record.content_hash, record_json, record.event_id, record.updated_at));
    return record_json;
}

// The continuity event of an applied write, its receipt and its row.
Result<MemoryReceipt> append_event(storage::Connection& db, const MemoryRecord& record) {
    const std::string_view operation = record.tombstone ? hooks::OPERATION_TOMBSTONED : hooks::OPERATION_UPSERTED;
    const auto event = TRY(hooks::MemoryContinuityEvent::from_record(record, operation));
    // The stored text is the event's canonical text, so its hash is the
    // hash of that text: one encoding serves both.
    const std::string continuity_json = TRY(encode_json(hooks::to_value(event)));
    const std::string event_hash = crypto::sha256_hex(continuity_json);
    auto receipt = TRY(write_receipt(db, {.action = std::string(operation),
                                          .status = "accepted",
                                          .target_id = record.memory_id,
                                          .input_hash = record.content_hash,
                                          .output_hash = event_hash,
                                          .proof = {{"eventId", record.event_id},
                                                    {"protocolId", hooks::CONTINUITY_PROTOCOL_ID},
                                                    {"revision", record.revision},
                                                    {"tombstone", record.tombstone}},
                                          .created_at = record.updated_at}));
    TRY(db.execute_cached(
        "INSERT INTO memory_events (event_id, memory_id, operation, revision, content_hash, continuity_json,"
        " receipt_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        record.event_id, record.memory_id, operation, record.revision, record.content_hash, continuity_json,
        receipt.receipt_id, record.updated_at));
    return receipt;
}

struct RecordedConflict {
    MemoryConflict conflict;
    MemoryReceipt receipt;
};

Result<RecordedConflict> record_conflict(storage::Connection& db, const MemoryRecord& stored,
                                         const MemoryRecord& incoming, const MemoryRecord& winner,
                                         std::string_view rule) {
    const std::string conflict_id =
        stable_id("memory-conflict", {stored.memory_id, stored.event_id, incoming.event_id, rule});
    TRY(db.execute_cached(
        "INSERT INTO memory_conflicts (conflict_id, memory_id, existing_event_id, incoming_event_id,"
        " existing_revision, incoming_revision, winner_event_id, rule, created_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        conflict_id, stored.memory_id, stored.event_id, incoming.event_id, stored.revision, incoming.revision,
        winner.event_id, rule, incoming.updated_at));
    auto receipt = TRY(write_receipt(
        db, {.action = std::string(types::receipt_action::conflict),
             .status = std::string(types::receipt_status::conflict),
             .target_id = stored.memory_id,
             .input_hash = incoming.content_hash,
             .output_hash = winner.content_hash,
             .proof = {{"conflictId", conflict_id}, {"rule", rule}, {"winnerEventId", winner.event_id}},
             .created_at = incoming.updated_at}));
    const auto parsed_rule = dispatcher::enum_from_text<types::ConflictRule>(rule);
    MemoryConflict conflict{
        .conflict_id = conflict_id,
        .memory_id = stored.memory_id,
        .existing_event_id = stored.event_id,
        .incoming_event_id = incoming.event_id,
        .existing_revision = stored.revision,
        .incoming_revision = incoming.revision,
        .winner_event_id = winner.event_id,
        .rule = parsed_rule.value_or(types::ConflictRule::revision_hlc_device_event),
        .created_at = incoming.updated_at,
    };
    return RecordedConflict{std::move(conflict), std::move(receipt)};
}

// `record_json` is the record's JSON when the caller encoded it already.
Result<void> insert_candidate(storage::Connection& db, const MemoryRecord& record, std::string_view disposition,
                              const std::optional<std::string>& conflict_id, const std::string& receipt_id,
                              std::optional<std::string> record_json = std::nullopt) {
    if (!record_json) record_json = TRY(encode_json(record));
    return db.execute_cached(
        "INSERT INTO memory_event_candidates (event_id, content_hash, memory_id, revision, field_classification,"
        " record_json, disposition, conflict_id, receipt_id, created_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        record.event_id, record.content_hash, record.memory_id, record.revision,
        text_of(types::to_text(record.field_classification)), record_json, disposition, conflict_id, receipt_id,
        record.updated_at);
}

Result<void> persist_sealed_fields(storage::Connection& db, const MemoryRecord& record,
                                   const std::optional<cipher::MemorySealedFields>& sealed) {
    if (!sealed) return {};
    return db.execute_cached(
        "INSERT INTO memory_sealed_fields (event_id, content_hash, memory_id, revision, algorithm, key_id, nonce,"
        " ciphertext, ciphertext_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        record.event_id, record.content_hash, record.memory_id, record.revision, sealed->algorithm, sealed->key_id,
        sealed->nonce, sealed->ciphertext, sealed->ciphertext_hash, record.updated_at);
}

// The outcome inside the frame; its record and receipt are turned into
// owner views after it. `receipt_id` names the receipt to read back.
struct BodyOutcome {
    MemoryWriteOutcome outcome;
    std::string receipt_id;
};

Result<BodyOutcome> apply(storage::Connection& db, const MemoryRecord& incoming,
                          const std::optional<std::string>& conflict_id,
                          const std::optional<cipher::MemorySealedFields>& sealed) {
    std::string record_json = TRY(persist(db, incoming));
    auto receipt = TRY(append_event(db, incoming));
    TRY(insert_candidate(db, incoming, "accepted", conflict_id, receipt.receipt_id, std::move(record_json)));
    TRY(persist_sealed_fields(db, incoming, sealed));
    std::string receipt_id = receipt.receipt_id;
    return BodyOutcome{{.applied = true,
                        .idempotent = false,
                        .conflict_id = conflict_id,
                        .record = incoming,
                        .receipt = std::move(receipt)},
                       std::move(receipt_id)};
}

Result<BodyOutcome> stored_wins(storage::Connection& db, const MemoryRecord& stored, const MemoryRecord& incoming,
                                std::string_view rule, const std::optional<cipher::MemorySealedFields>& sealed) {
    auto recorded = TRY(record_conflict(db, stored, incoming, stored, rule));
    TRY(insert_candidate(db, incoming, "conflict", recorded.conflict.conflict_id, recorded.receipt.receipt_id));
    TRY(persist_sealed_fields(db, incoming, sealed));
    std::string receipt_id = recorded.receipt.receipt_id;
    return BodyOutcome{{.applied = false,
                        .idempotent = false,
                        .conflict_id = recorded.conflict.conflict_id,
                        .record = stored,
                        .receipt = std::move(recorded.receipt)},
                       std::move(receipt_id)};
}

Result<BodyOutcome> incoming_wins(storage::Connection& db, const MemoryRecord& stored, const MemoryRecord& incoming,
                                  std::string_view rule, const std::optional<cipher::MemorySealedFields>& sealed) {
    auto recorded = TRY(record_conflict(db, stored, incoming, incoming, rule));
    return apply(db, incoming, recorded.conflict.conflict_id, sealed);
}

// Row 7 of the decision: is the incoming write greater than the stored one
// by wall time (to the nanosecond), counter, device, then event?
Result<bool> incoming_wins_tie(const MemoryRecord& incoming, const MemoryRecord& stored) {
    const auto left = TRY(types::parse_strict_utc_timestamp("left.hlc.wallTime", incoming.hlc.wall_time));
    const auto right = TRY(types::parse_strict_utc_timestamp("right.hlc.wallTime", stored.hlc.wall_time));
    if (left != right) return left > right;
    if (incoming.hlc.counter != stored.hlc.counter) return incoming.hlc.counter > stored.hlc.counter;
    if (incoming.origin_device_id != stored.origin_device_id) return incoming.origin_device_id > stored.origin_device_id;
    return incoming.event_id > stored.event_id;
}

// `known_stored`, when given, is the record stored under the incoming id
// as the caller read it in the same transaction; otherwise it is read here.
Result<BodyOutcome> write_body(storage::Connection& db, const MemoryRecord& incoming,
                               std::optional<std::int64_t> expected_revision,
                               const std::optional<cipher::MemorySealedFields>& sealed,
                               const std::optional<MemoryRecord>* known_stored = nullptr) {
    // 1. A delivery already answered replays its first answer.
    struct Candidate {
        std::string record_json;
        std::optional<std::string> conflict_id;
        std::string receipt_id;
    };
    auto replay = TRY(db.query_one_cached(
        "SELECT record_json, conflict_id, receipt_id FROM memory_event_candidates"
        " WHERE event_id = ?1 AND content_hash = ?2",
        [](const storage::Statement& s) {
            return Candidate{s.column_text(0), s.column_optional_text(1), s.column_text(2)};
        },
        incoming.event_id, incoming.content_hash));
    if (replay) {
        auto record = TRY(parse_json<MemoryRecord>(replay->record_json));
        return BodyOutcome{{.applied = false,
                            .idempotent = true,
                            .conflict_id = replay->conflict_id,
                            .record = std::move(record),
                            .receipt = {}},
                           replay->receipt_id};
    }

    // 2. The event id answered before with other content: a collision.
    struct Earlier {
        std::string content_hash;
        std::string memory_id;
        std::int64_t revision;
    };
    auto earlier = TRY(db.query_one_cached(
        "SELECT content_hash, memory_id, revision FROM memory_event_candidates WHERE event_id = ?1"
        " ORDER BY CASE WHEN disposition = 'accepted' THEN 0 ELSE 1 END, created_at ASC, content_hash ASC LIMIT 1",
        [](const storage::Statement& s) { return Earlier{s.column_text(0), s.column_text(1), s.column_int64(2)}; },
        incoming.event_id));
    if (earlier) {
        const std::string collision_id = stable_id(
            "memory-conflict", {incoming.event_id, earlier->content_hash, incoming.content_hash, RULE_COLLISION});
        auto receipt = TRY(write_receipt(db, {.action = std::string(types::receipt_action::event_collision),
                                              .status = std::string(types::receipt_status::conflict),
                                              .target_id = incoming.memory_id,
                                              .input_hash = incoming.content_hash,
                                              .output_hash = earlier->content_hash,
                                              .proof = {{"conflictId", collision_id},
                                                        {"eventId", incoming.event_id},
                                                        {"existingMemoryId", earlier->memory_id},
                                                        {"existingRevision", earlier->revision},
                                                        {"incomingRevision", incoming.revision},
                                                        {"rule", RULE_COLLISION}},
                                              .created_at = incoming.updated_at}));
        TRY(db.execute_cached(
            "INSERT INTO memory_event_collisions (conflict_id, event_id, existing_memory_id, existing_content_hash,"
            " incoming_memory_id, incoming_content_hash, incoming_revision, receipt_id, created_at)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            collision_id, incoming.event_id, earlier->memory_id, earlier->content_hash, incoming.memory_id,
            incoming.content_hash, incoming.revision, receipt.receipt_id, incoming.updated_at));
        TRY(insert_candidate(db, incoming, "event_id_collision", collision_id, receipt.receipt_id));
        TRY(persist_sealed_fields(db, incoming, sealed));
        std::string receipt_id = receipt.receipt_id;
        return BodyOutcome{{.applied = false,
                            .idempotent = false,
                            .conflict_id = collision_id,
                            .record = incoming,
                            .receipt = std::move(receipt)},
                           std::move(receipt_id)};
    }

    // 3-4. No stored record: apply, unless a revision was expected.
    std::optional<MemoryRecord> read_now;
    if (!known_stored) {
        read_now = TRY(read_raw(db, incoming.memory_id));
        known_stored = &read_now;
    }
    const std::optional<MemoryRecord>& stored = *known_stored;
    if (!stored) {
        if (expected_revision && *expected_revision != 0) {
            return fail("memory record does not exist at the expected revision");
        }
        return apply(db, incoming, std::nullopt, sealed);
    }

    // 5. The decision table; the first matching row decides.
    const MemoryRecord& s = *stored;
    if (expected_revision && *expected_revision != s.revision) {
        return stored_wins(db, s, incoming, RULE_REVISION_MISMATCH, sealed);
    }
    if (s.tombstone && incoming.revision <= s.revision) return stored_wins(db, s, incoming, RULE_REVISION_HLC, sealed);
    if (incoming.tombstone && incoming.revision > s.revision) return apply(db, incoming, std::nullopt, sealed);
    if (incoming.tombstone && incoming.revision == s.revision) {
        return incoming_wins(db, s, incoming, RULE_REVISION_HLC, sealed);
    }
    if (incoming.revision > s.revision) return apply(db, incoming, std::nullopt, sealed);
    if (incoming.revision < s.revision) return stored_wins(db, s, incoming, RULE_REVISION_HLC, sealed);
    if (TRY(incoming_wins_tie(incoming, s))) return incoming_wins(db, s, incoming, RULE_REVISION_HLC, sealed);
    return stored_wins(db, s, incoming, RULE_REVISION_HLC, sealed);
}

}  // namespace

Result<MemoryReceipt> write_receipt(storage::Connection& db, const ReceiptInput& input) {
    TRY(types::parse_strict_utc_timestamp("receipt.createdAt", input.created_at));
    const std::string receipt_id =
        stable_id("memory-receipt", {input.action, input.status, input.target_id, input.input_hash,
                                     input.output_hash.value_or(""), input.created_at});
    if (input.reuse_existing) {
        if (auto stored = TRY(read_owner_receipt(db, receipt_id))) return std::move(*stored);
    }
    const json::Value proof = canonical_value(input.proof);
    const std::string proof_json = TRY(encode_json(proof));
    TRY(db.execute_cached(
        "INSERT INTO memory_receipts (receipt_id, action, status, target_id, input_hash, output_hash, proof_json,"
        " created_at, proof_authority) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'runtime_generated')",
        receipt_id, input.action, input.status, input.target_id, input.input_hash, input.output_hash, proof_json,
        input.created_at));
    return receipt_for_owner_surface(MemoryReceipt{.receipt_id = receipt_id,
                                                   .action = input.action,
                                                   .status = input.status,
                                                   .target_id = input.target_id,
                                                   .input_hash = input.input_hash,
                                                   .output_hash = input.output_hash,
                                                   .proof = proof,
                                                   .created_at = input.created_at},
                                     "runtime_generated", false);
}

Result<MemoryWriteOutcome> MemoryStore::write(MemoryRecord record, std::optional<std::int64_t> expected_revision) {
    record = TRY(normalize_record(std::move(record), false));
    record.content_hash = TRY(record_hash(record));
    return write_prepared(std::move(record), expected_revision, std::nullopt);
}

Result<MemoryWriteOutcome> MemoryStore::write_prepared(MemoryRecord record,
                                                       std::optional<std::int64_t> expected_revision,
                                                       const std::optional<cipher::MemorySealedFields>& sealed) {
    return write_prepared_then(std::move(record), expected_revision, sealed, {});
}

Result<MemoryWriteOutcome> MemoryStore::write_prepared_then(MemoryRecord record,
                                                            std::optional<std::int64_t> expected_revision,
                                                            const std::optional<cipher::MemorySealedFields>& sealed,
                                                            const AppliedStep& once_applied) {
    auto body = TRY(with_immediate_transaction([&](storage::Connection& db) -> Result<BodyOutcome> {
        auto outcome = TRY(write_body(db, record, expected_revision, sealed));
        TALIX_FAILPOINT("memory_write.evidence_written");
        if (outcome.outcome.applied && once_applied) TRY(once_applied(db, outcome.outcome.record));
        return outcome;
    }));
    TALIX_FAILPOINT("memory_write.committed");
    body.outcome.record = record_for_owner_surface(std::move(body.outcome.record));
    auto receipt = TRY(read_owner_receipt(m_db, body.receipt_id));
    if (!receipt) {
        return fail(body.outcome.idempotent ? "idempotent memory candidate receipt is missing"
                                            : "memory write receipt is missing after candidate linkage");
    }
    body.outcome.receipt = std::move(*receipt);
    return std::move(body.outcome);
}

Result<MemoryStore::TransactionWrite> MemoryStore::write_prepared_in_transaction(
    MemoryRecord record, std::optional<std::int64_t> expected_revision, const std::optional<MemoryRecord>& stored) {
    if (m_db.is_autocommit()) return fail("a ledger write in the caller's transaction needs an open transaction");
    std::optional<Use> use;
    if (m_depth == 0) use.emplace(*m_uses);
    auto body = TRY(write_body(m_db, record, expected_revision, std::nullopt, &stored));
    return TransactionWrite{.applied = body.outcome.applied,
                            .idempotent = body.outcome.idempotent,
                            .conflict_id = std::move(body.outcome.conflict_id),
                            .record = std::move(body.outcome.record),
                            .receipt_id = std::move(body.receipt_id)};
}

}  // namespace talix::memory::ledger
