// One local profile per account: finding the profile that already holds an
// account, and binding the active profile to the account that signed in.
// Both work on the profile registry under the install root; any thread,
// blocking on the registry file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "user_profiles/registry.h"

namespace talix::user_profiles {

inline constexpr std::string_view CLAIM_NEEDS_ACCOUNT_ID = "user profile claim requires a positive account id";
inline constexpr std::string_view ACCOUNT_HAS_OTHER_PROFILE =
    "This Corvantis account already has a workspace on this PC. Open it from Users.";

// The first profile in registry order bound to `account_id`; none without a
// registry. A registry read error is returned as is.
[[nodiscard]] Result<std::optional<UserProfile>> profile_for_account(const std::filesystem::path& install_root,
                                                                     std::int64_t account_id);

// Binds the profile `active_profile_id` to "account.<account_id>", replacing
// an earlier binding; a label with a non-blank character replaces the old
// label unchanged, else the old one stays; "lastActiveAt" becomes now. Fails
// with CLAIM_NEEDS_ACCOUNT_ID below 1 and ACCOUNT_HAS_OTHER_PROFILE when
// another profile holds the account; changes nothing without a registry or
// when no profile has that id.
[[nodiscard]] Result<void> claim_active_profile_at(const std::filesystem::path& install_root,
                                                   std::string_view active_profile_id, std::int64_t account_id,
                                                   const std::optional<std::string>& label);

}  // namespace talix::user_profiles
