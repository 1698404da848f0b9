// The memory continuity bridge: this installation's memory ledger events
// become envelopes the memory state signs for their place on the account's
// memory stream, checked and appended here; the phone's accepted memory
// envelopes are checked and imported through the memory state. The bridge
// works through a process-wide copy of the memory state, filled once at
// start-up and also read by the node-agent routes and the Ruvek run
// engine's persona message; while it is empty the bridge does nothing. Any
// thread, on the caller's connection.
#pragma once

#include <cstdint>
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
// published yet; the number appended, all or nothing. 0 without a state
// installed, while no memory session is active, and when the memory state
// lists no event.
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
