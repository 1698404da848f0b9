// The memory bridge's process-wide copy of the memory state: filled once at
// start-up, then read by the bridge's users (the node-agent routes, the
// continuity bridge and the Ruvek run engine's persona message). The rest
// of the bridge is not built yet. Any thread.
#pragma once

#include <cstdint>
#include <memory>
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

namespace talix::ondova::memory_bridge {

inline constexpr std::string_view ALREADY_INSTALLED = "unable to install canonical memory continuity bridge";

// Keeps a copy of the memory state for the memory bridge; a second install
// is refused with the sentence above and keeps the first.
[[nodiscard]] Result<void> install_memory_continuity_state(std::shared_ptr<memory::commands::MemoryCommandState> memory);

// The installed copy, or null before the install.
[[nodiscard]] std::shared_ptr<memory::commands::MemoryCommandState> installed_memory_continuity_state();

// Applies the accepted memory events of a phone push to the account's
// memory. Until the bridge is built there is nothing to apply: succeeds.
[[nodiscard]] Result<void> ingest_memory_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority);
// Writes the account's pending memory changes into the ledger as signed
// events; the number written. Until the bridge is built: none, 0.
[[nodiscard]] Result<std::int64_t> materialize_memory_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::memory_bridge
