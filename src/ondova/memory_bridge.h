// The memory continuity bridge: this installation's memory ledger events
// become envelopes the memory state signs for their place on the account's
// memory stream, checked and appended here; the phone's accepted memory
// envelopes are checked and imported through the memory state. The bridge
// works through a process-wide copy of the memory state, filled once at
// start-up and also read by the node-agent routes and the Ruvek run
// engine's persona message; while it is empty the bridge does nothing. Any
// thread, on the caller's connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::memory::commands {
class MemoryCommandState;
}
namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
struct ContinuityAuthContext;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}
namespace talix::ondova::bridge {
struct BridgeSigning;
}

namespace talix::ondova::memory_bridge {

inline constexpr std::string_view INSTALL_FAILED = "unable to install canonical memory continuity bridge";
inline constexpr std::string_view MEMORY_STREAM_PREFIX = "stream.memory";
// Part of the memory state's sentence while no memory session is active.
inline constexpr std::string_view NO_MEMORY_SESSION = "no active authenticated Corvantis account";
inline constexpr std::string_view BEGIN_PREFIX = "Unable to begin memory continuity materialization: ";
inline constexpr std::string_view COMMIT_PREFIX = "Unable to commit memory continuity materialization: ";
inline constexpr std::string_view DECODE_PREFIX = "unable to project canonical memory event: ";
inline constexpr std::string_view HASH_MISMATCH = "canonical memory event hash is not continuity-compatible";

// "stream.memory.{account}.{device}", or the account reference's sentence
// or "Continuity memoryStreamId is not a contract identifier".
[[nodiscard]] Result<std::string> memory_continuity_stream_id(std::string_view account_ref,
                                                              std::string_view device_id);

// Keeps the memory state for the bridge. A second install keeps the first
// state and succeeds; the install fails with INSTALL_FAILED only when no
// state is kept afterwards (a null state into the empty cell).
[[nodiscard]] Result<void> install_memory_continuity_state(std::shared_ptr<memory::commands::MemoryCommandState> memory);

// The installed state, or null before the install.
[[nodiscard]] std::shared_ptr<memory::commands::MemoryCommandState> installed_memory_continuity_state();

// The memory database the last export for this account at this authority
// revision read to its end, as SQLite names the file; none before such an
// export in this process. A skipped export (nothing changed) keeps it.
[[nodiscard]] std::optional<std::string> exported_memory_file(
    const accounts::authority::ActiveAccountAuthority& authority);

// How many events one transaction of the memory export appends: a batch
// of memories takes tens of milliseconds to sign, seal and project, so a
// phone's pull waiting for the locks is answered well within its budget.
inline constexpr std::size_t MEMORY_PUBLISH_BATCH = 256;
// A feed whose rows pass this many batches is read whole only by the
// re-publish thread: at 50,000 memories the read alone takes seconds.
inline constexpr std::size_t MEMORY_INLINE_READ_BATCHES = 2;
// The pause after each batch of the re-publish, for whoever waits for the
// transition lock or the write lock to take them.
inline constexpr std::chrono::milliseconds MEMORY_REPUBLISH_PAUSE{20};
// The re-publish signs a batch with no lock held, then inserts it this many
// envelopes to a transaction, each under the locks, pausing between two for
// a waiting pull: the locks are held for a few milliseconds at a time.
inline constexpr std::size_t MEMORY_REPUBLISH_INSERT_CHUNK = 32;
inline constexpr std::chrono::milliseconds MEMORY_REPUBLISH_CHUNK_PAUSE{1};
inline constexpr std::string_view REPUBLISH_THREAD = "ondova-memory-republish";

// The batch in use (MEMORY_PUBLISH_BATCH unless a test set another).
[[nodiscard]] std::size_t memory_publish_batch();

// Returns once no re-publish thread runs (at once when none does). Any
// thread that does not hold the transition lock.
void await_memory_continuity_republish();

// For tests: another batch size (0: MEMORY_PUBLISH_BATCH again), and a
// hook the re-publish thread calls after each batch, no lock held.
void set_memory_publish_batch_for_testing(std::size_t batch);
void set_memory_republish_hook_for_testing(std::function<void()> hook);

// Empties the cell, so the next install keeps its state. For test programs
// whose cases each bring up a workspace and memory state of their own, as
// each start of the program does; the program itself installs once.
void forget_memory_continuity_state_for_testing();

// The memory gate's rules that the envelope alone decides, checked before a
// push is appended so a refused memory is never stored: a memory's clock
// must name the device it came from. The first failure names its event.
[[nodiscard]] Result<void> check_memory_continuity_events_before_append(
    const std::vector<ledger::ContinuityEventEnvelope>& events);

// Imports the accepted "memory" envelopes of a phone push in list order
// (other domains skipped); stops at the first refused envelope with its
// sentence, keeping the ones before it. Succeeds without a state installed.
[[nodiscard]] Result<void> ingest_memory_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority);
// The same with the memory state given.
[[nodiscard]] Result<void> ingest_memory_continuity_events_with_state(
    storage::Connection& db, memory::commands::MemoryCommandState& memory,
    const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority);

// Publishes the memory events this installation produced and has not
// published yet, at most MEMORY_PUBLISH_BATCH of them in the caller's
// transaction (or one of its own); the number appended, all or nothing. 0
// without a state installed, while no memory session is active, when the
// memory state lists no event, and while the re-publish thread has a
// backlog of this account's. When more are left than one batch (the whole
// feed after a stream reset) and the state is the installed one, the rest
// goes to the thread REPUBLISH_THREAD, which publishes it one batch at a
// time, each signed with no lock held and inserted in an immediate
// transaction of its own under the transition lock, both released between
// batches; otherwise the next run goes on. With the installed state, more
// than MEMORY_INLINE_READ_BATCHES batches of records to read (the whole feed
// on the first run after a start or a reset, or the records written since
// the last run) go to that thread unread, and the run appends nothing: its
// callers hold the transition lock, and a phone's pull its transaction,
// meanwhile. While a reset of the memory stream runs, nothing is published
// to it. A
// stop between two batches leaves whole batches, and the next run that
// finds what is left publishes it, each event once.
[[nodiscard]] Result<std::int64_t> materialize_memory_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);
// The same run with the data keys a caller keeps between its runs (the
// signed routes' kept keys): the identity is read from its row (created when
// there is none), and its signing key from the keyring only when an event is
// to be published.
[[nodiscard]] Result<std::int64_t> materialize_memory_continuity_events_with_keys(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority);
// The same run with the memory state given and the identity, key and the
// ledger's keys already loaded.
[[nodiscard]] Result<std::int64_t> materialize_memory_continuity_events_with_state(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const bridge::BridgeSigning& signing,
    memory::commands::MemoryCommandState& memory, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::memory_bridge
