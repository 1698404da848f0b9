// The signed-in account's session checks and knowledge at start-up. Sign-in
// is not built yet, so there is no stored session to check. Called on the
// main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::velmarr {
class VelmarrRuntime;
}

namespace talix {

inline constexpr std::string_view FRONT_DOOR_LINE_PREFIX =
    "Project and Feature Front Door could not be initialized for the active account: ";

// Checks that the account's stored session exists and has not expired; fails
// with a sentence beginning "memory authorization denied: ". Reads only.
[[nodiscard]] Result<void> validate_memory_account_session_during_transition(std::string_view owner_account_ref);

// When `authenticated`, makes sure the account's project and feature front
// door exists and, when that fails, appends a start-up line with the cause.
// Does nothing without a runtime. Never fails.
void initialize_authenticated_account_knowledge(bool authenticated,
                                                const std::shared_ptr<velmarr::VelmarrRuntime>& runtime,
                                                std::vector<std::string>& lines);

}  // namespace talix
