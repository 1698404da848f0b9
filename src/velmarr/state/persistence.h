// The state file: where Velmarr keeps state.json, how it is written so that
// a crash leaves the old or the new document (stage, flush, rename, flush the
// folder), how start-up recovers an interrupted write, and the ownership pass
// that brings an older document to the current layout and gives its unowned
// sessions to an account. Outside start-up the caller holds the runtime's
// state lock (frame.h) for the whole call; any thread.
//
// Files and folders made here are the owner's alone (folders 0700, files
// 0600): they hold conversations.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

inline constexpr std::string_view NEWER_VERSION = "Velmarr state was written by a newer TALIX OS version.";

// Velmarr's folders and files under the workspace root.
struct StatePaths {
    std::filesystem::path state_dir;    // <root>/coding/velmarr
    std::filesystem::path history_dir;  // <state_dir>/history
    std::filesystem::path runtime_dir;  // <state_dir>/runtime
    std::filesystem::path journal_dir;  // <runtime_dir>/stream-journal
    std::filesystem::path state_file;   // <state_dir>/state.json

    [[nodiscard]] static StatePaths under_workspace(const std::filesystem::path& workspace_root);
};

// "state.json" gives "state.json.staged".
[[nodiscard]] std::filesystem::path staged_path_for(const std::filesystem::path& state_file);

// Writes the whole store: serialize, stage, flush, rename over the state
// file, flush the folder. Stops at the first failure with its sentence; a
// staged file left by a failed flush or rename stays for start-up to judge.
// A document of a newer layout is refused (writing it would drop the keys
// this version does not know).
[[nodiscard]] Result<void> persist_store(const std::filesystem::path& state_file, const VelmarrStore& store);
[[nodiscard]] Result<void> replace_store_file_atomically(const std::filesystem::path& staged_file,
                                                         const std::filesystem::path& state_file);
[[nodiscard]] Result<void> sync_store_directory(const std::filesystem::path& state_file);

// Start-up: creates the folders, settles a staged file left by an
// interrupted write, and reads the committed document (the fresh store when
// there is none). The layout version is not checked here.
// As persist_store, but a state file that already holds exactly this
// document (a plain file of the owner's mode, no staged file beside it) is
// left untouched: writing it again would change nothing and cost two flushes.
[[nodiscard]] Result<void> persist_store_if_changed(const std::filesystem::path& state_file, const VelmarrStore& store);
[[nodiscard]] Result<VelmarrStore> load_store_at_startup(const StatePaths& paths);

// Run at the start of every store step with the step's account: refuses a
// newer layout, migrates an older one on a copy that is written before it
// replaces the store, refuses an unowned session, and recounts each
// session's queued turns, open work orders and running jobs in memory.
[[nodiscard]] Result<void> ensure_velmarr_store_account_ownership(const std::filesystem::path& state_file,
                                                                  VelmarrStore& store,
                                                                  std::string_view owner_account_ref);

// The migration steps up to the current layout applied to `store` in place,
// for the account `owner_account_ref`; sets the current version.
void migrate_store(VelmarrStore& store, std::string_view owner_account_ref);

}  // namespace talix::velmarr
