// The fourteen JSON snapshot files that mirror an AppState inside the
// workspace, written in place or prepared in a staging folder and published
// later. Writers for one workspace root are serialised in this process, and
// every file is replaced atomically, so a reader never sees a half-written or
// interleaved file. Any thread may call these functions.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::workspace {

struct AppState;

// Relative paths of the snapshot files written here, in writing and
// publishing order. The agents' memory context manifest
// (memory/context-manifest.json, between agent-links and ondova-sync) is
// written by the memory subsystem, not here.
inline constexpr std::array<std::string_view, 13> SNAPSHOT_FILES = {
    "system/account.json",      "vault/provider.json",    "memory/vault.json",
    "memory/notes.json",        "memory/agent-links.json", "system/ondova-sync.json",
    "registry/machines.json",   "agents/profiles.json",   "registry/dashboards.json",
    "projects/projects.json",   "actions/templates.json", "receipts/receipts.json",
    "system/workspace.json",
};

// Writes `pretty JSON + "\n"` to `path`, replacing it atomically (mode 0600:
// the snapshots hold the account's e-mail, devices and credential names).
// A regular file of mode 0600 that already holds exactly those bytes is left
// alone (no write, no flush; its modification time stays).
// A file-system failure is the system's description and number alone:
// "No such file or directory (os error 2)".
[[nodiscard]] Result<void> write_json_file(const std::filesystem::path& path, std::string_view pretty_json);

// Writes the snapshot files under `root` from `state`, in table order, under
// the per-root lock; stops at the first error and returns its text. Creates
// no folder.
[[nodiscard]] Result<void> write_snapshot_files(const std::filesystem::path& root, const AppState& state);

// Loads a state with `load` and writes the snapshot files under `root` from
// it as write_snapshot_files does, holding the per-root lock from before the
// load to the end of the writes: no other writer's set lands between the
// load and the writes, so the files never go back to a state older than one
// another writer put there meanwhile. A failed load writes nothing and
// returns its error; a load that gives no state writes nothing either.
[[nodiscard]] Result<void> write_snapshot_files_loaded(
    const std::filesystem::path& root, const std::function<Result<std::optional<AppState>>()>& load);

// Writes the snapshot files under `root` from `state` as write_snapshot_files
// does, but on the snapshot writer's own thread, so the caller never waits on
// the disk's flushes. Sets asked for this way are written in the order
// asked; one is skipped when another write or publish of `root`'s set began
// after it was asked for, since that one holds a newer state. A failure is
// handed to `on_error` (on the writer's thread) and leaves the files the
// write reached replaced, as write_snapshot_files does.
void write_snapshot_files_later(const std::filesystem::path& root, AppState state,
                                std::function<void(const std::string& error)> on_error);

// Returns once every write asked of write_snapshot_files_later before the
// call has ended (written, skipped or failed).
void wait_for_snapshot_writes();

// A complete snapshot set in <root>/.snapshot-staging-<uuid>, owned by this
// value: destroying it removes the staging folder (errors ignored).
class PreparedSnapshots {
public:
    PreparedSnapshots(std::filesystem::path root, std::filesystem::path staging);
    PreparedSnapshots(PreparedSnapshots&& other) noexcept;
    PreparedSnapshots& operator=(PreparedSnapshots&&) = delete;
    PreparedSnapshots(const PreparedSnapshots&) = delete;
    PreparedSnapshots& operator=(const PreparedSnapshots&) = delete;
    ~PreparedSnapshots();

    // Renames each prepared file over the live one, in table order, under the
    // per-root lock; stops at the first failed rename.
    [[nodiscard]] Result<void> publish();

    const std::filesystem::path& root() const { return m_root; }
    const std::filesystem::path& staging() const { return m_staging; }

private:
    std::filesystem::path m_root;
    std::filesystem::path m_staging;
};

// Removes the temporary files that a writer of `root`'s snapshot files left
// when it ended between writing and renaming (".<file name>.tmp-<16 hex>"
// beside one of SNAPSHOT_FILES). Nothing else is touched: no other name, no
// folder or link, no staging folder. Runs under the per-root lock, so no
// write of this process is cut short. Returns the files removed; a folder
// that cannot be listed or a file that cannot be removed is skipped.
std::vector<std::filesystem::path> remove_stale_snapshot_temp_files(const std::filesystem::path& root);

// Removes the staging folders that a process ended between preparing and
// publishing a snapshot set left in `root`: entries named
// ".snapshot-staging-<uuid>" (lower-case hyphenated UUID) that are real
// folders owned by this process's user, looked at without following links.
// A link, a file, a folder of another owner or any other name stays. Runs
// under the per-root lock; call it before this process prepares a set (at
// start-up, where the single-instance guard keeps other writers out), since
// a prepared set holds no lock while it waits to be published. Returns the
// folders removed; a root that cannot be listed removes nothing.
std::vector<std::filesystem::path> remove_stale_snapshot_staging_folders(const std::filesystem::path& root);

[[nodiscard]] Result<PreparedSnapshots> prepare_snapshots(const std::filesystem::path& root, const AppState& state);

}  // namespace talix::workspace
