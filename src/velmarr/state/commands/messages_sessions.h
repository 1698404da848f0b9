// The session that carries the paired phone's messages to Velmarr, and the
// routing of such a session onto the account's chosen coding-agent tool and
// model before a phone message runs in it. A selection of the native
// provider route is refused by both; the message dispatch handles those
// messages itself. Each store step holds the memory account lease and then
// the state lock for its own length only. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "velmarr/state/commands/access.h"

namespace talix::velmarr::commands {

inline constexpr std::string_view MESSAGES_SESSION_TITLE = "Messages";
inline constexpr std::string_view MESSAGES_SESSION_BUSY = "Wait for the current Velmarr turn before changing its route.";

// A new local session titled "Messages" in the workspace folder; gives its
// id.
[[nodiscard]] Result<std::string> create_messages_session_for_active_account(VelmarrStateAccess& access);

// Puts an idle session on the account's execution selection (model, runtime,
// policy "fixed"); without a selection nothing changes.
[[nodiscard]] Result<void> apply_messages_selection_for_active_account(VelmarrStateAccess& access,
                                                                        std::string_view session_id);

}  // namespace talix::velmarr::commands
