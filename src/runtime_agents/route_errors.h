// How the runtime-agent routes answer a failed authentication or account
// check: the code in front of the failure sentence picks a fixed status and
// phone-facing sentence; the failure text itself is never shown. Pure; any
// thread.
#pragma once

#include <string_view>

#include "runtime_agents/api_error.h"

namespace talix::runtime_agents::routes {

inline constexpr std::string_view UNAUTHORIZED_SESSION_MESSAGE =
    "TALIX OS did not recognise this phone for the signed-in account.";

// The answer for an authentication or account-authority error sentence.
[[nodiscard]] ApiError auth_error(std::string_view failure);

}  // namespace talix::runtime_agents::routes
