// The interface's request to sign one continuity event of the signed-in
// account for the phone link, bound to this installation: the installation
// identity (created when missing), the caller's runtime checked against it,
// and the installation's signing key from the OS keyring, which is dropped
// when the command ends. Runs in its own lane (keyring and database work;
// the identity is created at most once).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "memory/commands/state.h"

namespace talix::memory::vault {

inline constexpr std::string_view CONTINUITY_RUNTIME_MISMATCH =
    "memory continuity runtimeId does not match the active desktop identity";

// The signed envelope as JSON (fourteen members in envelope order).
[[nodiscard]] Result<json::Value> sign_memory_continuity_event(commands::MemoryCommandState& memory,
                                                               const std::string& event_id,
                                                               const json::Value& context);

dispatcher::CommandTable continuity_signing_command_table();

}  // namespace talix::memory::vault
