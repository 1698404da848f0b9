// Removing a local user so that a removal cut short (a crash, a kill, a power
// cut) is finished at the next start instead of leaving a listed user with
// part of its files. Before anything is changed the removal is written down
// in a small record beside the registry ("users/.removing-<id>.json": the
// profile, its label and the keyring entries it takes with it, names only,
// never a secret); then the folder is moved aside ("users/.removing-<id>")
// in one rename, the registry is written without the user, the folder is
// deleted, the session is queued for its sign-out and the keyring entries
// go; the record is deleted last. Start-up finishes every record it finds
// the same way. The caller holds the registry lock where a function says
// so; blocking (files, SQLite, the keyring); any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_wipe/keyring_entries.h"
#include "base/result.h"

namespace talix::user_profiles::commands {

// The sentence a switch to a user whose removal is not finished gets.
inline constexpr std::string_view REMOVAL_UNFINISHED =
    "This user is being removed from this PC. Restart TALIX OS to finish the removal.";

// How the start-up line of a removal finished now ends: a note of work done,
// not work left. Nothing on disk tells a removal a stop cut short from one
// that failed earlier, so the line says only that it was left unfinished.
inline constexpr std::string_view REMOVAL_FINISHED_ENDING =
    "was left unfinished before this start; it is finished now.";

// What the receipt's "sessionSignOut" says of a removal whose keyring half
// waits for the locked keyring (its unlock prompt dismissed or unanswered):
// the session is signed out and the entries deleted once it opens.
inline constexpr std::string_view SIGN_OUT_WAITING_FOR_KEYRING = "waiting_for_keyring";

// How the start-up line of a removal whose keyring half waits ends.
inline constexpr std::string_view REMOVAL_WAITS_FOR_KEYRING_ENDING =
    "is not finished: the keyring is locked, so the user's account session is not signed out yet and its keyring "
    "entries are still there. TALIX OS finishes the removal as soon as the keyring is unlocked.";

// What a removal takes away, as written before any of it is done.
struct PendingRemoval {
    std::string profile_id;
    std::optional<std::string> label;
    // The entries to delete and those kept for a user that stays.
    app_wipe::WorkspaceKeyringEntries entries;
    // The files are gone and the rest waits for the keyring to be unlocked.
    bool waiting_for_keyring = false;
};

// <install root>/users/.removing-<id>.json and <install root>/users/.removing-<id>.
std::filesystem::path removal_record_path(const std::filesystem::path& install_root, std::string_view id);
std::filesystem::path removal_holding_folder(const std::filesystem::path& install_root, std::string_view id);

// Whether a removal of `id` was started and is not finished.
bool removal_pending(const std::filesystem::path& install_root, std::string_view id);

// A removal that was started and is not finished, as Users on this PC
// shows it: no longer a user to open, and what is left of it.
struct RemovalInProgress {
    std::string profile_id;
    // The record's label; none when the record has none or cannot be read.
    std::optional<std::string> label;
    // Some of the user's folder is still on this PC.
    bool files_left = false;
    // Its sign-out and keyring entries wait for the keyring to be unlocked.
    bool waiting_for_keyring = false;
};

// Every removal whose record is there, in id order. Reads only: the
// staging files of a record being written are left to the start-up.
std::vector<RemovalInProgress> removals_in_progress(const std::filesystem::path& install_root);

// Writes the record (owner-only, replaced in one rename).
[[nodiscard]] Result<void> write_removal_record(const std::filesystem::path& install_root, const PendingRemoval& removal);

// The keyring half of a removal, after the registry no longer lists the
// user: its session queued for the sign-out at the account service in
// `running_root` (the removed workspace is gone), then its entries deleted.
// The receipt's credential fields and "sessionSignOut".
// A keyring that is locked (its unlock prompt, which the first read opens,
// dismissed or not answered within the store's wait) leaves the whole half
// waiting: the session is neither queued nor kept for good, nothing more is
// tried (each try would wait for the same prompt again), and
// `waiting_for_keyring` tells the caller to keep the removal's record.
struct RemovalKeys {
    app_wipe::KeyringDeletion deletion;
    std::vector<app_wipe::KeptKeyringEntry> kept;
    std::string session_sign_out;
    bool waiting_for_keyring = false;
};
RemovalKeys remove_profile_keys(const PendingRemoval& removal, const std::optional<std::filesystem::path>& running_root);

// Serialises the keyring halves of removals: a removal's own and the ones
// finished later. Taken before the registry lock, never inside it; held
// while the keyring's unlock prompt waits, so a caller that must not wait
// uses try_lock.
std::mutex& removal_keys_mutex();

// After a removal whose keyring half waits: the scheduler's tick finishes
// every waiting removal (finish_interrupted_profile_removals, without the
// start-up's sweep) once the keyring answers unlocked, without prompting.
void finish_when_keyring_opens(const std::filesystem::path& install_root,
                               const std::optional<std::string>& running_profile_id,
                               const std::optional<std::filesystem::path>& running_root);

// Told (on the tick's thread) each time that tick has finished removals that
// waited for the keyring, so that a list of the users shown meanwhile is
// read again; one listener per process, the last set wins.
void on_waiting_removals_finished(std::function<void()> listener);

// The event the program sends its windows then.
inline constexpr std::string_view USER_PROFILES_CHANGED_EVENT = "user-profiles://changed";

// Finishes every removal that was not finished (a stop cut it short, or a
// folder could not be deleted): takes the user off the
// registry when it is still listed, deletes its folder (moved aside or not),
// signs its session out and deletes the keyring entries the record names,
// less those a user that stays needs by now, then the record. The staging
// files a stop left while a record was written are deleted first. Never the profile `running_profile_id` (the one this
// process opened): its record stays and a line says so. One line per
// removal for the start-up notes, saying what was done or what is left and
// naming the user as Users on this PC did; internal detail follows the
// sentence as a "user_removal.<code>: " cause, which the window folds
// under Details.
// Takes the registry lock.
// A removal whose keyring is still locked keeps its record and its line
// says it finishes once the keyring is unlocked. `at_start_up` sweeps the
// staging files (only then can no removal be writing its record).
std::vector<std::string> finish_interrupted_profile_removals(const std::filesystem::path& install_root,
                                                             const std::optional<std::string>& running_profile_id,
                                                             const std::optional<std::filesystem::path>& running_root,
                                                             bool at_start_up = true);

}  // namespace talix::user_profiles::commands
