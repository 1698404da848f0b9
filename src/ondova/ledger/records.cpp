#include "ondova/ledger/records.h"

#include <fmt/format.h>

namespace talix::ondova::ledger {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

constexpr auto REQUIRED = Presence::required;
constexpr auto DEFAULTED = Presence::defaulted;
constexpr auto OPTIONAL = Presence::optional;

bool is_contract_identifier(std::string_view value) {
    if (value.size() < 3 || value.size() > 128) return false;
    if (value[0] < 'a' || value[0] > 'z') return false;
    for (const char c : value.substr(1)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<void> validate_continuity_id(std::string_view value, std::string_view field_name) {
    if (is_contract_identifier(value)) return {};
    return fail(fmt::format("Continuity {} is not a contract identifier", field_name));
}

const RecordTable& record_table(const ContinuityHlc*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ContinuityHlc::wall_time>("wallTime", REQUIRED),
        field<&ContinuityHlc::counter>("counter", REQUIRED),
        field<&ContinuityHlc::node_id>("nodeId", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityHlc", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityOrigin*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ContinuityOrigin::account_ref>("accountRef", REQUIRED),
        field<&ContinuityOrigin::product>("product", REQUIRED),
        field<&ContinuityOrigin::device_id>("deviceId", REQUIRED),
        field<&ContinuityOrigin::runtime_id>("runtimeId", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityOrigin", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityDomainEvent*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ContinuityDomainEvent::domain>("domain", REQUIRED),
        field<&ContinuityDomainEvent::event_type>("eventType", REQUIRED),
        field<&ContinuityDomainEvent::entity_id>("entityId", REQUIRED),
        field<&ContinuityDomainEvent::data>("data", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityDomainEvent", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityIntegrity*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ContinuityIntegrity::hash_algorithm>("hashAlgorithm", REQUIRED),
        field<&ContinuityIntegrity::content_hash>("contentHash", REQUIRED),
        field<&ContinuityIntegrity::previous_event_hash>("previousEventHash", OPTIONAL),
    };
    static constexpr RecordTable TABLE{"ContinuityIntegrity", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuitySignatureMetadata*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ContinuitySignatureMetadata::algorithm>("algorithm", REQUIRED),
        field<&ContinuitySignatureMetadata::key_id>("keyId", REQUIRED),
        field<&ContinuitySignatureMetadata::value>("value", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuitySignatureMetadata", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityEventEnvelope*) {
    using E = ContinuityEventEnvelope;
    static constexpr FieldRow FIELDS[] = {
        field<&E::event_id>("eventId", REQUIRED),
        field<&E::stream_id>("streamId", REQUIRED),
        field<&E::stream_sequence>("streamSequence", REQUIRED),
        field<&E::hlc>("hlc", REQUIRED),
        field<&E::occurred_at>("occurredAt", REQUIRED),
        field<&E::entity_id>("entityId", REQUIRED),
        field<&E::revision>("revision", REQUIRED),
        field<&E::tombstone>("tombstone", REQUIRED),
        field<&E::origin>("origin", REQUIRED),
        field<&E::correlation_id>("correlationId", REQUIRED),
        field<&E::causation_id>("causationId", REQUIRED),
        field<&E::payload>("payload", REQUIRED),
        field<&E::integrity>("integrity", REQUIRED),
        field<&E::signature>("signature", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityEventEnvelope", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityBlobBatch*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ContinuityBlobBatch::manifests>("manifests", REQUIRED),
        field<&ContinuityBlobBatch::chunks>("chunks", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityBlobBatch", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityCursor*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ContinuityCursor::stream_id>("streamId", REQUIRED),
        field<&ContinuityCursor::last_sequence>("lastSequence", REQUIRED),
        field<&ContinuityCursor::last_event_id>("lastEventId", OPTIONAL),
        field<&ContinuityCursor::last_hlc>("lastHlc", OPTIONAL),
        field<&ContinuityCursor::opaque>("opaque", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityCursor", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& gap_read_table() {
    static constexpr FieldRow FIELDS[] = {
        field<&ContinuityGap::account_ref>("accountRef", DEFAULTED),
        field<&ContinuityGap::stream_id>("streamId", REQUIRED),
        field<&ContinuityGap::expected_sequence>("expectedSequence", REQUIRED),
        field<&ContinuityGap::observed_sequence>("observedSequence", REQUIRED),
        field<&ContinuityGap::missing_from>("missingFrom", REQUIRED),
        field<&ContinuityGap::missing_through>("missingThrough", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityGap", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& gap_write_table() {
    static constexpr FieldRow FIELDS[] = {
        field<&ContinuityGap::stream_id>("streamId", REQUIRED),
        field<&ContinuityGap::expected_sequence>("expectedSequence", REQUIRED),
        field<&ContinuityGap::observed_sequence>("observedSequence", REQUIRED),
        field<&ContinuityGap::missing_from>("missingFrom", REQUIRED),
        field<&ContinuityGap::missing_through>("missingThrough", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityGap", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityPush*) {
    using P = ContinuityPush;
    static constexpr FieldRow FIELDS[] = {
        field<&P::protocol_id>("protocolId", REQUIRED),
        field<&P::version>("version", REQUIRED),
        field<&P::message_type>("messageType", REQUIRED),
        field<&P::account_ref>("accountRef", REQUIRED),
        field<&P::request_id>("requestId", REQUIRED),
        field<&P::source_device_id>("sourceDeviceId", REQUIRED),
        field<&P::stream_id>("streamId", REQUIRED),
        // Absent, null, or (array form) left out before `events`' end: none.
        field<&P::base_cursor>("baseCursor", DEFAULTED),
        field<&P::events>("events", REQUIRED),
        field<&P::blobs>("blobs", DEFAULTED),
    };
    static constexpr RecordTable TABLE{"ContinuityPush", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityPullRequest*) {
    using P = ContinuityPullRequest;
    static constexpr FieldRow FIELDS[] = {
        field<&P::protocol_id>("protocolId", REQUIRED),
        field<&P::version>("version", REQUIRED),
        field<&P::message_type>("messageType", REQUIRED),
        field<&P::account_ref>("accountRef", REQUIRED),
        field<&P::request_id>("requestId", REQUIRED),
        field<&P::requesting_device_id>("requestingDeviceId", REQUIRED),
        field<&P::cursors>("cursors", REQUIRED),
        field<&P::limit>("limit", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityPullRequest", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityConflictReceipt*) {
    using C = ContinuityConflictReceipt;
    static constexpr FieldRow FIELDS[] = {
        field<&C::conflict_id>("conflictId", REQUIRED),
        field<&C::kind>("kind", REQUIRED),
        field<&C::entity_id>("entityId", REQUIRED),
        field<&C::revision>("revision", REQUIRED),
        field<&C::candidate_event_ids>("candidateEventIds", REQUIRED),
        field<&C::winner_event_id>("winnerEventId", REQUIRED),
        field<&C::rule>("rule", REQUIRED),
        field<&C::retained>("retained", REQUIRED),
        field<&C::detail>("detail", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityConflictReceipt", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityPullPage*) {
    using P = ContinuityPullPage;
    static constexpr FieldRow FIELDS[] = {
        field<&P::account_ref>("accountRef", REQUIRED),
        field<&P::request_id>("requestId", REQUIRED),
        field<&P::responder_device_id>("responderDeviceId", REQUIRED),
        field<&P::sync_state>("syncState", REQUIRED),
        field<&P::events>("events", REQUIRED),
        field<&P::cursors>("cursors", REQUIRED),
        field<&P::gaps>("gaps", REQUIRED),
        field<&P::conflicts>("conflicts", REQUIRED),
        field<&P::blob_manifests>("blobManifests", REQUIRED),
        field<&P::has_more>("hasMore", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityPullPage", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityAck*) {
    using A = ContinuityAck;
    static constexpr FieldRow FIELDS[] = {
        field<&A::protocol_id>("protocolId", REQUIRED),
        field<&A::version>("version", REQUIRED),
        field<&A::message_type>("messageType", REQUIRED),
        field<&A::account_ref>("accountRef", REQUIRED),
        field<&A::ack_id>("ackId", REQUIRED),
        field<&A::device_id>("deviceId", REQUIRED),
        field<&A::stream_id>("streamId", REQUIRED),
        field<&A::accepted_through_sequence>("acceptedThroughSequence", REQUIRED),
        field<&A::event_ids>("eventIds", REQUIRED),
        field<&A::cursor>("cursor", REQUIRED),
        field<&A::gaps>("gaps", DEFAULTED),
    };
    static constexpr RecordTable TABLE{"ContinuityAck", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ContinuityAppendReceipt*) {
    using R = ContinuityAppendReceipt;
    static constexpr FieldRow FIELDS[] = {
        field<&R::account_ref>("accountRef", REQUIRED),
        field<&R::receipt_id>("receiptId", REQUIRED),
        field<&R::request_id>("requestId", REQUIRED),
        field<&R::trusted_device_id>("trustedDeviceId", REQUIRED),
        field<&R::stream_id>("streamId", DEFAULTED),
        field<&R::status>("status", REQUIRED),
        field<&R::accepted_event_ids>("acceptedEventIds", REQUIRED),
        field<&R::replayed_event_ids>("replayedEventIds", REQUIRED),
        field<&R::gaps>("gaps", REQUIRED),
        field<&R::conflicts>("conflicts", REQUIRED),
        field<&R::baseline_adopted>("baselineAdopted", DEFAULTED),
        field<&R::adopted_sequence>("adoptedSequence", DEFAULTED),
        field<&R::created_at>("createdAt", REQUIRED),
    };
    static constexpr RecordTable TABLE{"ContinuityAppendReceipt", FIELDS, UnknownKeys::skip};
    return TABLE;
}

std::string_view append_receipt_status(const ContinuityAppendReceipt& receipt) {
    if (!receipt.gaps.empty()) return "gap-detected";
    const bool conflicts = !receipt.conflicts.empty();
    const bool accepted = !receipt.accepted_event_ids.empty();
    if (conflicts && accepted) return "accepted-with-conflicts";
    if (conflicts) return "conflict";
    if (accepted) return "accepted";
    return "replayed";
}

}  // namespace talix::ondova::ledger
