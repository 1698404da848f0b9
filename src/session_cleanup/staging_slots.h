// The 32 staging slots: write-ahead copies of session cleanups in the OS
// keyring (service TALIX_OS_ACCOUNT_SESSION_CLEANUP_STAGING, users "slot:0" to
// "slot:31"), shared by every workspace and process of the user, and the
// per-user coordination database whose immediate transactions serialise slot
// changes between processes. Within a process the staging lock serialises
// them. Any thread.
//
// Lock order: the account authority transition lock (when held), then
// ACCOUNT_SESSION_CLEANUP_STAGING_LOCK, then the ACTIVE_ACCOUNT_SIGN_IN_CANDIDATES
// lock (held for one set operation only). The credential store's migration
// lock is a leaf below them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "keyring/credential_store.h"
#include "session_cleanup/staging_record.h"
#include "storage/sqlite.h"

namespace talix::session_cleanup {

inline constexpr std::string_view STAGING_SERVICE = "TALIX_OS_ACCOUNT_SESSION_CLEANUP_STAGING";
inline constexpr std::uint32_t STAGING_SLOT_COUNT = 32;

inline constexpr std::string_view STAGING_COORDINATION_UNAVAILABLE =
    "account_session_cleanup_staging_coordination_unavailable";
inline constexpr std::string_view STAGING_SLOT_INVALID = "account_session_cleanup_staging_slot_invalid";
inline constexpr std::string_view STAGING_STORAGE_FAILED = "account_session_cleanup_staging_storage_failed";
inline constexpr std::string_view STAGING_PAYLOAD_INVALID = "account_session_cleanup_staging_payload_invalid";
inline constexpr std::string_view STAGING_LOCK_FAILED = "account_session_cleanup_staging_lock_failed";
inline constexpr std::string_view STAGING_RESERVATION_FAILED = "account_session_cleanup_staging_reservation_failed";
inline constexpr std::string_view STAGING_CAPACITY_EXHAUSTED = "account_session_cleanup_staging_capacity_exhausted";
inline constexpr std::string_view STAGING_DELETE_FAILED = "account_session_cleanup_staging_delete_failed";
inline constexpr std::string_view SIGN_IN_CANDIDATE_LOCK_FAILED = "account_sign_in_candidate_lock_failed";

// ACCOUNT_SESSION_CLEANUP_STAGING_LOCK: guards every read-modify-write of the
// slots in this process. Broken for good when a holder ends abnormally.
PoisonableMutex& staging_lock();

// ACTIVE_ACCOUNT_SIGN_IN_CANDIDATES: the cleanup references of sign-in
// candidates that a sign-in of this process still works on.
Poisonable<std::set<std::string>>& active_sign_in_candidates();

// LOCALAPPDATA, else XDG_STATE_HOME, else HOME/.local/state, else the
// temporary folder; then "TALIX OS"/"coordination"/
// "account-session-cleanup-staging.sqlite".
std::filesystem::path account_session_cleanup_staging_coordination_path();

// Opens (creating when missing) the coordination database: its two own
// folders are made private to the user (0700) and the file 0600; a folder
// or file that is a symbolic link or belongs to another user is refused.
// Busy time-out 5 s, WAL, the slot table.
[[nodiscard]] Result<storage::Connection> open_account_session_cleanup_staging_coordination();

[[nodiscard]] Result<keyring::linux::Entry> account_session_cleanup_staging_entry(std::uint32_t slot);

// Nothing for an empty slot, the validated record, or the error. Takes no
// lock: callers that act on what they read hold the staging lock.
[[nodiscard]] Result<std::optional<AccountSessionCleanupStagingRecord>> load_account_session_cleanup_staging_slot(
    std::uint32_t slot);

// Stores the record in the slot already holding its reference, else the
// first empty slot; rewrites the rows of every slot from the keyring first.
// With `register_candidate` the reference joins the active candidate set
// after the commit. Returns the slot number.
[[nodiscard]] Result<std::uint32_t> reserve_account_session_cleanup_staging_slot(
    const AccountSessionCleanupStagingRecord& record, bool register_candidate);

// Empties the slot when it holds exactly `record`: true when emptied, false
// when it held something else or nothing.
[[nodiscard]] Result<bool> delete_account_session_cleanup_staging_slot(
    std::uint32_t slot, const AccountSessionCleanupStagingRecord& record);
// The same for a caller that holds the staging lock.
[[nodiscard]] Result<bool> delete_account_session_cleanup_staging_slot_locked(
    std::uint32_t slot, const AccountSessionCleanupStagingRecord& record);

}  // namespace talix::session_cleanup
