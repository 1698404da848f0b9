// The workspace's memory vault record (MemoryVaultState): the row "default"
// of `memory_vault`, the `memoryVault` section of the state document and the
// content of memory/vault.json. Values are plain; the row functions run on the
// caller's thread over the caller's connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::memory {

// A note the last sync could not read or name, with the reason.
struct SkippedVaultNote {
    std::string path;
    std::string reason;

    friend bool operator==(const SkippedVaultNote&, const SkippedVaultNote&) = default;
};

// The sync lists the first skipped notes and counts them all.
inline constexpr std::size_t MAX_LISTED_SKIPPED_NOTES = 50;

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
    // What the last sync left out: every skipped note counted, the first
    // MAX_LISTED_SKIPPED_NOTES listed.
    std::int64_t skipped_note_count = 0;
    std::vector<SkippedVaultNote> skipped_notes;

    friend bool operator==(const MemoryVaultState&, const MemoryVaultState&) = default;
};

inline constexpr std::string_view ATTACHED_MACHINE = "attached_machine";

// Only this exact text makes a vault remote; every other kind is a folder on
// this computer.
inline bool is_attached_machine(const MemoryVaultState& vault) { return vault.connector_kind == ATTACHED_MACHINE; }

// The members in declaration order (camelCase), absent values as null; the
// skipped notes as "skippedNoteCount" and "skippedNotes" ([{path, reason}]).
void to_json(json::Ordered& out, const MemoryVaultState& state);
// Reads the form to_json writes; a missing or mistyped member fails (throws
// nlohmann's exception), as the dispatcher's record readers expect. The two
// skipped-note members may be absent (a record written before syncs listed
// them): none skipped.
void from_json(const json::Ordered& in, MemoryVaultState& out);

// <root>/memory/context-manifest.json as text.
[[nodiscard]] std::string memory_manifest_path(const std::filesystem::path& root);

// The default vault of the workspace at `root`: a local folder
// <root>/memory/vault, ready and not indexed, updated now. Touches neither
// the database nor the disk.
[[nodiscard]] MemoryVaultState default_memory_vault(const std::filesystem::path& root);

// The row "default", or the default vault of `root` (not stored) when there
// is none. Errors are SQLite's text.
[[nodiscard]] Result<MemoryVaultState> load_memory_vault(storage::Connection& db, const std::filesystem::path& root);

// Inserts the record, or replaces every other column of the row with its id.
[[nodiscard]] Result<void> upsert_memory_vault(storage::Connection& db, const MemoryVaultState& vault);

}  // namespace talix::memory
