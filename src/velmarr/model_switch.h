// Seating a session on another model: the session turns "switching", a
// silent activation run of the new model's tool answers the switch
// instruction with the session's canonical prompt (memory capture off), and
// the session takes the new model with the reply only when that run
// succeeds; otherwise it keeps the previous model and says why. The start
// runs on the caller's thread (memory account lease, then the state lock,
// then the process lock); the activation run has a worker thread of its own
// holding no lock while the tool runs. Every outcome is written only while
// the owner's generation is current.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmarr/backends/models.h"
#include "velmarr/runtime.h"

namespace talix::velmarr {

inline constexpr std::string_view SWITCHING_MODELS = "Switching models";
inline constexpr std::string_view SWITCH_REASON = "Velmarr re-seated";
inline constexpr std::string_view NOT_ACKNOWLEDGED = "The target runtime did not acknowledge the handoff.";

// What the command checked: the owner, the session, the model it found
// seated and the model it moves to, and the switch instruction.
struct ModelSwitchStart {
    std::string owner_account_ref;
    std::string session_id;
    std::string previous_model_id;
    std::string model_id;
    std::string instruction;
};

// Checks the session once more (owner, seated model, no switch in flight,
// idle or resting), builds the activation prompt, marks the session
// switching, registers the switch's run and starts its worker. A failure
// after the session was marked puts the store back and persists it again.
[[nodiscard]] Result<void> start_model_switch(VelmarrRuntime& runtime, const ModelSwitchStart& start);

// The closing writes of an activation run: the new model seated with the
// reply, or the previous model kept with the rollback line. Nothing is
// written unless the generation is current and the session still waits for
// `model_id`.
void finish_model_switch_ok(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::uint64_t generation,
                            std::string_view session_id, std::string_view previous_model_id,
                            std::string_view model_id, RuntimeKind kind, std::string_view reply);
void finish_model_switch_error(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::uint64_t generation,
                               std::string_view session_id, std::string_view previous_model_id,
                               std::string_view model_id, std::string_view failure);

// "The switch did not take. I remain on <previous label>." followed by the
// failure (its "resource_pressure:" prefix dropped) when there is one.
[[nodiscard]] std::string model_switch_rollback_line(std::string_view previous_model_id, std::string_view failure);

// For tests: makes the next worker start fail as a thread that cannot be
// created would.
void fail_next_switch_worker_start_for_test();

}  // namespace talix::velmarr
