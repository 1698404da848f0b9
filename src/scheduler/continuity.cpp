#include "scheduler/continuity.h"

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "crypto/sha256.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/messages/outbox.h"
#include "ondova/messages/records.h"
#include "ondova/projection/projection.h"
#include "scheduler/storage.h"
#include "storage/sqlite.h"

namespace talix::scheduler::continuity {

namespace {

using ::talix::storage::Connection;

std::string h24(std::string_view text) { return talix::crypto::sha256_hex(text).substr(0, 24); }

json::Value schedule_data(const types::StoredSchedule& schedule, bool tombstone) {
    json::Value data = json::Value::object();
    data["enabled"] = schedule.enabled && !tombstone;
    if (schedule.next_run_at) data["nextRunAt"] = *schedule.next_run_at;
    data["rrule"] = schedule.rrule;
    data["scheduleId"] = schedule.schedule_id;
    data["timeZone"] = schedule.time_zone;
    data["title"] = schedule.title;
    return data;
}

}  // namespace

Result<ondova::messages::OndovaMessagesOutboxItem> export_schedule_mutation(
    Connection& db, ondova::crypto::ContinuityKeyStore& keys, const types::StoredSchedule& schedule,
    std::string_view event_type, bool tombstone, const ondova::identity::OndovaInstallationIdentity& identity,
    const ondova::identity::OndovaSigningKey& key, const ActiveAccountAuthority& authority) {
    if (schedule.owner_account_id != authority.account_id) return fail("Schedule mutation belongs to another account.");
    const json::Value data = schedule_data(schedule, tombstone);
    const std::string material =
        schedule.schedule_id + ":" + std::to_string(schedule.revision) + ":" + std::string(event_type);
    const std::string mutation_key = "schedule.mutation." + h24(material);
    const auto items = TRY(ondova::messages::load_ondova_messages_outbox_under_authority(db, keys, authority, {}));
    for (const auto& item : items)
        if (item.idempotency_key == mutation_key) return item;

    const json::Value request = {
        {"data", data}, {"eventType", std::string(event_type)}, {"revision", schedule.revision}, {"tombstone", tombstone}};
    const std::string fingerprint = talix::crypto::sha256_hex(TRY(json::canonical_json(request)));
    const std::string stream_id = "stream.talix.schedules." + h24(identity.device_id);
    const std::string event_id = "event.talix.schedule." + h24(material);
    const std::string occurred_at = types::now_text();
    const std::int64_t highest = TRY(ondova::ledger::highest_stream_sequence(db, stream_id));
    auto previous = db.query_one(
        "SELECT content_hash FROM ondova_continuity_ledger WHERE owner_account_ref=?1 AND stream_id=?2 "
        "ORDER BY stream_sequence DESC LIMIT 1",
        [](const ::talix::storage::Statement& r) { return r.column_text(0); }, authority.owner_account_ref, stream_id);
    if (!previous) return fail("Unable to read schedule continuity history.");

    ondova::ledger::ContinuityEventEnvelope envelope;
    envelope.event_id = event_id;
    envelope.stream_id = stream_id;
    envelope.stream_sequence = highest + 1;
    envelope.hlc = {occurred_at, 0, identity.device_id};
    envelope.occurred_at = occurred_at;
    envelope.entity_id = schedule.schedule_id;
    envelope.revision = schedule.revision;
    envelope.tombstone = tombstone;
    envelope.origin = {authority.owner_account_ref, "talix", identity.device_id, identity.runtime_id};
    envelope.correlation_id = "correlation." + h24(event_id);
    envelope.causation_id = "cause." + h24(mutation_key);
    envelope.payload = {std::string(SCHEDULES_DOMAIN), std::string(event_type), schedule.schedule_id, data};
    envelope.integrity.hash_algorithm = std::string(ondova::ledger::HASH_ALGORITHM_SHA256);
    envelope.integrity.previous_event_hash = *previous;
    envelope.signature = {"Ed25519", identity.public_key.key_id, ""};
    envelope.integrity.content_hash = TRY(ondova::ledger::continuity_content_hash(envelope));
    const std::string signed_text = TRY(ondova::ledger::canonical_signed_envelope(envelope));
    auto signed_value = json::parse_strict(signed_text);
    if (!signed_value) return fail("Unable to serialize the schedule signature payload.");
    const json::Value signature = TRY(ondova::identity::sign_ondova_value(*signed_value, key, identity.public_key.key_id));
    auto metadata = ondova::ledger::decode_signature_metadata_tree(signature);
    if (!metadata) return fail("Unable to sign the schedule continuity event.");
    envelope.signature = std::move(*metadata);
    TRY(ondova::bridge::check_event_bounds(envelope));
    TRY(ondova::ledger::insert_continuity_event(db, keys, envelope, occurred_at));
    static_cast<void>(TRY(ondova::communications::apply_continuity_projection(db, keys, envelope)));

    ondova::messages::OndovaMessagesOutboxItem item;
    item.receipt_id = "receipt.outbox." + h24(event_id);
    item.idempotency_key = mutation_key;
    item.request_fingerprint = fingerprint;
    item.status = std::string(ondova::messages::STATUS_QUEUED);
    item.attempt_count = 0;
    item.dispatch_dependency = ondova::messages::outbox_dispatch_dependency();
    item.event = std::move(envelope);
    item.created_at = occurred_at;
    item.updated_at = occurred_at;
    TRY(ondova::messages::save_outbox_under_authority(db, keys, authority.owner_account_ref, item));
    return item;
}

Result<void> project_continuity_schedule(Connection& db, const ondova::ledger::ContinuityEventEnvelope& envelope) {
    const auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    TRY(accounts::ref::validate_account_ref(envelope.origin.account_ref));
    if (envelope.origin.account_ref != current->owner_account_ref)
        return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    const auto identity = TRY(ondova::identity::load_ondova_installation_identity(db));
    const std::string own_device = identity ? identity->device_id : std::string();
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    return storage::project_ondova_schedule(db, keys, envelope, current->account_id, own_device);
}

void register_projection() { ondova::communications::register_schedule_projection(&project_continuity_schedule); }

}  // namespace talix::scheduler::continuity
