// The permission requests of this run, as the Agents area shows them: one
// card per request an agent made, newest first, with the answer it got and,
// for a widening change held for the user, where its confirmation stands.
// The log lives as long as the process; the audit folder keeps the lasting
// record. Any thread; its mutex is a leaf.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::runtime_permissions::commands {

// The most cards kept; the oldest goes first.
inline constexpr std::size_t REQUEST_LOG_LIMIT = 50;

enum class ConfirmationState { none, pending, confirmed, declined };

// Logs the answer `result` (response_json) to a request of `who_asked`;
// `confirmation_id` when the change waits for the user. Returns the card's id.
std::string log_permission_request(std::string_view who_asked, json::Ordered result,
                                   std::optional<std::string> confirmation_id);

// Settles the card waiting on `confirmation_id`: confirmed with the answer of
// the confirmed write, or declined (no answer). False when no card waits on it.
bool settle_permission_confirmation(std::string_view confirmation_id, ConfirmationState state,
                                    std::optional<json::Ordered> result);

// {"requests": [card...]}, newest first. A card: id, receivedAt, whoAsked (as
// the agent claimed it), result, confirmation (null, or {id, state,
// expiresInSeconds}); a pending confirmation past `now`'s lifetime reads
// "expired".
json::Ordered permission_requests_json(std::chrono::steady_clock::time_point now);

// Empties the log (tests).
void clear_permission_request_log();

}  // namespace talix::runtime_permissions::commands
