#include "ondova/memory_bridge.h"

#include <mutex>
#include <string>
#include <utility>

namespace talix::ondova::memory_bridge {
namespace {

struct Slot {
    std::mutex mutex;
    bool filled = false;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
};

Slot& slot() {
    static Slot s;
    return s;
}

}  // namespace

Result<void> install_memory_continuity_state(std::shared_ptr<memory::commands::MemoryCommandState> memory) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.filled) return fail(std::string(ALREADY_INSTALLED));
    s.filled = true;
    s.memory = std::move(memory);
    return {};
}

std::shared_ptr<memory::commands::MemoryCommandState> installed_memory_continuity_state() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.memory;
}

Result<void> ingest_memory_continuity_events_for_authority(storage::Connection&,
                                                            const std::vector<ledger::ContinuityEventEnvelope>&,
                                                            const accounts::authority::ActiveAccountAuthority&) {
    return {};
}

Result<std::int64_t> materialize_memory_continuity_events_for_authority(storage::Connection&,
                                                                    const accounts::authority::ActiveAccountAuthority&) {
    return 0;
}

}  // namespace talix::ondova::memory_bridge
