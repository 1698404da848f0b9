// The active-account authority: which signed-in account every account-bound
// operation runs for, and the process-wide lock that serialises the changes of
// account (sign-in, sign-out, reconnect). Sign-in is not built yet, so no
// account is ever active; the transition lock is real. Any thread.
//
// Lock order: ACCOUNT_AUTHORITY_TRANSITION comes first, before the memory
// session lock and before any lock of the operation run under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::account_authority {

// The signed-in account as account-bound operations capture it.
struct ActiveAccountAuthority {
    std::string owner_account_ref;  // "account." followed by the decimal account id
    std::int64_t account_id = 0;
    std::int64_t authority_revision = 0;

    friend bool operator==(const ActiveAccountAuthority&, const ActiveAccountAuthority&) = default;
};

inline constexpr std::string_view TRANSITION_POISONED = "account authority transition lock is poisoned";
inline constexpr std::string_view NO_ACTIVE_ACCOUNT =
    "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";

// The process-wide transition lock itself, for callers (such as the memory
// state) that are handed the lock rather than taking it here.
PoisonableMutex& transition_lock();

// Takes the transition lock; fails with TRANSITION_POISONED when an earlier
// holder failed.
[[nodiscard]] Result<PoisonableMutex::Guard> transition();

// The signed-in account, or none when no account is signed in. No account
// can be signed in until sign-in exists, so this gives none. `database` is the
// workspace database (null while that database is not built).
[[nodiscard]] Result<std::optional<ActiveAccountAuthority>> current(storage::Connection* database);

// The signed-in account, or NO_ACTIVE_ACCOUNT when there is none.
[[nodiscard]] Result<ActiveAccountAuthority> active(storage::Connection* database);

}  // namespace talix::account_authority
