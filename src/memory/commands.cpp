#include "memory/commands.h"

namespace talix::memory::commands {

Result<std::shared_ptr<MemoryCommandState>> MemoryCommandState::production(MemoryStateConfig) {
    return std::shared_ptr<MemoryCommandState>();
}

void MemoryCommandState::with_artifact_workspace_root(const std::filesystem::path&) {}

Result<void> MemoryCommandState::activate_account(std::int64_t) { return {}; }

Result<void> MemoryCommandState::claim_legacy_for_active_account_under_authority(std::string_view) { return {}; }

}  // namespace talix::memory::commands
