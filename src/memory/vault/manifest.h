// The agent context manifest, <workspace>/memory/context-manifest.json: what
// outside agent runtimes may know of the vault, its notes, the agents' access,
// the machines, agents and dashboards, in one JSON document with sorted keys.
// Outside agents read the file at any moment, so it is replaced whole, never
// rewritten in place. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "workspace/app_state.h"

namespace talix::memory::vault {

inline constexpr std::string_view MANIFEST_READ_POLICY =
    "Agents with enabled memory access may read this manifest and the linked vault path.";
inline constexpr std::string_view MANIFEST_WRITE_POLICY =
    "Vault writes require explicit TALIX OS action approval and receipts.";

// The file's bytes for `state`, stamped `updated_at`: keys in byte order at
// every level, two-space indent, one final line feed.
[[nodiscard]] Result<std::string> memory_manifest_text(const workspace::AppState& state,
                                                       const std::string& updated_at);

// Writes the manifest for `state` now. The `memory` folder must exist. A
// failure is the system's error text alone; the previous file then stays.
[[nodiscard]] Result<void> write_memory_manifest(const std::filesystem::path& root, const workspace::AppState& state);

// The snapshot files of `state`, then the manifest: what every vault command
// writes after changing the workspace.
[[nodiscard]] Result<void> write_snapshots(const std::filesystem::path& root, const workspace::AppState& state);

}  // namespace talix::memory::vault
