// The identifiers and names the runtime-agent store derives or checks: agent
// ids, display names and the folder name an agent's display name gives.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime_agents/api_error.h"

namespace talix::runtime_agents::store {

inline constexpr std::string_view AGENT_ID_PREFIX = "agent.talix.";
inline constexpr std::size_t AGENT_ID_HEX_DIGITS = 24;
inline constexpr std::size_t DISPLAY_NAME_MAX_CHARACTERS = 64;
inline constexpr std::size_t FOLDER_NAME_MAX_CHARACTERS = 64;
inline constexpr std::string_view DEFAULT_FOLDER_NAME = "Agent";
inline constexpr std::string_view INVALID_DISPLAY_NAME_MESSAGE =
    "Agent names are 1 to 64 characters with no control characters.";

// True for the three runtime words an agent row may hold.
[[nodiscard]] bool known_runtime_id(std::string_view runtime_id);

// "agent.talix." + runtime + "." + the first 24 lower-case hex digits of
// SHA-256(owner + "\n" + client connection id).
[[nodiscard]] std::string derive_agent_id(std::string_view owner_account_ref, std::string_view runtime_id,
                                          std::string_view client_connection_id);

// "agent.talix.", one of the three runtime words, ".", exactly 24 digits of
// 0-9a-f, nothing more.
[[nodiscard]] bool valid_agent_id(std::string_view agent_id);

// "Codex", "Claude", else "Grok".
[[nodiscard]] std::string_view default_display_name(std::string_view runtime_id);

// The trimmed name, or the runtime's default name when none or blank; at most
// 64 scalar values and no C0 or C1 control character (nor ill-formed UTF-8),
// else 400 "invalid_request".
[[nodiscard]] ApiResult<std::string> validate_display_name(const std::optional<std::string_view>& name,
                                                           std::string_view runtime_id);

// The folder an agent of that display name owns under the agents root: one
// path component of Unicode letters, digits and "()-._", other runs turned
// into one space, no leading "." or " ", at most 64 scalar values, trimmed;
// "Agent" when nothing usable remains.
[[nodiscard]] std::string folder_name(std::string_view display_name);

}  // namespace talix::runtime_agents::store
