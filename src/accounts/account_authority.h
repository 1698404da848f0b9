// The active-account authority: which signed-in account every account-bound
// operation runs for, read from the account state row and the durable
// authority row of the workspace database (which must agree); the revision
// fence that tells a late writer the account changed under it; the
// process-wide lock that serialises the changes of account (sign-in,
// sign-out, reconnect); and the check of the owner account reference that
// account-bound rows and requests carry. No cache and no state besides the
// transition lock: any thread, on a connection that thread alone uses.
//
// Every function that takes a connection runs its statements inside whatever
// transaction the caller has open and never begins or commits one itself.
//
// Lock order: ACCOUNT_AUTHORITY_TRANSITION comes first, before the memory
// session lock and before any lock of the operation run under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "common/account_ref.h"

namespace talix::storage {
class Connection;
}

namespace talix::accounts::ref {

inline constexpr std::string_view ACCOUNT_REF_NOT_CANONICAL = common::ACCOUNT_REF_NOT_CANONICAL;
inline constexpr std::string_view ACCOUNT_REF_OUT_OF_RANGE = common::ACCOUNT_REF_OUT_OF_RANGE;
inline constexpr std::string_view ACCOUNT_ID_NOT_POSITIVE =
    "account authority requires a positive durable account id";

// The account id of a canonical owner account reference: "account." followed
// by 1 to 19 ASCII digits, the first one 1 to 9, at most 9223372036854775807.
// Anything else fails with ACCOUNT_REF_NOT_CANONICAL, or with
// ACCOUNT_REF_OUT_OF_RANGE for a well-formed number above that value.
[[nodiscard]] Result<std::int64_t> validate_account_ref(std::string_view reference);

// "account." followed by the id in decimal; ACCOUNT_ID_NOT_POSITIVE for an
// id of 0 or less.
[[nodiscard]] Result<std::string> canonical_account_ref(std::int64_t account_id);

}  // namespace talix::accounts::ref

namespace talix::accounts::authority {

// The signed-in account as account-bound operations capture it.
struct ActiveAccountAuthority {
    std::string owner_account_ref;  // "account." followed by the decimal account id
    std::int64_t account_id = 0;
    std::int64_t authority_revision = 0;  // of the durable row when read

    friend bool operator==(const ActiveAccountAuthority&, const ActiveAccountAuthority&) = default;
};

// The authority together with the durable revision, captured before outside
// work and asserted before the publication (fenced publishing). The revision
// is present also when nobody is signed in.
struct AccountAuthorityLease {
    std::optional<ActiveAccountAuthority> authority;
    std::int64_t authority_revision = 0;

    friend bool operator==(const AccountAuthorityLease&, const AccountAuthorityLease&) = default;
};

// Error texts. The prefixes "account_authority_repair_required:",
// "account_authority_denied:" and "account_authority_changed:" are the
// machine-readable codes callers branch on.
inline constexpr std::string_view TRANSITION_POISONED = "account authority transition lock is poisoned";
inline constexpr std::string_view REPAIR_REQUIRED_PREFIX = "account_authority_repair_required: ";
inline constexpr std::string_view NO_DURABLE_ID =
    "account_authority_repair_required: signed-in account has no durable id";
inline constexpr std::string_view DURABLE_RECORD_MISSING =
    "account_authority_repair_required: durable authority record is missing";
inline constexpr std::string_view STATE_DISAGREES =
    "account_authority_repair_required: account state and durable authority disagree";
inline constexpr std::string_view REVISION_EXHAUSTED =
    "account_authority_repair_required: durable authority revision is exhausted";
inline constexpr std::string_view REVISION_CHANGED_DURING_CAPTURE =
    "account_authority_repair_required: durable authority revision changed during capture";
inline constexpr std::string_view NO_ACTIVE_ACCOUNT =
    "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";
inline constexpr std::string_view OTHER_ACCOUNT = "account_authority_denied: request belongs to another account";
inline constexpr std::string_view AUTHORITY_CHANGED = "account_authority_changed: retry under the current account";

// The sentence written into queued phone-originated Velmarr turns of an
// account that stopped being active.
inline constexpr std::string_view VOIDED_TURN_SUMMARY = "Voided when the active TALIX account changed";

// The process-wide transition lock ACCOUNT_AUTHORITY_TRANSITION itself, for
// callers (such as the memory state) that are handed the lock rather than
// taking it here. Guards no data; holding it entitles a caller to change the
// account. A holder that leaves by an exception, or calls poison() on its
// guard because it left an account change half done, breaks it for good.
PoisonableMutex& transition_lock();

// Takes the transition lock, waiting for another holder; fails with
// TRANSITION_POISONED (without keeping the lock) once the lock is broken.
[[nodiscard]] Result<PoisonableMutex::Guard> transition();

// The signed-in account, or none when nobody is signed in. Fails with a
// "repair_required" text when the account state and the durable row
// disagree or cannot be read.
[[nodiscard]] Result<std::optional<ActiveAccountAuthority>> current(storage::Connection& database);

// As current, with NO_ACTIVE_ACCOUNT when nobody is signed in.
[[nodiscard]] Result<ActiveAccountAuthority> active(storage::Connection& database);

// As active, asked with plain SELECTs only (for read-only connections);
// signed out is NO_ACTIVE_ACCOUNT without looking at the durable row.
[[nodiscard]] Result<ActiveAccountAuthority> active_read_only(storage::Connection& database);

// Fails with AUTHORITY_CHANGED when the account or revision moved since
// `captured` was read, and with NO_ACTIVE_ACCOUNT when nobody is signed in.
[[nodiscard]] Result<void> assert_unchanged(storage::Connection& database, const ActiveAccountAuthority& captured);

// Checks that a request's owner reference is canonical and names the
// authority's account (OTHER_ACCOUNT otherwise).
[[nodiscard]] Result<void> require_account_ref(const ActiveAccountAuthority& authority, std::string_view reference);

// Brings the durable row in line with the account state written earlier in
// the caller's transaction: a change of reference raises the revision by one
// (it stays at the 64-bit maximum), cancels the previous account's
// runtime-agent turns and voids its queued phone-originated Velmarr turns.
// Returns the durable revision afterwards. Call under the transition guard.
[[nodiscard]] Result<std::int64_t> synchronize_with_account_state(storage::Connection& database);

// Raises the durable revision by one with a compare-and-set on the revision
// read; REVISION_EXHAUSTED at the 64-bit maximum (nothing changes), and
// AUTHORITY_CHANGED when another writer moved it in between.
[[nodiscard]] Result<std::int64_t> advance_revision(storage::Connection& database);

// current plus a second read of the durable revision.
[[nodiscard]] Result<AccountAuthorityLease> capture_account_authority_lease(storage::Connection& database);

// Captures again and fails with AUTHORITY_CHANGED on any difference.
[[nodiscard]] Result<void> assert_account_authority_lease(storage::Connection& database,
                                                          const AccountAuthorityLease& lease);

}  // namespace talix::accounts::authority
