// Velmarr's back-end steps on the state document: a session's model routing
// and the account's native execution selection. Each runs in the store-step
// frame (the memory account lease, then Velmarr's state lock) over the
// memory command state and the state store the runtime owns; the selection
// is checked first against the catalog, Codex's discovered models or the
// account's provider. Any thread that holds none of those locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmarr/state/records.h"
#include "velmarr/state/state_store.h"
#include "velmarr/state/store.h"

namespace talix::memory::commands {
class MemoryCommandState;
}
namespace talix::ruvek::integration {
class RuvekCommandState;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::velmarr {

inline constexpr std::string_view AUTHORITY_CHANGED =
    "velmarr_authority_changed: active account no longer owns this Velmarr operation";

// The text of the silent activation turn that tells the new model it now
// holds the conversation, from the two models' labels.
[[nodiscard]] std::string model_switch_notice(std::string_view old_model_id, std::string_view new_model_id);

// Sets a resting session's routing to "fixed" or "adaptive" (trimmed) and
// answers its view. Errors: "Choose fixed or adaptive model routing.",
// "Change model routing after the current turn is complete.", the session
// lookup's and the write's.
[[nodiscard]] Result<CodingSession> set_velmarr_model_policy(memory::commands::MemoryCommandState& memory,
                                                             StateStore& state, std::string_view session_id,
                                                             std::string_view policy);

// The signed-in account's stored selection; none when it never chose one.
[[nodiscard]] Result<std::optional<VelmarrExecutionSelection>> native_execution_selection(
    memory::commands::MemoryCommandState& memory, StateStore& state);

// The route a desktop message to Velmarr runs on: the stored selection, or,
// while the account never chose one, Velmarr's default model on the coding
// runtime that lists it when that tool is found on this computer. None when
// neither names a route. Looks for the tool's program outside the store's lock.
[[nodiscard]] Result<std::optional<VelmarrExecutionSelection>> message_execution_selection(
    memory::commands::MemoryCommandState& memory, StateStore& state);

// Stores the selection for the account captured by the command (a
// coding-agent route also becomes the account's active model and drops a
// pending model change). The captured authority must still be current in
// the workspace database at `workspace_root` and be the lease's account.
[[nodiscard]] Result<void> persist_native_execution_selection(memory::commands::MemoryCommandState& memory,
                                                              StateStore& state,
                                                              const std::filesystem::path& workspace_root,
                                                              const VelmarrExecutionSelection& selection,
                                                              const accounts::authority::ActiveAccountAuthority& captured);

// Checks the selection's model for its route: a valid model text (1 to 160
// bytes, no control character), a catalog model of that runtime, or a model
// the account's provider offers. Errors: "Choose a valid model from this
// runtime's catalog.", "The selected model was not listed by this runtime.
// Refresh models and choose an available route.", "This runtime has no
// durable Velmarr execution adapter.", the provider's.
[[nodiscard]] Result<void> check_execution_selection(ruvek::integration::RuvekCommandState& ruvek,
                                                     const VelmarrExecutionSelection& selection,
                                                     const accounts::authority::ActiveAccountAuthority& captured);

// The whole command: captures the signed-in account, which must be
// `account_binding`, checks the selection and stores it; answers it as
// given.
[[nodiscard]] Result<VelmarrExecutionSelection> set_velmarr_execution_selection(
    ruvek::integration::RuvekCommandState& ruvek, memory::commands::MemoryCommandState& memory, StateStore& state,
    const VelmarrExecutionSelection& selection, std::string_view account_binding);

}  // namespace talix::velmarr
