// The memory bridge's process-wide copy of the memory state. The bridge is
// not built yet: installing keeps nothing. Start-up calls it on the main
// thread.
#pragma once

#include <memory>

#include "base/result.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::ondova::memory_bridge {

// Keeps a copy of the memory state for the memory bridge (set once).
[[nodiscard]] Result<void> install_memory_continuity_state(std::shared_ptr<memory::commands::MemoryCommandState> memory);

}  // namespace talix::ondova::memory_bridge
