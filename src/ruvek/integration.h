// The managed Ruvek command state. Ruvek is not built yet, so `production`
// gives no state and start-up registers none. Members may be called from any
// thread.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"

namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::ruvek::integration {

class RuvekCommandState {
public:
    // The Ruvek state over the workspace at `root`, sharing `memory`; null
    // while Ruvek is not built.
    [[nodiscard]] static Result<std::shared_ptr<RuvekCommandState>> production(
        const std::filesystem::path& root, std::shared_ptr<memory::commands::MemoryCommandState> memory);

    // Opens the account's Ruvek store (start-up only proves it opens).
    [[nodiscard]] Result<void> open_store_for_authority(const accounts::authority::ActiveAccountAuthority& authority);
};

}  // namespace talix::ruvek::integration
