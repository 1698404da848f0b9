#include "ondova/memory_bridge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/thread.h"
#include "memory/commands/authority.h"
#include "memory/ledger/normalize.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/store/baseline_reset.h"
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

// The number of envelopes one transaction of a pass appends (see
// memory_publish_batch).
std::atomic<std::size_t>& publish_batch() {
    static std::atomic<std::size_t> batch{MEMORY_PUBLISH_BATCH};
    return batch;
}

// The re-publish of a backlog: what a pass found beyond its one batch (the
// whole memory feed after a stream reset, a restored memory database, a long
// run of memories written since the last pass), published by the thread
// "ondova-memory-republish" one batch at a time: signed with no lock held,
// then inserted a chunk at a time, each chunk in an immediate transaction of
// its own taken under the transition lock, both released between chunks so
// that a phone's pull, which takes the same two, answers between them. The
// ledger itself is the progress: every chunk is committed whole and extends
// the chain, a batch skips what the stream holds already, and a pass that
// finds the backlog (after a restart, a stop or a failed batch) starts over
// from the stream's head; so a kill between two chunks leaves a consistent
// stream and every memory is published once.
// While it runs, passes for its holder publish nothing (the thread covers
// them); once through, it leaves LastMemoryExport as the pass that read the
// feed would have, so the next pass reads only what was written since.
struct Republish {
    std::shared_ptr<MemoryCommandState> memory;
    ActiveAccountAuthority authority;
    std::string holder;
    std::string database_file;
    std::string stream_id;
    // Taken before the feed was read, for LastMemoryExport.
    std::string mark;
    std::string mark_file;
    memory::ledger::ContinuityFeedPosition position;
    // Signs what the thread publishes; its key is read at the first signing.
    identity::OndovaInstallationIdentity installation;
    // The feed's position of the last pass that ran to the end, when the
    // thread is to read only what was written since; else it reads the
    // whole feed.
    std::optional<memory::ledger::ContinuityFeedPosition> since;
    // Only the thread touches these. No domain yet: the thread reads the
    // feed first.
    std::unique_ptr<MemoryEventDomain> domain;
    std::size_t next = 0;
    std::string head;  // the stream's head after the batch before
    std::unique_ptr<crypto::OsContinuityKeyStore> keyring;
    std::unique_ptr<crypto::OperationKeyCache> keys;
    std::optional<storage::Connection> db;
};

struct RepublishSlot {
    std::mutex mutex;
    std::condition_variable idle;
    std::shared_ptr<Republish> pending;  // null once through or given up
    bool running = false;
    std::function<void()> hook;
    // Last, so that at exit the thread is stopped and joined before the
    // rest of the slot goes.
    std::jthread thread;
};

RepublishSlot& republish_slot() {
    static RepublishSlot slot;
    return slot;
}

bool republishing_for(const std::string& holder) {
    RepublishSlot& slot = republish_slot();
    std::lock_guard lock(slot.mutex);
    return slot.running && slot.pending && slot.pending->holder == holder;
}

// One chunk of a signed batch inserted under the transition lock in an
// immediate transaction of its own; false, with nothing inserted, when the
// stream moved since the chunk before (or a reset began), or the account or
// the memory state changed: the places were signed after that head.
Result<bool> insert_republished_chunk(Republish& work, const bridge::OwnerSignedRun& run,
                                      std::span<const ledger::ContinuityEventEnvelope> chunk) {
    storage::Connection& db = run.db;
    const std::string& account_ref = work.authority.owner_account_ref;
    // The checkpoint the commit may call for runs after the lock is let go:
    // in a large database it copies pages from all over the file, and a
    // phone's pull waiting for the lock would wait for that too.
    const storage::DeferredCheckpoints after_lock;
    auto guard = TRY(accounts::authority::transition());
    const auto current = TRY(accounts::authority::current(db));
    if (!current || export_holder(*current) != work.holder) return false;
    if (installed_memory_continuity_state() != work.memory) return false;
    TRY(db.exec("BEGIN IMMEDIATE"));
    bool moved = false;
    std::string head;
    const auto body = [&]() -> Result<void> {
        if (TRY(memory_stream_head(db, account_ref, work.stream_id)) != work.head ||
            TRY(ledger::continuity_stream_reset_running(db, account_ref, work.stream_id))) {
            moved = true;
            return {};
        }
        TRY(bridge::append_owner_signed_envelopes(run, chunk));
        TRY(accounts::authority::assert_unchanged(db, work.authority));
        // Read inside the transaction: the head this chunk leaves.
        head = TRY(memory_stream_head(db, account_ref, work.stream_id));
        return {};
    };
    auto stepped = body();
    Result<void> committed;
    if (!stepped || moved) {
        if (!db.is_autocommit()) (void)db.exec("ROLLBACK");
    } else if (db.is_autocommit()) {
        committed = fail(std::string(COMMIT_PREFIX) + "the database ended the transaction");
    } else if (auto done = db.exec("COMMIT"); !done) {
        if (!db.is_autocommit()) (void)db.exec("ROLLBACK");
        committed = fail(std::string(COMMIT_PREFIX) + done.error());
    }
    TRY(stepped);
    TRY(committed);
    if (moved) return false;
    work.head = std::move(head);
    return true;
}

// One batch of the backlog; whether more remain. The batch is signed with
// no lock held (the thread is the stream's only writer while it runs: passes
// for its holder publish nothing, and a reset holds the stream back), and
// only its inserts run under the transition lock and the write lock, so a
// phone's pull that arrives meanwhile waits for those alone. A sign-out, a
// switch, another installed memory state, a reset or a stream that moved
// since the batch before (a removal, a rolled back first batch) ends the
// re-publish, the signed batch unused: the next pass reads the feed again.
Result<bool> republish_batch(Republish& work) {
    const std::string& account_ref = work.authority.owner_account_ref;
    if (!work.domain) {
        // Read with no lock of the ledger's held: a phone's pull goes on.
        auto events = work.since ? TRY(memory::commands::read_continuity_events_since_under_authority(
                                       *work.memory, account_ref, *work.since))
                                 : TRY(memory::commands::read_continuity_events_under_authority(*work.memory,
                                                                                                account_ref));
        work.domain = std::make_unique<MemoryEventDomain>(*work.memory, bridge::BridgeSigner(work.installation),
                                                          account_ref, work.stream_id, std::move(events));
        work.next = 0;
    }
    if (!work.db) {
        work.db.emplace(TRY(storage::Connection::open(
            work.database_file, storage::OpenOptions{.mode = storage::OpenMode::ReadWrite, .uri = false})));
        TRY(work.db->apply_recipe());
    }
    storage::Connection& db = *work.db;
    const bridge::OwnerSignedRun run{
        .db = db,
        .keys = *work.keys,
        .authority = work.authority,
        .stream_id = work.stream_id,
        .begin_prefix = BEGIN_PREFIX,
        .commit_prefix = COMMIT_PREFIX,
        .decode_prefix = DECODE_PREFIX,
        .hash_mismatch = HASH_MISMATCH,
    };
    if (TRY(memory_stream_head(db, account_ref, work.stream_id)) != work.head) return false;
    if (TRY(ledger::continuity_stream_reset_running(db, account_ref, work.stream_id))) return false;
    const auto place = TRY(bridge::owner_signed_place(db, account_ref, work.stream_id));
    const auto batch = TRY(bridge::sign_owner_signed_batch(run, *work.domain, work.next, publish_batch(), place));

    const std::span<const ledger::ContinuityEventEnvelope> signed_envelopes(batch.envelopes);
    for (std::size_t at = 0; at < signed_envelopes.size(); at += MEMORY_REPUBLISH_INSERT_CHUNK) {
        if (at > 0) std::this_thread::sleep_for(MEMORY_REPUBLISH_CHUNK_PAUSE);
        const auto chunk = signed_envelopes.subspan(at, std::min(MEMORY_REPUBLISH_INSERT_CHUNK,
                                                                 signed_envelopes.size() - at));
        if (!TRY(insert_republished_chunk(work, run, chunk))) return false;
    }
    work.next = batch.next;
    if (!batch.done) return true;
    LastMemoryExport& last = last_memory_export();
    std::lock_guard lock(last.mutex);
    last.holder = work.holder;
    last.mark = work.mark;
    last.file = work.mark_file;
    last.head = work.head;
    last.position = work.position;
    return false;
}

void run_republish(std::stop_token stop) {
    RepublishSlot& slot = republish_slot();
    std::condition_variable_any pause;
    std::mutex pause_mutex;
    for (;;) {
        std::shared_ptr<Republish> work;
        {
            std::lock_guard lock(slot.mutex);
            if (stop.stop_requested()) slot.pending.reset();
            work = slot.pending;
            if (!work) {
                slot.running = false;
                slot.idle.notify_all();
                return;
            }
        }
        const auto more = republish_batch(*work);
        std::function<void()> hook;
        {
            std::lock_guard lock(slot.mutex);
            // A hand-off made meanwhile replaced the work: that goes on.
            if (slot.pending == work && !(more && *more)) slot.pending.reset();
            hook = slot.hook;
        }
        TALIX_FAILPOINT("memory_continuity.republish_batch");
        if (hook) hook();
        // A pull waiting for the locks takes them now.
        std::unique_lock lock(pause_mutex);
        pause.wait_for(lock, stop, MEMORY_REPUBLISH_PAUSE, [] { return false; });
    }
}

// Gives the rest of a pass's candidates, from `next`, to the re-publish
// thread, starting it when it is not running.
void hand_off(std::shared_ptr<Republish> work) {
    RepublishSlot& slot = republish_slot();
    std::unique_lock lock(slot.mutex);
    slot.pending = std::move(work);
    if (slot.running) return;
    slot.running = true;
    std::jthread finished = std::move(slot.thread);
    lock.unlock();
    finished = {};  // joins the thread that ran the last one, which is ending
    try {
        std::jthread started = start_named_thread(std::string(REPUBLISH_THREAD), run_republish);
        lock.lock();
        slot.thread = std::move(started);
    } catch (...) {
        // No thread: the backlog waits for the next pass.
        lock.lock();
        slot.pending.reset();
        slot.running = false;
        slot.idle.notify_all();
    }
}

struct PassOutcome {
    std::int64_t appended = 0;
    // The candidates the pass did not reach, when its batch filled.
    std::unique_ptr<MemoryEventDomain> rest;
    std::size_t next = 0;
};

// Steps after the authority checks: the account's candidate events (all of
// them, or those of the records written since `since`), then one
// owner-signed run over them of at most one batch.
Result<PassOutcome> publish_memory_events_since(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                bridge::BridgeSigner signer, MemoryCommandState& memory,
                                                const ActiveAccountAuthority& authority, std::string stream_id,
                                                const std::optional<memory::ledger::ContinuityFeedPosition>& since) {
    const std::string& account_ref = authority.owner_account_ref;
    auto events = since ? TRY(memory::commands::read_continuity_events_since_under_authority(memory, account_ref,
                                                                                            *since))
                        : TRY(memory::commands::read_continuity_events_under_authority(memory, account_ref));
    if (events.empty()) return PassOutcome{};
    auto identity = signer.identity();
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
    const auto step = TRY(bridge::materialize_owner_signed_step(run, domain, 0, publish_batch()));
    PassOutcome outcome;
    outcome.appended = static_cast<std::int64_t>(step.appended);
    if (!step.done) {
        // The thread reads the signing key itself: the caller's goes with it.
        outcome.rest = std::move(domain).continued(bridge::BridgeSigner(std::move(identity)));
        outcome.next = step.next;
    }
    return outcome;
}

// The pass runs only when memory or its stream moved since the last one that
// ran to the end, and reads only what moved when it can (see
// LastMemoryExport): a pull page and the background sync neither read every
// memory event to find nothing new nor after one memory was written. It
// appends at most one batch; what is left goes to the re-publish thread
// when `installed` is the memory state (see Republish), else to the next
// pass.
Result<std::int64_t> publish_memory_events(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                           bridge::BridgeSigner signer, MemoryCommandState& memory,
                                           std::shared_ptr<MemoryCommandState> installed,
                                           const ActiveAccountAuthority& authority) {
    const std::string& account_ref = authority.owner_account_ref;
    const std::string holder = export_holder(authority);
    if (republishing_for(holder)) return 0;
    auto changes = memory::commands::memory_change_mark_under_authority(memory, account_ref);
    if (!changes) {
        // Nothing can be published while the memory session is inactive.
        if (changes.error().find(NO_MEMORY_SESSION) != std::string::npos) return 0;
        return fail(changes.error());
    }
    std::string stream_id = TRY(memory_continuity_stream_id(account_ref, signer.identity().device_id));
    // Nothing goes to a stream being reset, and nothing is remembered: the
    // reset's end moves the stream's head, and the pass after it starts over.
    if (TRY(ledger::continuity_stream_reset_running(db, account_ref, stream_id))) return 0;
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
    // A long read is never made under the caller's locks (a phone's pull
    // inside its transaction, the background pass under the transition
    // lock): neither the whole feed of a long memory (the first pass after a
    // start or a reset) nor a long run of records written since the last
    // pass (thousands written through the page between two pulls). The
    // re-publish thread reads it with no lock of the ledger held and
    // publishes it.
    const bool installed_here = installed && installed.get() == &memory;
    const std::int64_t rows_to_read =
        since ? std::max(position->last_event_row - since->last_event_row,
                         position->last_candidate_row - since->last_candidate_row)
              : std::max(position->last_event_row, position->last_candidate_row);
    const bool long_feed = rows_to_read > static_cast<std::int64_t>(MEMORY_INLINE_READ_BATCHES * publish_batch());
    // What the re-publish thread is handed, taking this call's session,
    // stream and change mark with it.
    const auto republish_work = [&](identity::OndovaInstallationIdentity installation) {
        auto work = std::make_shared<Republish>();
        work->installation = std::move(installation);
        work->memory = std::move(installed);
        work->authority = authority;
        work->holder = holder;
        work->database_file = db.main_file_name();
        work->stream_id = std::move(stream_id);
        work->mark = std::move(changes->mark);
        work->mark_file = std::move(changes->file);
        work->position = *position;
        work->keyring = std::make_unique<crypto::OsContinuityKeyStore>();
        work->keys = std::make_unique<crypto::OperationKeyCache>(*work->keyring);
        return work;
    };
    if (long_feed && installed_here) {
        auto work = republish_work(signer.identity());
        work->since = since;
        work->head = TRY(memory_stream_head(db, account_ref, work->stream_id));
        hand_off(std::move(work));
        return 0;
    }
    const auto installation = signer.identity();
    auto published = publish_memory_events_since(db, keys, std::move(signer), memory, authority, stream_id, since);
    if (!published) {
        if (published.error().find(NO_MEMORY_SESSION) != std::string::npos) return 0;
        return fail(published.error());
    }
    std::string head = TRY(memory_stream_head(db, account_ref, stream_id));
    if (published->rest) {
        // Not remembered: until the backlog is through, a pass that finds it
        // starts over from the stream's head.
        if (installed_here) {
            auto work = republish_work(installation);
            work->domain = std::move(published->rest);
            work->next = published->next;
            work->head = std::move(head);
            hand_off(std::move(work));
        }
        return published->appended;
    }
    std::lock_guard lock(last.mutex);
    last.holder = holder;
    last.mark = std::move(changes->mark);
    last.file = std::move(changes->file);
    last.head = std::move(head);
    last.position = *position;
    return published->appended;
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
      m_stream_id(std::move(stream_id)) {
    m_events.reserve(events.size());
    for (auto& event : events) {
        // Events that came from the phone or another installation are theirs
        // to publish, never this installation's.
        const bool own = event.source_device_id == m_signing.identity().device_id;
        m_events.push_back(Candidate{std::move(event.event_id), std::move(event.entity_id), own});
    }
}

std::optional<std::string> MemoryEventDomain::event_id(std::size_t index) const {
    const auto& event = m_events[index];
    if (!event.own) return std::nullopt;
    return event.event_id;
}

std::unique_ptr<MemoryEventDomain> MemoryEventDomain::continued(bridge::BridgeSigner signing) && {
    auto next = std::make_unique<MemoryEventDomain>(m_memory, std::move(signing), std::move(m_account_ref),
                                                    std::move(m_stream_id),
                                                    std::vector<memory::hooks::MemoryContinuityEvent>());
    next->m_events = std::move(m_events);
    return next;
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
    return publish_memory_events(db, keys, bridge::BridgeSigner(std::move(*installation)), *memory, memory,
                                 authority);
}

Result<std::int64_t> materialize_memory_continuity_events_with_state(storage::Connection& db,
                                                                     crypto::ContinuityKeyStore& keys,
                                                                     const bridge::BridgeSigning& signing,
                                                                     MemoryCommandState& memory,
                                                                     const ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    return publish_memory_events(db, keys, bridge::BridgeSigner(signing), memory, installed_memory_continuity_state(),
                                 authority);
}

std::size_t memory_publish_batch() { return publish_batch(); }

void set_memory_publish_batch_for_testing(std::size_t batch) {
    publish_batch() = batch == 0 ? MEMORY_PUBLISH_BATCH : batch;
}

void set_memory_republish_hook_for_testing(std::function<void()> hook) {
    RepublishSlot& slot = republish_slot();
    std::lock_guard lock(slot.mutex);
    slot.hook = std::move(hook);
}

void await_memory_continuity_republish() {
    RepublishSlot& slot = republish_slot();
    std::unique_lock lock(slot.mutex);
    slot.idle.wait(lock, [&] { return !slot.running; });
}

}  // namespace talix::ondova::memory_bridge
