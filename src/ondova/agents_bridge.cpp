#include "ondova/agents_bridge.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/records.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"

namespace talix::ondova::agents_bridge {

namespace {

using accounts::authority::ActiveAccountAuthority;

// The members of the imported agent's profile an event replaces.
constexpr std::array<std::string_view, 7> PROFILE_MEMBERS = {"displayName",  "avatar",       "voice", "personality",
                                                             "runtimeId",    "relationship", "capabilities"};

// The write-once slot. The owner is kept to the end of the process (never
// destroyed, so no exit-time destructor races a late reader).
struct RuvekSlot {
    std::mutex install_lock;
    std::shared_ptr<ruvek::integration::RuvekCommandState> owner;
    std::atomic<const ruvek::integration::RuvekCommandState*> state{nullptr};
};

RuvekSlot& ruvek_slot() {
    static RuvekSlot* const slot = new RuvekSlot();
    return *slot;
}

class AgentDomain final : public bridge::BridgeDomain {
public:
    explicit AgentDomain(const std::vector<AgentContinuityCandidate>& candidates) : m_candidates(candidates) {}

    std::size_t size() const override { return m_candidates.size(); }

    // Collection chose the records and enforced the texts already.
    Result<std::optional<std::string>> material(std::size_t index) override {
        const auto& c = m_candidates[index];
        return std::optional<std::string>(c.agent_id + ":" + std::to_string(c.revision) + ":" + c.event_type + ":" +
                                          c.updated_at);
    }

    Result<bridge::BridgeEvent> event(std::size_t index, std::string_view) override {
        const auto& c = m_candidates[index];
        const std::string entity_id = agent_entity_id(c.agent_id);
        bridge::BridgeEvent event;
        event.hlc.wall_time = c.updated_at;
        event.hlc.counter = c.revision;
        event.occurred_at = c.updated_at;
        event.entity_id = entity_id;
        event.revision = c.revision;
        event.tombstone = false;
        event.correlation_id = entity_id;
        event.payload.domain = std::string(AGENTS_DOMAIN);
        event.payload.event_type = c.event_type;
        event.payload.entity_id = entity_id;
        json::Value data = json::Value::object();
        data["agentId"] = c.agent_id;
        data["displayName"] = c.display_name;
        data["runtimeId"] = c.runtime_id;
        data["relationship"] = c.relationship;
        if (c.personality) data["personality"] = *c.personality;
        if (c.avatar) data["avatar"] = *c.avatar;
        if (c.voice) data["voice"] = *c.voice;
        event.payload.data = std::move(data);
        event.received_at = c.updated_at;
        return event;
    }

private:
    const std::vector<AgentContinuityCandidate>& m_candidates;
};

// Whether the projection kept `envelope` as its entity's current event.
Result<bool> is_current_event(storage::Connection& db, const ledger::ContinuityEventEnvelope& envelope,
                              std::string_view account_ref) {
    const auto current = TRY(db.query_one_cached(
        "SELECT event_id FROM ondova_continuity_entities WHERE owner_account_ref=?1 AND entity_id=?2",
        [](const storage::Statement& row) { return row.column_text(0); }, account_ref, envelope.entity_id));
    return current && *current == envelope.event_id;
}

Result<void> ingest_persona_event(const ledger::ContinuityEventEnvelope& envelope, const ActiveAccountAuthority& authority,
                                  const ruvek::integration::RuvekCommandState* ruvek) {
    if (envelope.payload.event_type == AGENT_DELETED) return fail(std::string(RUVEK_TOMBSTONE_REFUSED));
    if (ruvek == nullptr) return {};
    auto store = TRY(ruvek->open_store_for_authority(authority));
    const auto identity = TRY(store.identity());
    const json::Value* data = &envelope.payload.data;
    ruvek::store::RuvekIdentityUpdate update;
    update.display_name = optional_data_string(data, "displayName").value_or(identity.display_name);
    update.personality = optional_data_string(data, "personality").value_or(identity.personality);
    // An absent or blank member keeps the current value: an event cannot
    // clear the avatar or the voice.
    update.avatar_uri = optional_data_string(data, "avatar");
    if (!update.avatar_uri) update.avatar_uri = identity.avatar_uri;
    update.voice = optional_data_string(data, "voice");
    if (!update.voice) update.voice = identity.voice;
    TRY(store.update_identity(update));
    return {};
}

struct ImportedAgent {
    std::string name;
    std::string runtime;
    std::string role;
    std::string profile_json;
};

Result<void> ingest_imported_event(storage::Connection& db, const ledger::ContinuityEventEnvelope& envelope,
                                   const ActiveAccountAuthority& authority, const std::string& agent_id) {
    const auto& account = authority.owner_account_ref;
    if (envelope.payload.event_type == AGENT_DELETED)
        return db.execute_cached("DELETE FROM ondova_imported_agents WHERE owner_account_ref=?1 AND id=?2", account,
                                 agent_id);
    const auto existing = TRY(db.query_one_cached(
        "SELECT name, runtime, role, profile_json FROM ondova_imported_agents "
        "WHERE owner_account_ref=?1 AND id=?2",
        [](const storage::Statement& row) {
            return ImportedAgent{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3)};
        },
        account, agent_id));
    const json::Value& data = envelope.payload.data;
    auto name = optional_data_string(&data, "displayName");
    if (!name && existing) name = existing->name;
    if (!name) return fail(std::string(CUSTOMIZED_NEEDS_NAME));
    std::string runtime = optional_data_string(&data, "runtimeId")
                              .value_or(existing ? existing->runtime : std::string("runtime.external"));
    std::string role =
        optional_data_string(&data, "relationship").value_or(existing ? existing->role : std::string("external"));

    json::Value profile = json::Value::object();
    if (existing) {
        auto stored = json::parse_strict(existing->profile_json);
        if (stored && stored->is_object()) profile = std::move(*stored);
    }
    for (const auto member : PROFILE_MEMBERS) {
        const auto found = data.find(member);
        if (found != data.end()) profile[std::string(member)] = *found;
    }
    const std::string profile_text = TRY(json::write_compact(profile));
    return db.execute_cached(
        "INSERT INTO ondova_imported_agents ("
        "owner_account_ref, id, slug, name, runtime, role, profile_json,"
        "context_md, personality_md, runtime_json, receipts_json,"
        "source_device_id, updated_at"
        ") VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, '', '', '{}', '[]', ?7, ?8)"
        "ON CONFLICT(owner_account_ref, id) DO UPDATE SET "
        "name=excluded.name, runtime=excluded.runtime, role=excluded.role,"
        "profile_json=excluded.profile_json,"
        "source_device_id=excluded.source_device_id, updated_at=excluded.updated_at",
        account, agent_id, *name, runtime, role, profile_text, envelope.origin.device_id, envelope.occurred_at);
}

}  // namespace

Result<void> install_ruvek_continuity_state(std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek) {
    RuvekSlot& slot = ruvek_slot();
    std::lock_guard guard(slot.install_lock);
    if (!slot.owner && ruvek) {
        slot.owner = std::move(ruvek);
        slot.state.store(slot.owner.get(), std::memory_order_release);
    }
    if (!slot.owner) return fail(std::string(INSTALL_FAILED));
    return {};
}

const ruvek::integration::RuvekCommandState* ruvek_continuity_state() {
    return ruvek_slot().state.load(std::memory_order_acquire);
}

std::shared_ptr<ruvek::integration::RuvekCommandState> installed_ruvek_continuity_state() {
    RuvekSlot& slot = ruvek_slot();
    std::lock_guard guard(slot.install_lock);
    return slot.owner;
}

namespace {

// The transactional part, signed by `signer`.
Result<std::int64_t> publish_agent_candidates(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                              bridge::BridgeSigner& signer, const ActiveAccountAuthority& authority,
                                              const std::vector<AgentContinuityCandidate>& candidates) {
    std::string stream_id = TRY(agents_continuity_stream_id(authority.owner_account_ref, signer.identity().device_id));
    AgentDomain domain(candidates);
    const bridge::BridgeRun run{
        .db = db,
        .keys = keys,
        .signing = signer,
        .authority = authority,
        .stream_id = std::move(stream_id),
        .event_id_prefix = AGENT_EVENT_ID_PREFIX,
        .begin_prefix = "Unable to begin agent continuity materialization: ",
        .commit_prefix = "Unable to commit agent continuity events: ",
    };
    const std::uint64_t count = TRY(bridge::materialize_bridge_events(run, domain));
    return static_cast<std::int64_t>(count);
}

// The run over the account's candidates. An existing identity is read from
// its row alone: its key is read and checked only when a candidate is new,
// so a pass with nothing to publish never waits on the keyring. A missing
// identity is created.
Result<std::int64_t> publish_agents(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                    const ActiveAccountAuthority& authority,
                                    const ruvek::integration::RuvekCommandState* ruvek) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(ensure_agents_table(db));
    auto installation = TRY(identity::load_ondova_installation_identity(db));
    if (!installation) {
        identity::OsOndovaSigningKeyStore key_store;
        installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, key_store));
    }
    const auto candidates = TRY(local_agent_candidates(db, authority, installation->device_id, ruvek, keys));
    if (candidates.empty()) return 0;
    bridge::BridgeSigner signer(std::move(*installation));
    return publish_agent_candidates(db, keys, signer, authority, candidates);
}

}  // namespace

Result<std::string> agents_continuity_stream_id(std::string_view account_ref, std::string_view device_id) {
    return bridge::domain_stream_id(AGENTS_STREAM_PREFIX, "agentsStreamId", account_ref, device_id);
}

Result<std::int64_t> materialize_agent_continuity_events_for_authority(storage::Connection& db,
                                                                      const ActiveAccountAuthority& authority) {
    return materialize_agent_continuity_events_with_state(db, authority, ruvek_continuity_state());
}

Result<std::int64_t> materialize_agent_continuity_events_with_state(
    storage::Connection& db, const ActiveAccountAuthority& authority,
    const ruvek::integration::RuvekCommandState* ruvek) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return publish_agents(db, keys, authority, ruvek);
}

Result<std::int64_t> materialize_agent_continuity_events_with_keys(storage::Connection& db,
                                                                  crypto::ContinuityKeyStore& keys,
                                                                  const ActiveAccountAuthority& authority) {
    return publish_agents(db, keys, authority, ruvek_continuity_state());
}

Result<std::int64_t> materialize_agent_candidates(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                 const bridge::BridgeSigning& signing,
                                                 const ActiveAccountAuthority& authority,
                                                 const std::vector<AgentContinuityCandidate>& candidates) {
    bridge::BridgeSigner signer(signing);
    return publish_agent_candidates(db, keys, signer, authority, candidates);
}

Result<void> ingest_agent_continuity_events_for_authority(storage::Connection& db,
                                                          const std::vector<ledger::ContinuityEventEnvelope>& events,
                                                          const ActiveAccountAuthority& authority) {
    return ingest_agent_continuity_events_with_state(db, events, authority, ruvek_continuity_state());
}

Result<void> ingest_agent_continuity_events_with_state(storage::Connection& db,
                                                       const std::vector<ledger::ContinuityEventEnvelope>& events,
                                                       const ActiveAccountAuthority& authority,
                                                       const ruvek::integration::RuvekCommandState* ruvek) {
    TRY(ensure_agents_table(db));
    for (const auto& envelope : events) {
        if (envelope.payload.domain != AGENTS_DOMAIN || !envelope.payload.event_type.starts_with("agent.")) continue;
        TRY(validate_agent_continuity_event(envelope));
        TRY(accounts::ref::validate_account_ref(envelope.origin.account_ref));
        if (envelope.origin.account_ref != authority.owner_account_ref)
            return fail(std::string(accounts::authority::OTHER_ACCOUNT));
        // An older revision or a replay of an older event lost to the
        // entity's current one: applying it would undo a newer change.
        if (!TRY(is_current_event(db, envelope, authority.owner_account_ref))) continue;
        TRY(ingest_agent_event(db, envelope, authority, ruvek));
    }
    return accounts::authority::assert_unchanged(db, authority);
}

Result<void> ingest_agent_event(storage::Connection& db, const ledger::ContinuityEventEnvelope& envelope,
                                const ActiveAccountAuthority& authority,
                                const ruvek::integration::RuvekCommandState* ruvek) {
    const std::string agent_id = TRY(required_data_string(envelope.payload.data, "agentId"));
    if (agent_id == RUVEK_AGENT_ID) return ingest_persona_event(envelope, authority, ruvek);
    return ingest_imported_event(db, envelope, authority, agent_id);
}

}  // namespace talix::ondova::agents_bridge
