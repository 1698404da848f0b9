#include "ondova/artifacts/queue.h"

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "crypto/uuid.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity/signature.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/outbox_hooks.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"

namespace talix::ondova::artifacts {

namespace store = ::talix::artifacts;

namespace {

json::Value optional_json_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// The newest event of the account's stream by ordering (not by the
// sequence arithmetic), so a stream whose numbering was reset still chains
// onto what the phone last saw.
Result<std::optional<std::string>> newest_stream_hash(storage::Connection& db, std::string_view account_ref,
                                                      std::string_view stream_id) {
    return db.query_one_cached(
        "SELECT content_hash FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 "
        "ORDER BY stream_sequence DESC, event_id DESC LIMIT 1",
        [](const storage::Statement& row) { return row.column_text(0); }, account_ref, stream_id);
}

Result<std::optional<std::string>> blob_manifest_sha256(storage::Connection& db, std::string_view blob_id,
                                                        std::string_view account_ref) {
    return db.query_one_cached(
        "SELECT sha256 FROM artifact_blob_manifests WHERE blob_id = ?1 AND owner_account_ref = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, blob_id, account_ref);
}

Result<void> sign_artifact_envelope(ledger::ContinuityEventEnvelope& envelope, const bridge::BridgeSigning& signing) {
    envelope.integrity.content_hash = TRY(ledger::continuity_content_hash(envelope));
    const std::string unsigned_text = TRY(ledger::canonical_signed_envelope(envelope));
    const json::Value unsigned_value = TRY(json::parse_strict(unsigned_text));
    const json::Value signature =
        TRY(identity::sign_ondova_value(unsigned_value, signing.key, signing.identity.public_key.key_id));
    envelope.signature = TRY(ledger::decode_signature_metadata_tree(signature));
    return {};
}

// BEGIN IMMEDIATE, the body, COMMIT; a failed body is rolled back (an error
// of the rollback itself is ignored) and returned unchanged. Inside the
// caller's transaction (the record's own write) the body is a savepoint of
// it, so the record and its item commit together.
Result<ArtifactOutboxItem> run_queue_transaction(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                 const bridge::BridgeSigning& signing,
                                                 const store::ArtifactRecord& record,
                                                 const accounts::authority::ActiveAccountAuthority& authority,
                                                 std::string stream_id, std::string key, std::string fingerprint) {
    if (!db.is_autocommit()) {
        auto step = TRY(storage::Savepoint::begin(db));
        auto item = TRY(queue_artifact_outbound_under_authority(db, keys, signing, record, authority,
                                                                std::move(stream_id), std::move(key),
                                                                std::move(fingerprint)));
        TRY(step.release());
        return item;
    }
    TRY(db.exec("BEGIN IMMEDIATE"));
    auto item = queue_artifact_outbound_under_authority(db, keys, signing, record, authority, std::move(stream_id),
                                                        std::move(key), std::move(fingerprint));
    if (!item) {
        static_cast<void>(db.exec("ROLLBACK"));
        return item;
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        static_cast<void>(db.exec("ROLLBACK"));
        return fail(std::move(committed).error());
    }
    return item;
}

}  // namespace

Result<std::string> artifact_stream_id(std::string_view account_ref) {
    TRY(store::validate_account_ref(account_ref));
    return std::string(ARTIFACT_STREAM_PREFIX) + std::string(account_ref);
}

ArtifactEventKind artifact_event_kind(store::ArtifactKind kind, bool tombstone) {
    switch (kind) {
        case store::ArtifactKind::document:
            return {"edocs", tombstone ? "document.tombstoned" : "edoc.upserted", "documentId"};
        case store::ArtifactKind::attachment:
            return {"attachments", tombstone ? "attachment.unlinked" : "attachment.linked", "attachmentId"};
        default:
            return {"files", tombstone ? "file.tombstoned" : "file.upserted", "fileId"};
    }
}

std::string artifact_correlation_id(const store::ArtifactRecord& record) {
    return record.provenance.source_id.value_or(record.artifact_id);
}

std::string artifact_idempotency_key(const store::ArtifactRecord& record) {
    return "artifact:" + record.artifact_id + ":" + std::to_string(record.revision) + ":" + record.content_hash;
}

Result<std::string> artifact_request_fingerprint(const store::ArtifactRecord& record) {
    const std::string text = TRY(json::canonical_json(dispatcher::to_plain(record)));
    return ledger::continuity_hash(text);
}

json::Value artifact_event_data(const store::ArtifactRecord& record) {
    const ArtifactEventKind kind = artifact_event_kind(record.kind, record.tombstone);
    json::Value data = json::Value::object();
    data[std::string(kind.entity_key)] = record.artifact_id;
    data["title"] = record.title;
    data["ownerAccountRef"] = optional_json_text(record.owner_account_ref);
    data["status"] = record.tombstone ? "deleted" : (record.revision == 1 ? "created" : "updated");
    data["kind"] = std::string(dispatcher::enum_text(record.kind));
    data["projectId"] = optional_json_text(record.project_id);
    data["tags"] = dispatcher::to_plain(record.tags);
    data["documentType"] = optional_json_text(record.document_type);
    data["blocks"] = dispatcher::to_plain(record.blocks);
    data["provenance"] = dispatcher::to_plain(record.provenance);
    data["authoringAgentId"] = optional_json_text(record.authoring_agent_id);
    data["blobId"] = optional_json_text(record.blob_id);
    data["artifactContentHash"] = record.content_hash;
    data["createdAt"] = record.created_at;
    data["updatedAt"] = record.updated_at;
    if (record.provenance.source_id) data["parentId"] = *record.provenance.source_id;
    return data;
}

Result<ArtifactOutboxItem> queue_artifact_outbound_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const bridge::BridgeSigning& signing,
    const store::ArtifactRecord& record, const accounts::authority::ActiveAccountAuthority& authority,
    std::string stream_id, std::string idempotency_key, std::string fingerprint) {
    const std::string& owner = authority.owner_account_ref;
    const std::string now = ::talix::now_rfc3339();
    std::string event_id = std::string(ARTIFACT_EVENT_PREFIX) + talix::crypto::Uuid::random_v4().compact();
    const auto previous = TRY(newest_stream_hash(db, owner, stream_id));
    const ArtifactEventKind kind = artifact_event_kind(record.kind, record.tombstone);
    json::Value data = artifact_event_data(record);
    if (record.blob_id) {
        if (auto digest = TRY(blob_manifest_sha256(db, *record.blob_id, owner))) data["blobSha256"] = std::move(*digest);
    }
    const std::int64_t sequence = TRY(ledger::highest_stream_sequence(db, stream_id)) + 1;

    ledger::ContinuityEventEnvelope envelope;
    envelope.event_id = std::move(event_id);
    envelope.stream_id = std::move(stream_id);
    envelope.stream_sequence = sequence;
    envelope.hlc = ledger::ContinuityHlc{now, 0, signing.identity.device_id};
    envelope.occurred_at = now;
    envelope.entity_id = record.artifact_id;
    envelope.revision = record.revision;
    envelope.tombstone = record.tombstone;
    envelope.origin = ledger::ContinuityOrigin{owner, "talix", signing.identity.device_id, signing.identity.runtime_id};
    envelope.correlation_id = artifact_correlation_id(record);
    envelope.causation_id = record.provenance.source_message_ids.empty()
                                ? record.artifact_id
                                : record.provenance.source_message_ids.back();
    envelope.payload = ledger::ContinuityDomainEvent{std::string(kind.domain), std::string(kind.event_type),
                                                     record.artifact_id, std::move(data)};
    envelope.integrity.hash_algorithm = std::string(ledger::HASH_ALGORITHM_SHA256);
    envelope.integrity.previous_event_hash = previous;
    envelope.signature.algorithm = "Ed25519";
    envelope.signature.key_id = signing.identity.public_key.key_id;
    TRY(sign_artifact_envelope(envelope, signing));
    // A large document can make an event the phone's gate would refuse;
    // such an event never reaches the ledger.
    TRY(bridge::check_event_bounds(envelope));

    TRY(ledger::insert_continuity_event(db, keys, envelope, now));
    TALIX_FAILPOINT("artifact_queue.inserted");
    static_cast<void>(TRY(communications::apply_continuity_projection(db, keys, envelope)));
    TALIX_FAILPOINT("artifact_queue.projected");

    ArtifactOutboxItem item;
    item.receipt_id = artifact_outbox_receipt_id(envelope.event_id);
    item.idempotency_key = std::move(idempotency_key);
    item.request_fingerprint = std::move(fingerprint);
    item.status = std::string(ARTIFACT_STATUS_QUEUED);
    item.event = std::move(envelope);
    item.created_at = now;
    item.updated_at = now;
    item.owner_account_ref = owner;
    TRY(save_artifact_outbox_under_authority(db, keys, owner, item));
    TALIX_FAILPOINT("artifact_queue.item_saved");
    TRY(accounts::authority::assert_unchanged(db, authority));
    return item;
}

Result<store::ArtifactSyncReceipt> queue_saved_artifact_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const bridge::BridgeSigning& signing,
    const store::ArtifactRecord& record, const accounts::authority::ActiveAccountAuthority& authority) {
    if (!record.owner_account_ref) return fail(std::string(LOCAL_ONLY_ARTIFACT));
    TRY(accounts::ref::validate_account_ref(*record.owner_account_ref));
    if (*record.owner_account_ref != authority.owner_account_ref)
        return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    std::string stream_id = TRY(artifact_stream_id(*record.owner_account_ref));
    std::string key = artifact_idempotency_key(record);
    std::string fingerprint = TRY(artifact_request_fingerprint(record));

    // The key names the record's id, revision and content hash, and the hash
    // covers the provenance its correlation id comes from: an item of this
    // key was written under this request id, so only those rows are opened.
    const auto items = TRY(load_artifact_outbox_items_of_request(db, keys, authority, artifact_correlation_id(record)));
    for (const auto& item : items) {
        if (item.idempotency_key != key || item.event.origin.device_id != signing.identity.device_id) continue;
        if (item.request_fingerprint != fingerprint) return fail(std::string(IDEMPOTENCY_REUSED));
        return artifact_sync_receipt(item);
    }
    const auto item = TRY(run_queue_transaction(db, keys, signing, record, authority, std::move(stream_id),
                                                std::move(key), std::move(fingerprint)));
    return artifact_sync_receipt(item);
}

Result<store::ArtifactSyncReceipt> queue_saved_artifact_under_authority(
    storage::Connection& db, const store::ArtifactRecord& record,
    const accounts::authority::ActiveAccountAuthority& authority) {
    if (!record.owner_account_ref) return fail(std::string(LOCAL_ONLY_ARTIFACT));
    TRY(accounts::ref::validate_account_ref(*record.owner_account_ref));
    if (*record.owner_account_ref != authority.owner_account_ref)
        return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    const auto signing = TRY(bridge::load_bridge_signing(db));
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return queue_saved_artifact_under_authority(db, keys, signing, record, authority);
}

}  // namespace talix::ondova::artifacts
