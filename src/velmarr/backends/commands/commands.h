// Velmarr's back-end commands that need no running Velmarr runtime: the
// account's execution policy, a coding-agent tool's own sign-in, the
// runtime-hosts survey, the model list, the native runtime picker and usage.
// Each runs on the blocking pool: they read the workspace database under the
// account authority, start short-lived probe children or reach other
// computers over ssh. The command functions are plain functions; the Velmarr
// command table (velmarr/commands) registers them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/completion.h"
#include "velmarr/backends/execution_policy.h"
#include "velmarr/backends/native_messages.h"
#include "velmarr/backends/vision.h"
#include "velmarr/backends/runtime_hosts.h"
#include "velmarr/state/store.h"

namespace talix::dispatcher {
class AppHandle;
}
namespace talix::ruvek::integration {
class RuvekCommandState;
}
namespace talix::velmarr::commands {
class VelmarrStateAccess;
}
namespace talix::velmarr {
class VelmarrRuntime;
}

namespace talix::velmarr::backends {

// The interface event that asks the Velmarr page to read runtime
// availability again; its payload is {"at": milliseconds since the epoch}.
inline constexpr std::string_view EXECUTION_AVAILABILITY_EVENT = "velmarr://execution-availability";

// What the provider call of a phone message answers when the persona's
// execution selection is no longer the one the dispatch was claimed with.
inline constexpr std::string_view PROVIDER_SELECTION_CHANGED =
    "The Velmarr execution selection changed before the provider was called. Retry the request.";

// The signed-in account's policy (the defaults until its first save).
[[nodiscard]] Result<json::Ordered> read_velmarr_execution_policy();

// Validates, then stores the policy for the signed-in account under the
// account-authority transition lock; answers the policy as given.
[[nodiscard]] Result<json::Ordered> save_velmarr_execution_policy(
    const execution_policy::VelmarrExecutionPolicy& policy);

// Starts the tool's own sign-in ("claude-code", "codex" or "grok-cli") with
// the application's standard streams and lets it run on, then emits
// EXECUTION_AVAILABILITY_EVENT.
[[nodiscard]] Result<void> velmarr_connect_runtime(const std::string& runtime_id, dispatcher::AppHandle& app,
                                                   VelmarrRuntime& runtime);

// This computer first, then each machine, surveyed side by side.
[[nodiscard]] Result<json::Ordered> velmarr_runtime_hosts(const std::optional<std::vector<RuntimeHostRequest>>& machines,
                                                          std::optional<bool> force);

// The picker's models: the nine built-in ones, Claude Code's own labels
// where its discovery names them, then recently discovered Codex models.
[[nodiscard]] json::Ordered velmarr_models();

// The five picker entries: the account's provider, Claude Code, Codex, Grok
// CLI and Dizido.
[[nodiscard]] Result<json::Ordered> velmarr_native_runtime_options(ruvek::integration::RuvekCommandState& ruvek);

// Quota rows from the usage poller's report and the three tool probes, run
// side by side; never an error.
[[nodiscard]] json::Ordered velmarr_usage(VelmarrRuntime& runtime);

// A resting session's model routing ("fixed" or "adaptive"); answers the
// session's view.
[[nodiscard]] Result<json::Ordered> velmarr_set_model_policy(const std::string& session_id, const std::string& policy,
                                                             commands::VelmarrStateAccess& access);

// The signed-in account's native execution selection, null when none.
[[nodiscard]] Result<json::Ordered> velmarr_execution_selection(commands::VelmarrStateAccess& access);

// Checks and stores the selection for the account the page names.
[[nodiscard]] Result<json::Ordered> set_velmarr_execution_selection(const VelmarrExecutionSelection& selection,
                                                                    const std::string& account_binding,
                                                                    ruvek::integration::RuvekCommandState& ruvek,
                                                                    commands::VelmarrStateAccess& access);

// The model of a session (through a switch) or, without one, the signed-in
// account's active model.
[[nodiscard]] Result<void> velmarr_set_model(const std::optional<std::string>& session_id, const std::string& model_id,
                                             commands::VelmarrStateAccess& access, VelmarrRuntime& runtime);

// The nine native skills of the signed-in account with their doctrines.
[[nodiscard]] Result<json::Ordered> velmarr_native_skills(commands::VelmarrStateAccess& access,
                                                          VelmarrRuntime& runtime);
// A doctrine replaced when `base_hash` is still its hash; answers the skill.
[[nodiscard]] Result<json::Ordered> velmarr_update_native_skill(const std::string& skill_id, const std::string& markdown,
                                                                const std::string& base_hash,
                                                                commands::VelmarrStateAccess& access,
                                                                VelmarrRuntime& runtime);
// A skill switched on or off for the account; answers the skill.
[[nodiscard]] Result<json::Ordered> velmarr_set_native_skill_enabled(const std::string& skill_id, bool enabled,
                                                                     commands::VelmarrStateAccess& access,
                                                                     VelmarrRuntime& runtime);

// Answers a native conversation through the account's provider or one run
// of a coding-agent tool; the answer arrives as "velmarr://conversation"
// events. The checks and the authority capture run on the caller's thread;
// the turn runs on a thread of its own, which answers `done` with null once
// the turn has ended.
void velmarr_native_turn(std::string conversation_id, std::vector<VelmarrNativeMessage> messages,
                         std::optional<std::string> runtime_id, std::optional<std::string> model_id,
                         std::optional<vision::VisionInput> image,
                         std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek,
                         std::shared_ptr<commands::VelmarrStateAccess> access,
                         std::shared_ptr<VelmarrRuntime> runtime, std::shared_ptr<dispatcher::AppHandle> app,
                         dispatcher::Completion done);

}  // namespace talix::velmarr::backends

namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::velmarr {

// One phone message answered by the persona's native provider route, not
// streamed: checks that `selection` is still the account's selection and the
// captured authority still the signed-in one, sends the messages through the
// provider client's completion and returns the reply text, or the route's
// worded failure. Blocking: the caller's thread, holding no lock.
[[nodiscard]] Result<std::string> execute_selected_provider_message(
    VelmarrRuntime& runtime, ruvek::integration::RuvekCommandState& ruvek,
    const accounts::authority::ActiveAccountAuthority& captured, std::string_view conversation_id,
    const VelmarrExecutionSelection& selection, const std::vector<VelmarrNativeMessage>& messages);

}  // namespace talix::velmarr
