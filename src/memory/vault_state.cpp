#include "memory/vault_state.h"

#include "common/ids.h"

namespace talix::memory {

void to_json(json::Ordered& out, const MemoryVaultState& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["connectorKind"] = v.connector_kind;
    out["machineId"] = json::or_null(v.machine_id);
    out["rootPath"] = v.root_path;
    out["status"] = v.status;
    out["noteCount"] = v.note_count;
    out["linkCount"] = v.link_count;
    out["manifestPath"] = json::or_null(v.manifest_path);
    out["updatedAt"] = v.updated_at;
}

MemoryVaultState default_memory_vault(const std::filesystem::path& root) {
    MemoryVaultState vault;
    vault.id = "default";
    vault.name = "TALIX Local Vault";
    vault.connector_kind = "local_folder";
    vault.root_path = (root / "memory" / "vault").string();
    vault.status = "ready";
    vault.manifest_path = (root / "memory" / "context-manifest.json").string();
    vault.updated_at = now_rfc3339();
    return vault;
}

Result<MemoryVaultState> load_memory_vault(storage::Connection&, const std::filesystem::path& root) {
    return default_memory_vault(root);
}

}  // namespace talix::memory
