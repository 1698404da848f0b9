// The operations behind the owner's local agent actions ("ondova.runtimes",
// "ondova.agents.list", "ondova.agents.connect", "ondova.agents.disconnect",
// "ondova.agents.enable", "ondova.agents.disable", "ondova.pair.create",
// "ondova.pair.status"): each answers a JSON object (keys sorted) or one
// line of error text. The local control socket screens the request fields
// and maps its actions to these; each runs on that socket's request thread
// with its own database connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::runtime_agents {

inline constexpr std::string_view LOCAL_SIGNED_OUT = "account_signed_out: sign in to TALIX OS on this computer first.";
inline constexpr std::string_view PHONE_AGENTS_TURNED_OFF =
    "Phone agents were turned off in TALIX OS, so this turn was stopped.";

[[nodiscard]] Result<json::Value> local_runtimes();
[[nodiscard]] Result<json::Value> local_agents();
[[nodiscard]] Result<json::Value> local_connect(std::string_view runtime_id, std::optional<std::string> name,
                                                std::optional<std::string> cwd);
[[nodiscard]] Result<json::Value> local_disconnect(std::string_view agent_id);
[[nodiscard]] Result<json::Value> local_set_enabled(bool enabled);
[[nodiscard]] Result<json::Value> local_pair_create();
[[nodiscard]] Result<json::Value> local_pair_status();

// The canonical folder (symbolic links resolved) for --cwd, or why not.
[[nodiscard]] Result<std::string> validate_local_cwd(std::string_view path);

// The error text of a failed pairing-session creation.
[[nodiscard]] std::string pairing_error_text(std::string_view error);

}  // namespace talix::runtime_agents
