// What Velmarr's state-store commands run their store steps with: the memory
// command state (for the account lease) and the one in-memory state store.
// Held as managed state and found by type; the store is opened on first use,
// since the memory command state only exists once start-up has signed the
// workspace in. Whoever owns the turns (the runtime) shares this same store
// and answers `has_active_run`; without it no session has a run. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::velmarr::commands {

struct VelmarrStateParts {
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::shared_ptr<StateStore> store;
    StatePaths paths;
};

class VelmarrStateAccess {
public:
    using Opener = std::function<Result<VelmarrStateParts>()>;
    // True while the session has a run in the runtime's table of active runs.
    using ActiveRunCheck = std::function<bool(std::string_view session_id)>;

    // Opens through `opener` on first use; a failed open is tried again by
    // the next command.
    explicit VelmarrStateAccess(Opener opener, ActiveRunCheck has_active_run = {})
        : m_opener(std::move(opener)), m_has_active_run(std::move(has_active_run)) {}

    // Over parts already open.
    [[nodiscard]] static std::shared_ptr<VelmarrStateAccess> over(VelmarrStateParts parts,
                                                                  ActiveRunCheck has_active_run = {});

    [[nodiscard]] Result<VelmarrStateParts> parts();
    [[nodiscard]] bool has_active_run(std::string_view session_id) const;

private:
    Opener m_opener;
    ActiveRunCheck m_has_active_run;
    std::mutex m_mutex;
    std::optional<VelmarrStateParts> m_parts;
};

// What a command answers while start-up has not made the runtime whose store
// the commands share.
inline constexpr std::string_view STATE_NOT_STARTED = "Velmarr state is not available until TALIX OS has started.";

}  // namespace talix::velmarr::commands
