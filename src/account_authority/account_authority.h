// The active-account authority: which signed-in account every account-bound
// operation runs for, the process-wide lock that serialises the changes of
// account (sign-in, sign-out, reconnect), and the check of the owner account
// reference that account-bound rows and requests carry. Sign-in is not built
// yet, so no account is ever active; the transition lock is real. Any thread.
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

namespace talix::storage {
class Connection;
}

namespace talix::account_ref {

inline constexpr std::string_view ACCOUNT_REF_NOT_CANONICAL = "account authority reference is not canonical";
inline constexpr std::string_view ACCOUNT_REF_OUT_OF_RANGE =
    "account authority reference is outside the supported range";

// The account id of a canonical owner account reference: "account." followed
// by 1 to 19 ASCII digits, the first one 1 to 9, at most 9223372036854775807.
// Anything else fails with ACCOUNT_REF_NOT_CANONICAL, or with
// ACCOUNT_REF_OUT_OF_RANGE for a well-formed number above that value.
[[nodiscard]] Result<std::int64_t> validate_account_ref(std::string_view reference);

}  // namespace talix::account_ref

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
