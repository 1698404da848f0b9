// The one Velmarr runtime, held as managed state; copies of the shared
// pointer refer to one runtime. Velmarr is not built yet, so `production`
// gives no runtime and start-up registers none. Members may be called from
// any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::velmarr {

class VelmarrRuntime {
public:
    // The runtime over the workspace at `root`, sharing `memory`; null while
    // Velmarr is not built.
    [[nodiscard]] static Result<std::shared_ptr<VelmarrRuntime>> production(
        const std::filesystem::path& root, std::shared_ptr<memory::commands::MemoryCommandState> memory);

    // Cancels every launch and stops every owned child process. Safe to call
    // more than once.
    void prepare_for_shutdown();

    // Stops the launches, owned child processes and background jobs of the
    // account `owner_account_ref` before the desktop changes account. The
    // caller holds the account-authority transition lock.
    [[nodiscard]] Result<void> retire_account_under_transition(std::string_view owner_account_ref);

    // Makes sure the active account's project and feature front door exists.
    [[nodiscard]] Result<void> ensure_kelda_project_front_door();
};

}  // namespace talix::velmarr
