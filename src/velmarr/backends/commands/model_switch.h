// A change of model: the account's active model at once, or a resting
// session's model through a switch whose activation run belongs to the
// runtime. The checks run in the store-step frame (the memory account lease,
// then Velmarr's state lock) at most three times; no lock is held while the
// runtime is probed. Any thread that holds none of those locks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmarr/backends/discovery.h"
#include "velmarr/backends/models.h"
#include "velmarr/governor.h"
#include "velmarr/state/state_store.h"
#include "velmarr/target.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::velmarr {

inline constexpr std::string_view MODEL_NOT_SUPPORTED = "Velmarr model is not supported.";
inline constexpr std::string_view ALREADY_SWITCHING = "Velmarr is already switching models in this thread.";
inline constexpr std::string_view SWITCH_AFTER_TURN = "Velmarr will switch models after the current turn is complete.";
inline constexpr std::string_view SESSION_NO_LONGER_IDLE = "Velmarr session is no longer idle.";

// What a session's switch hands to the runtime once every check passed.
struct ModelSwitchRequest {
    std::string owner_account_ref;
    std::string session_id;
    SessionTarget target;
    std::string previous_model_id;
    std::string model_id;
    RuntimeKind kind = RuntimeKind::ClaudeCode;
    std::string notice;
};

struct ModelChangeServices {
    // The governor's verdict for a run now.
    std::function<ResourceAdmission()> admission;
    // The runtime's (cached) probe.
    std::function<RuntimeProbe(RuntimeKind)> probe;
    // Marks the session switching, registers the switch and starts its
    // activation run; the session's state is the runtime's from then on.
    std::function<Result<void>(const ModelSwitchRequest&)> start_model_switch;
};

// The command's body. Errors: "resource_pressure:<reason>",
// MODEL_NOT_SUPPORTED, the session lookup's, ALREADY_SWITCHING,
// SWITCH_AFTER_TURN, the target check's, "<runtime> is offline or not ready
// on this computer.", the authority sentence, SESSION_NO_LONGER_IDLE, the
// write's and the switch start's.
[[nodiscard]] Result<void> set_velmarr_model(memory::commands::MemoryCommandState& memory, StateStore& state,
                                             const ModelChangeServices& services,
                                             const std::optional<std::string>& session_id,
                                             std::string_view model_id);

}  // namespace talix::velmarr
