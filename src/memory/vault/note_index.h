// The note index: rebuilding `memory_notes` from the vault folder, on this
// computer (a guarded walk of the folder tree) or on a paired machine over
// ssh (one listing, then one read per note), then the vault record and the
// manifest. Stateless; runs on the caller's thread (the serial command
// worker for the commands) and blocks it for the whole walk.
#pragma once

#include <cstddef>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/receipt.h"
#include "memory/notes.h"
#include "memory/vault_state.h"
#include "workspace/app_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::memory::vault {

// A local walk stops entering folders at this many notes; a remote walk reads
// at most this many listed paths.
inline constexpr std::size_t NOTE_LIMIT = 500;

// The SSH target of an attached-machine vault: the host text as stored (what
// receipts and sources show) and the same text after the target check (what
// ssh is given).
struct SshTarget {
    std::string stored;
    std::string checked;
};

// The stored host after the target check, which refuses any text ssh would
// read as an option.
[[nodiscard]] Result<SshTarget> checked_ssh_target(const std::string& stored);

// The vault's machine and its target: "Attached-machine vault is missing a
// machine id.", "Unknown machine id: <id>", "Attached-machine vault requires
// an SSH target." or the target check's sentence.
[[nodiscard]] Result<SshTarget> vault_ssh_target(const MemoryVaultState& vault,
                                                 const std::vector<workspace::Machine>& machines);

// The notes of a local vault folder. Each folder is entered once (by device
// and inode) and only when its real path lies inside the vault's; notes
// whose real path lies outside, entries that are not regular files or
// folders, hidden entries and names that are not UTF-8 are left out.
[[nodiscard]] Result<std::vector<MemoryNote>> collect_local_notes(std::string_view root_path);

// The remote listing script for the root R (trimmed, trailing "/" removed).
[[nodiscard]] std::string remote_listing_script(std::string_view root);
// The paths of a listing to read, in order: of the first NOTE_LIMIT non-blank
// trimmed lines, those under `root` without a ".." segment.
[[nodiscard]] std::vector<std::string> remote_listing_paths(std::string_view listing, std::string_view root);
[[nodiscard]] Result<std::vector<MemoryNote>> collect_remote_notes(const SshTarget& target,
                                                                   std::string_view root_path);

// The vault record after an index change: counts of `notes`, status
// "indexed", the manifest path of `root`, updated now.
[[nodiscard]] MemoryVaultState indexed_vault_record(const MemoryVaultState& vault,
                                                    const std::vector<MemoryNote>& notes,
                                                    const std::filesystem::path& root);

// In one transaction: every row of `memory_notes` replaced by `notes` (in
// order; a later note with an id already written replaces it), the vault
// record stored and, when given, the receipt of the change inserted.
[[nodiscard]] Result<void> replace_index(storage::Connection& db, const std::vector<MemoryNote>& notes,
                                         const MemoryVaultState& record, const std::optional<Receipt>& receipt = {});

// Rebuilds the index of `vault`: walk, backlinks, rows and record in one
// transaction, then the manifest. A failed walk leaves the index empty and
// the record as it was.
[[nodiscard]] Result<void> sync_memory_index(storage::Connection& db, const std::filesystem::path& root,
                                             const MemoryVaultState& vault);

}  // namespace talix::memory::vault
