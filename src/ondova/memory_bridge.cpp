#include "ondova/memory_bridge.h"

namespace talix::ondova::memory_bridge {

Result<void> install_memory_continuity_state(std::shared_ptr<memory::commands::MemoryCommandState>) { return {}; }

}  // namespace talix::ondova::memory_bridge
