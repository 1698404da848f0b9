// The workspace's memory vault record (MemoryVaultState), the `memoryVault`
// section of the state document and the content of memory/vault.json. The
// memory vault is not built yet: no vault is stored, so every load answers
// the default vault of the workspace. Values are plain; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::memory {

struct MemoryVaultState {
    std::string id;
    std::string name;
    std::string connector_kind;
    std::optional<std::string> machine_id;
    std::string root_path;
    std::string status;
    std::int64_t note_count = 0;
    std::int64_t link_count = 0;
    std::optional<std::string> manifest_path;
    std::string updated_at;

    friend bool operator==(const MemoryVaultState&, const MemoryVaultState&) = default;
};

// The ten members in declaration order (camelCase), absent values as null.
void to_json(json::Ordered& out, const MemoryVaultState& state);

// The default vault of the workspace at `root`: a local folder
// <root>/memory/vault, ready and not indexed, updated now. Touches neither
// the database nor the disk.
[[nodiscard]] MemoryVaultState default_memory_vault(const std::filesystem::path& root);

// The workspace's vault: the default vault of `root` while none is stored.
[[nodiscard]] Result<MemoryVaultState> load_memory_vault(storage::Connection& db, const std::filesystem::path& root);

}  // namespace talix::memory
