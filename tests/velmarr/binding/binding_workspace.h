// What a binding test and its crash helper share: the signed-in account's
// memory command state over the workspace (the application's production
// state, with a fixed field cipher instead of the keyring and a validator
// that accepts the account) and a Velmarr runtime over it. Header only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "velmarr/runtime.h"

namespace talix::velmarr::binding_workspace {

inline constexpr std::int64_t ACCOUNT_ID = 7;

// The memory state of `root` with ACCOUNT_ID active, fenced by `transition`.
[[nodiscard]] inline Result<std::shared_ptr<memory::commands::MemoryCommandState>> signed_in_memory(
    const std::filesystem::path& root, PoisonableMutex& transition) {
    std::vector<std::uint8_t> key(32, 0x5a);
    std::shared_ptr<memory::cipher::MemoryFieldCipher> cipher =
        TRY(memory::cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.test", SecretBuffer(key)));
    auto state = TRY(memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
        .memory_root = root / "system" / "memory",
        .database_path = root / "system" / "talix.db",
        .device_id = "device.desk",
        .runtime_id = "runtime.desk",
        .session_validator = [](std::string_view) -> Result<void> { return {}; },
        .transition_lock = &transition,
        .field_cipher_source =
            [cipher](std::string_view) -> Result<std::shared_ptr<memory::cipher::MemoryFieldCipher>> { return cipher; },
    }));
    state->with_artifact_workspace_root(root);
    TRY(state->activate_account(ACCOUNT_ID));
    return state;
}

// A runtime of `root` over the memory state, its owner having acknowledged
// this computer.
[[nodiscard]] inline Result<std::shared_ptr<VelmarrRuntime>> runtime_over(
    const std::filesystem::path& root, std::shared_ptr<memory::commands::MemoryCommandState> memory) {
    RuntimeOptions options;
    options.consent = []() -> Result<bool> { return true; };
    return VelmarrRuntime::create(root, std::move(memory), std::move(options));
}

}  // namespace talix::velmarr::binding_workspace
