// The voice account fence: the active account captured once per voice
// operation and confirmed unchanged before and after every outside call, so
// that no transcript or audio is released after a sign-out or an account
// switch. Each check takes the account transition lock only for its own
// duration (never across a request: the relay's token calls take it too)
// and opens its own connection; never call while holding that lock.
#pragma once

#include <filesystem>

#include "accounts/account_authority.h"
#include "base/result.h"

namespace talix::voice::validation {

using ActiveAccountAuthority = accounts::authority::ActiveAccountAuthority;

inline constexpr std::string_view AUTHORITY_CHANGED_SENTENCE =
    "Voice authorization changed during the request. No result was released.";

[[nodiscard]] Result<ActiveAccountAuthority> active_authority(const std::filesystem::path& root);
[[nodiscard]] Result<void> ensure_same_authority(const std::filesystem::path& root,
                                                 const ActiveAccountAuthority& captured);

}  // namespace talix::voice::validation
