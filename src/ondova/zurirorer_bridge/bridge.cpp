#include <optional>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/zurirorer_events.h"
#include "ondova/zurirorer_bridge.h"
#include "ondova/zurirorer_bridge/payload.h"
#include "storage/sqlite.h"
#include "zurirorer/ledger.h"
#include "zurirorer/schema.h"
#include "zurirorer/values.h"

namespace talix::ondova::zurirorer_bridge {

namespace {

using accounts::authority::ActiveAccountAuthority;

// The account's work events in ledger order. Events the phone sent are not
// published back; an event of another account stops the run.
class WorkEventDomain final : public bridge::BridgeDomain {
public:
    WorkEventDomain(const std::vector<zurirorer::WorkEvent>& events, std::string_view owner_account_ref)
        : m_events(events), m_owner(owner_account_ref) {}

    std::size_t size() const override { return m_events.size(); }

    Result<std::optional<std::string>> material(std::size_t index) override {
        const zurirorer::WorkEvent& event = m_events[index];
        if (event.owner_account_ref != m_owner) return fail("Zurirorer continuity crossed account authority");
        if (event.idempotency_key.starts_with(IMPORT_KEY_PREFIX)) return std::optional<std::string>();
        return std::optional<std::string>(event.event_id);
    }

    Result<bridge::BridgeEvent> event(std::size_t index, std::string_view) override {
        const zurirorer::WorkEvent& source = m_events[index];
        json::Value data = TRY(zurirorer_event_data(source));
        const auto ref = data.find("workRef");
        if (ref == data.end() || !ref->is_string()) return fail("Zurirorer workRef is unavailable");
        const std::string work_ref = ref->get<std::string>();
        bridge::BridgeEvent out;
        out.hlc.wall_time = source.received_at;
        out.hlc.counter = source.local_sequence;
        out.occurred_at = source.occurred_at;
        out.entity_id = work_ref;
        out.revision = source.local_sequence;
        out.tombstone = false;
        out.correlation_id = work_ref;
        out.causation_id = source.event_id;
        out.payload.domain = std::string(ZURIRORER_DOMAIN);
        out.payload.event_type = std::string(WORK_EVENT_APPENDED);
        out.payload.entity_id = work_ref;
        out.payload.data = std::move(data);
        out.received_at = source.received_at;
        // The event-level rule the phone applies, before anything is signed:
        // one stored event that does not fit it stops every run.
        ledger::ContinuityEventEnvelope check;
        check.entity_id = out.entity_id;
        check.revision = out.revision;
        check.payload = out.payload;
        TRY(validate_zurirorer_continuity_event(check));
        return out;
    }

private:
    const std::vector<zurirorer::WorkEvent>& m_events;
    std::string_view m_owner;
};

Result<zurirorer::EventAuthorityKind> imported_authority_kind(const json::Value& data) {
    const auto kind = data.find("authorityKind");
    if (kind == data.end() || !kind->is_string()) return fail(std::string(AUTHORITY_KIND_INVALID));
    auto parsed = zurirorer::EventAuthorityKind::parse(kind->get_ref<const std::string&>());
    if (!parsed) return fail(std::string(AUTHORITY_KIND_INVALID));
    return *parsed;
}

// One accepted envelope appended to the work-event ledger.
Result<void> append_imported(storage::Connection& db, const ledger::ContinuityEventEnvelope& envelope,
                             const ActiveAccountAuthority& authority) {
    TRY(validate_zurirorer_continuity_event(envelope));
    const json::Value& data = envelope.payload.data;
    if (!data.is_object()) return fail(std::string(DATA_NOT_OBJECT));
    const auto body = data.find("body");
    if (body == data.end() || !body->is_object()) return fail(std::string(BODY_INVALID));
    // The validation above holds redactionCount to 0..1000000.
    const std::uint64_t redactions = data.at("redactionCount").get<std::uint64_t>();
    zurirorer::WorkEventBody converted = TRY(imported_work_event_body(*body, redactions));
    const auto ref = data.find("authorityRef");
    if (ref == data.end() || !ref->is_string()) return fail("Zurirorer continuity authorityRef is invalid");
    const zurirorer::EventAuthorityKind kind = TRY(imported_authority_kind(data));
    const std::string_view label =
        kind == zurirorer::EventAuthorityKind::runtime_observer ? "actorId" : "verifier authority";
    const std::string authority_id = TRY(zurirorer::validate_identifier(label, ref->get_ref<const std::string&>()));
    zurirorer::AppendWorkEventRequest request;
    request.work_id = data.at("workRef").get<std::string>();
    request.idempotency_key = std::string(IMPORT_KEY_PREFIX) + talix::sha256_hex(envelope.event_id).substr(0, 32);
    request.occurred_at = data.at("occurredAt").get<std::string>();
    request.actor_id = ref->get<std::string>();
    request.event = std::move(converted);
    TRY(zurirorer::append_work_event(db, authority.owner_account_ref, request, kind, authority_id));
    return {};
}

}  // namespace

Result<std::string> zurirorer_continuity_stream_id(std::string_view account_ref, std::string_view device_id) {
    return bridge::domain_stream_id(ZURIRORER_STREAM_PREFIX, "zurirorerStreamId", account_ref, device_id);
}

Result<std::int64_t> materialize_with_identity(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                               bridge::BridgeSigner& signer, const ActiveAccountAuthority& authority,
                                               const std::vector<zurirorer::WorkEvent>& events) {
    std::string stream_id = TRY(zurirorer_continuity_stream_id(authority.owner_account_ref, signer.identity().device_id));
    WorkEventDomain domain(events, authority.owner_account_ref);
    const bridge::BridgeRun run{
        .db = db,
        .keys = keys,
        .signing = signer,
        .authority = authority,
        .stream_id = std::move(stream_id),
        .event_id_prefix = ZURIRORER_EVENT_ID_PREFIX,
        .begin_prefix = "Unable to begin Zurirorer continuity materialization: ",
        .commit_prefix = "Unable to commit Zurirorer continuity events: ",
    };
    const std::uint64_t count = TRY(bridge::materialize_bridge_events(run, domain));
    return static_cast<std::int64_t>(count);
}

Result<std::int64_t> materialize_zurirorer_continuity_events_for_authority(storage::Connection& db,
                                                                          const ActiveAccountAuthority& authority) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return materialize_zurirorer_continuity_events_with_keys(db, keys, authority);
}

Result<std::int64_t> materialize_zurirorer_continuity_events_with_keys(storage::Connection& db,
                                                                      crypto::ContinuityKeyStore& keys,
                                                                      const ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(zurirorer::initialize_schema(db));
    const std::vector<zurirorer::WorkEvent> events =
        TRY(zurirorer::load_account_work_events(db, authority.owner_account_ref));
    if (events.empty()) return 0;
    // The identity is made when missing; its key is read from the keyring
    // only when an event is to be signed, so a pass with nothing new (the
    // doorbell repeats it while paired) reads no key.
    auto installation = TRY(identity::load_ondova_installation_identity(db));
    if (!installation) {
        identity::OsOndovaSigningKeyStore store;
        installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, store));
    }
    bridge::BridgeSigner signer(std::move(*installation));
    return materialize_with_identity(db, keys, signer, authority, events);
}

Result<void> ingest_zurirorer_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const ActiveAccountAuthority& authority) {
    for (const auto& envelope : events) {
        if (envelope.payload.domain != ZURIRORER_DOMAIN) continue;
        TRY(accounts::ref::validate_account_ref(envelope.origin.account_ref));
        if (envelope.origin.account_ref != authority.owner_account_ref)
            return fail(std::string(accounts::authority::OTHER_ACCOUNT));
        TRY(append_imported(db, envelope, authority));
    }
    return accounts::authority::assert_unchanged(db, authority);
}

}  // namespace talix::ondova::zurirorer_bridge
