// The managed memory state: the memory facade bound to the signed-in account,
// shared by every copy (one std::shared_ptr). Memory is not built yet, so
// `production` gives no state and start-up registers none. Its members may be
// called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix {
class PoisonableMutex;
}

namespace talix::memory::commands {

// Checks the stored session of an account (its owner reference) while the
// account-authority transition lock is held.
using SessionValidator = std::function<Result<void>(std::string_view owner_account_ref)>;

struct MemoryStateConfig {
    std::filesystem::path memory_root;    // <workspace root>/system/memory
    std::filesystem::path database_path;  // <workspace root>/system/talix.db
    std::string device_id;                // of the installation identity
    std::string runtime_id;               // of the installation identity
    SessionValidator session_validator;
    PoisonableMutex* transition_lock = nullptr;  // the account-authority transition lock
};

class MemoryCommandState {
public:
    // The memory state, not yet bound to an account; null while memory is
    // not built.
    [[nodiscard]] static Result<std::shared_ptr<MemoryCommandState>> production(MemoryStateConfig config);

    // Sets the root that artifact imports use; the same state.
    void with_artifact_workspace_root(const std::filesystem::path& root);

    // Binds the state to the signed-in account.
    [[nodiscard]] Result<void> activate_account(std::int64_t account_id);

    // Copies legacy memory written before accounts into the active account's
    // store, once. The caller holds the transition lock.
    [[nodiscard]] Result<void> claim_legacy_for_active_account_under_authority(std::string_view owner_account_ref);
};

}  // namespace talix::memory::commands
