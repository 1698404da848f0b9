// The phone-run turns as stored. Not built yet: no phone-run turn is ever
// stored, so a phone has no active turn to cancel. Callers run it inside
// their own transaction, on that transaction's connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::runtime_agents::store {

inline constexpr std::string_view DEVICE_REMOVED_TURN_MESSAGE =
    "The phone that asked for this turn was removed from TALIX OS, so the turn was stopped.";

// Cancels every active turn the phone `device_id` asked for on behalf of
// `owner_account_ref`, recording DEVICE_REMOVED_TURN_MESSAGE; the ids of the
// cancelled turns.
[[nodiscard]] Result<std::vector<std::string>> cancel_turns_for_device(storage::Connection& database,
                                                                       std::string_view owner_account_ref,
                                                                       std::string_view device_id);

}  // namespace talix::runtime_agents::store
