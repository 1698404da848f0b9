// The start-up repair of phone turns the previous process left running:
// stale provenance ends them, a result the runtime still has is exported,
// the rest end 'interrupted_by_restart'; then the device's stored Velmarr
// events are projected again for every live trusted session. Each step is
// committed on its own; the first error stops the repair. The caller's
// thread and connection.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/result.h"
#include "ondova/velmarr_bridge/signed_events.h"

namespace talix::velmarr {
struct VelmarrTerminalResult;
}

namespace talix::ondova::velmarr_bridge {

inline constexpr std::string_view RESTART_SUMMARY = "Interrupted when TALIX OS restarted";
inline constexpr std::string_view RESTART_STATUS_MESSAGE =
    "Interrupted when TALIX OS restarted; the provider outcome is unknown";

// (owner account ref, session id, request id, runtime id, model id) to the
// runtime's recorded end of that request, if it has one.
using VelmarrTerminalLookup = std::function<Result<std::optional<velmarr::VelmarrTerminalResult>>(
    std::string_view, std::string_view, std::string_view, std::string_view, std::string_view)>;

// `signer` is none without an installation identity: nothing signed is
// written, and only the projection repair runs.
[[nodiscard]] Result<void> repair_velmarr_remote_turns_on_startup_with_lookup(storage::Connection& db,
                                                                              const VelmarrSigner* signer,
                                                                              const VelmarrTerminalLookup& lookup);

}  // namespace talix::ondova::velmarr_bridge
