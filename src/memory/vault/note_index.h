// The note index: rebuilding `memory_notes` from the vault folder, on this
// computer (a guarded walk of the folder tree) or on a paired machine over
// ssh (one script in one session lists the notes and reads each of them),
// then the vault record and the manifest. A note that cannot be read or
// named is left out with its reason, which the vault record counts and
// lists; only a walk that cannot start fails the sync. Stateless; runs on
// the caller's thread (the serial command worker for the commands) and
// blocks it for the whole walk.
#pragma once

#include <cstddef>
#include <cstdint>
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
// What one remote sync reads at most, over all notes: the ssh runner keeps
// at most 64 MiB of output, and the listing and the framing need room too.
inline constexpr std::size_t REMOTE_SYNC_BUDGET_BYTES = 48u << 20;

inline constexpr std::string_view NOTE_NAME_NOT_UTF8 = "the note's name is not UTF-8";
inline constexpr std::string_view NOTE_CONTENT_NOT_UTF8 = "the note is not valid UTF-8 text";
inline constexpr std::string_view REMOTE_SYNC_MALFORMED =
    "Unable to read remote memory vault: the remote shell's answer was cut short or garbled.";

// What a walk found: the notes, and the notes it left out (every one
// counted, the first MAX_LISTED_SKIPPED_NOTES listed).
struct CollectedNotes {
    std::vector<MemoryNote> notes;
    std::vector<SkippedVaultNote> skipped;
    std::int64_t skipped_count = 0;

    void skip(std::string path, std::string reason);
};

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
// folders and hidden entries are passed over. A note whose name or content
// is not UTF-8, that cannot be read or is over 16 MiB, and a sub-folder
// that cannot be read, are skipped with their reasons. Fails only when the
// root is missing or cannot be read.
[[nodiscard]] Result<CollectedNotes> collect_local_notes(std::string_view root_path);

// The remote listing script for the root R (trimmed, trailing "/" removed).
[[nodiscard]] std::string remote_listing_script(std::string_view root);
// The paths of a listing to read, in order: of the first NOTE_LIMIT non-blank
// trimmed lines, those under `root` without a ".." segment.
[[nodiscard]] std::vector<std::string> remote_listing_paths(std::string_view listing, std::string_view root);

// The one script a remote sync runs (with `sh -lc`): the listing script,
// then for each non-empty line of its output, in order, `cat -- <path>`.
// Its output: "listing <status> <bytes>" and the listing, then per line a
// frame "note 0 <bytes>" and the note's bytes, or "failed <exit status> 0",
// "large <bytes> 0" (over 16 MiB) or "budget <bytes> 0" (the sync's
// REMOTE_SYNC_BUDGET_BYTES reached).
[[nodiscard]] std::string remote_sync_script(std::string_view root);
// Reads that output (bytes as received from the other machine): the notes of
// the listed paths that lie under `root` (at most NOTE_LIMIT non-blank
// lines), each note's text made valid UTF-8, and the frames that were not
// notes as skips. Anything that does not follow the framing is
// REMOTE_SYNC_MALFORMED.
[[nodiscard]] Result<CollectedNotes> read_remote_sync_reply(std::string_view reply, std::string_view stored_target,
                                                            std::string_view root);
// One ssh session for the whole walk. A session that fails (ssh could not
// connect, the listing failed) is "Unable to scan remote memory vault:
// <stderr>"; an ssh runner error (ssh not started, its deadline) is
// returned unchanged.
[[nodiscard]] Result<CollectedNotes> collect_remote_notes(const SshTarget& target, std::string_view root_path);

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
