#include "ondova/memory_bridge.h"

#include <mutex>
#include <string>
#include <utility>

#include "accounts/account_authority.h"
#include "memory/commands/authority.h"
#include "memory/ledger/normalize.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/memory_bridge_domain.h"
#include "ondova/memory_bridge_payload.h"
#include "storage/sqlite.h"

namespace talix::ondova::memory_bridge {

namespace {

using accounts::authority::ActiveAccountAuthority;
using memory::commands::MemoryCommandState;

struct MemoryStateSlot {
    std::mutex mutex;
    std::shared_ptr<MemoryCommandState> memory;
};

MemoryStateSlot& memory_state_slot() {
    static MemoryStateSlot s;
    return s;
}

// What the last export that ran to the end saw, for one holder (an account
// at one authority revision): the memory database's change mark read before
// it, the memory feed's position read before its events, and the head of
// the memory stream in the workspace ledger read after it. An export is
// skipped while the mark and the head read the same: nothing was written to
// memory since, and the stream it publishes to is as it left it (a rolled
// back export, a reset or a removed stream moves the head). When only memory
// moved, on the same memory connection, the export reads just the records
// written since the position: every earlier event of the feed is in the
// stream already, so the events it appends, and their order, are those a
// pass over the whole feed would append. One holder is kept; a sign-in or
// switch starts over.
// The database file the mark was read from is kept too, as SQLite names it
// (exported_memory_file).
struct LastMemoryExport {
    std::mutex mutex;
    std::string holder;
    std::string mark;
    std::string file;
    std::string head;
    std::optional<memory::ledger::ContinuityFeedPosition> position;
};

LastMemoryExport& last_memory_export() {
    static LastMemoryExport last;
    return last;
}

std::string export_holder(const ActiveAccountAuthority& authority) {
    return authority.owner_account_ref + "@" + std::to_string(authority.authority_revision);
}

Result<std::string> memory_stream_head(storage::Connection& db, std::string_view account_ref,
                                       std::string_view stream_id) {
    const auto head = TRY(db.query_one_cached(
        "SELECT stream_sequence, event_id, content_hash FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 "
        "AND stream_id = ?2 ORDER BY stream_sequence DESC LIMIT 1",
        [](const storage::Statement& row) {
            return std::to_string(row.column_int64(0)) + ":" + row.column_text(1) + ":" + row.column_text(2);
        },
        account_ref, stream_id));
    return head.value_or(std::string("empty"));
}

// Steps after the authority checks: the account's candidate events (all of
// them, or those of the records written since `since`), then one
// owner-signed run over them.
Result<std::int64_t> publish_memory_events_since(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                 bridge::BridgeSigner signer, MemoryCommandState& memory,
                                                 const ActiveAccountAuthority& authority, std::string stream_id,
                                                 const std::optional<memory::ledger::ContinuityFeedPosition>& since) {
    const std::string& account_ref = authority.owner_account_ref;
    auto events = since ? TRY(memory::commands::read_continuity_events_since_under_authority(memory, account_ref,
                                                                                            *since))
                        : TRY(memory::commands::read_continuity_events_under_authority(memory, account_ref));
    if (events.empty()) return 0;
    MemoryEventDomain domain(memory, std::move(signer), account_ref, stream_id, std::move(events));
    const bridge::OwnerSignedRun run{
        .db = db,
        .keys = keys,
        .authority = authority,
        .stream_id = std::move(stream_id),
        .begin_prefix = BEGIN_PREFIX,
        .commit_prefix = COMMIT_PREFIX,
        .decode_prefix = DECODE_PREFIX,
        .hash_mismatch = HASH_MISMATCH,
    };
    const std::uint64_t count = TRY(bridge::materialize_owner_signed_events(run, domain));
    return static_cast<std::int64_t>(count);
}

// The pass runs only when memory or its stream moved since the last one that
// ran to the end, and reads only what moved when it can (see
// LastMemoryExport): a pull page and the background sync neither read every
// memory event to find nothing new nor after one memory was written.
Result<std::int64_t> publish_memory_events(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                           bridge::BridgeSigner signer, MemoryCommandState& memory,
                                           const ActiveAccountAuthority& authority) {
    const std::string& account_ref = authority.owner_account_ref;
    auto changes = memory::commands::memory_change_mark_under_authority(memory, account_ref);
    if (!changes) {
        // Nothing can be published while the memory session is inactive.
        if (changes.error().find(NO_MEMORY_SESSION) != std::string::npos) return 0;
        return fail(changes.error());
    }
    std::string stream_id = TRY(memory_continuity_stream_id(account_ref, signer.identity().device_id));
    const std::string holder = export_holder(authority);
    LastMemoryExport& last = last_memory_export();
    std::optional<memory::ledger::ContinuityFeedPosition> since;
    {
        const std::string head = TRY(memory_stream_head(db, account_ref, stream_id));
        std::lock_guard lock(last.mutex);
        if (last.holder == holder && last.head == head) {
            if (last.mark == changes->mark) return 0;
            since = last.position;
        }
    }
    auto position = memory::commands::continuity_feed_position_under_authority(memory, account_ref);
    if (!position) {
        if (position.error().find(NO_MEMORY_SESSION) != std::string::npos) return 0;
        return fail(position.error());
    }
    // Another memory connection may hold another database under the same
    // path (a reset, a restore): its rows are not comparable.
    if (since && (since->connection != position->connection || since->last_event_row > position->last_event_row ||
                  since->last_candidate_row > position->last_candidate_row))
        since.reset();
    auto published = publish_memory_events_since(db, keys, std::move(signer), memory, authority, stream_id, since);
    if (!published) {
        if (published.error().find(NO_MEMORY_SESSION) != std::string::npos) return 0;
        return fail(published.error());
    }
    std::string head = TRY(memory_stream_head(db, account_ref, stream_id));
    std::lock_guard lock(last.mutex);
    last.holder = holder;
    last.mark = std::move(changes->mark);
    last.file = std::move(changes->file);
    last.head = std::move(head);
    last.position = *position;
    return *published;
}

Result<void> import_memory_envelopes(MemoryCommandState& memory,
                                     const std::vector<ledger::ContinuityEventEnvelope>& events,
                                     const ActiveAccountAuthority& authority) {
    const std::string& account_ref = authority.owner_account_ref;
    TRY(accounts::ref::validate_account_ref(account_ref));
    for (const auto& envelope : events) {
        if (envelope.payload.domain != MEMORY_DOMAIN) continue;
        auto record = TRY(memory_record_from_envelope(envelope, account_ref));
        // The ledger's write outcome is the memory state's business.
        TRY(memory::commands::import_continuity_record_under_authority(memory, account_ref, std::move(record)));
    }
    return {};
}

}  // namespace

MemoryEventDomain::MemoryEventDomain(MemoryCommandState& memory, bridge::BridgeSigner signing,
                                     std::string account_ref, std::string stream_id,
                                     std::vector<memory::hooks::MemoryContinuityEvent> events)
    : m_memory(memory),
      m_signing(std::move(signing)),
      m_account_ref(std::move(account_ref)),
      m_stream_id(std::move(stream_id)),
      m_events(std::move(events)) {}

std::optional<std::string> MemoryEventDomain::event_id(std::size_t index) const {
    const auto& event = m_events[index];
    // Events that came from the phone or another installation are theirs to
    // publish, never this installation's.
    if (event.source_device_id != m_signing.identity().device_id) return std::nullopt;
    return event.event_id;
}

Result<std::string> MemoryEventDomain::signed_envelope(std::size_t index, const bridge::OwnerSignedPlace& place) {
    const auto& event = m_events[index];
    const auto& installation = m_signing.identity();
    const identity::OndovaSigningKey* key = TRY(m_signing.key());
    const memory::hooks::MemoryContinuitySigningContext context{
        .account_ref = m_account_ref,
        .stream_id = m_stream_id,
        .stream_sequence = place.sequence,
        .runtime_id = installation.runtime_id,
        .correlation_id = event.entity_id,
        .causation_id = event.event_id,
        .previous_event_hash = place.previous_hash,
    };
    const auto signed_envelope = TRY(memory::commands::sign_continuity_event_under_authority(
        m_memory, m_account_ref, event.event_id, context, installation.public_key.key_id,
        talix::crypto::ByteView(key->seed.reveal())));
    return memory::hooks::to_text(signed_envelope);
}

Result<std::string> memory_continuity_stream_id(std::string_view account_ref, std::string_view device_id) {
    return bridge::domain_stream_id(MEMORY_STREAM_PREFIX, "memoryStreamId", account_ref, device_id);
}

Result<void> install_memory_continuity_state(std::shared_ptr<MemoryCommandState> memory) {
    MemoryStateSlot& s = memory_state_slot();
    std::lock_guard lock(s.mutex);
    if (!s.memory) s.memory = std::move(memory);
    if (!s.memory) return fail(std::string(INSTALL_FAILED));
    return {};
}

std::optional<std::string> exported_memory_file(const ActiveAccountAuthority& authority) {
    const std::string holder = export_holder(authority);
    LastMemoryExport& last = last_memory_export();
    std::lock_guard lock(last.mutex);
    if (last.holder != holder || last.file.empty()) return std::nullopt;
    return last.file;
}

void forget_memory_continuity_state_for_testing() {
    MemoryStateSlot& s = memory_state_slot();
    std::lock_guard lock(s.mutex);
    s.memory.reset();
}

std::shared_ptr<MemoryCommandState> installed_memory_continuity_state() {
    MemoryStateSlot& s = memory_state_slot();
    std::lock_guard lock(s.mutex);
    return s.memory;
}

Result<void> check_memory_continuity_events_before_append(const std::vector<ledger::ContinuityEventEnvelope>& events) {
    for (const auto& envelope : events) {
        if (envelope.payload.domain != MEMORY_DOMAIN) continue;
        // The record takes its clock and its device from the envelope.
        if (envelope.hlc.node_id != envelope.origin.device_id)
            return fail(std::string(memory::ledger::HLC_NODE_MISMATCH) + " (event " + envelope.event_id + ")");
    }
    return {};
}

Result<void> ingest_memory_continuity_events_for_authority(storage::Connection& db,
                                                            const std::vector<ledger::ContinuityEventEnvelope>& events,
                                                            const ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    const auto memory = installed_memory_continuity_state();
    if (!memory) return {};
    return import_memory_envelopes(*memory, events, authority);
}

Result<void> ingest_memory_continuity_events_with_state(storage::Connection& db, MemoryCommandState& memory,
                                                         const std::vector<ledger::ContinuityEventEnvelope>& events,
                                                         const ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    return import_memory_envelopes(memory, events, authority);
}

Result<std::int64_t> materialize_memory_continuity_events_for_authority(storage::Connection& db,
                                                                        const ActiveAccountAuthority& authority) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return materialize_memory_continuity_events_with_keys(db, keys, authority);
}

Result<std::int64_t> materialize_memory_continuity_events_with_keys(storage::Connection& db,
                                                                    crypto::ContinuityKeyStore& keys,
                                                                    const ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    const auto memory = installed_memory_continuity_state();
    if (!memory) return 0;
    auto installation = TRY(identity::load_ondova_installation_identity(db));
    if (!installation) {
        identity::OsOndovaSigningKeyStore key_store;
        installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, key_store));
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    return publish_memory_events(db, keys, bridge::BridgeSigner(std::move(*installation)), *memory, authority);
}

Result<std::int64_t> materialize_memory_continuity_events_with_state(storage::Connection& db,
                                                                     crypto::ContinuityKeyStore& keys,
                                                                     const bridge::BridgeSigning& signing,
                                                                     MemoryCommandState& memory,
                                                                     const ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    return publish_memory_events(db, keys, bridge::BridgeSigner(signing), memory, authority);
}

}  // namespace talix::ondova::memory_bridge
