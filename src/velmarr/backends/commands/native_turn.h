// A native turn: one answer to a native conversation, from the account's
// provider or from one chat-mode run of a coding-agent tool, streamed to the
// page as "velmarr://conversation" events ("started", "delta"s, then one
// "finished" or one "error"). The tool's run is registered with the runtime
// like a session's run, so sign-out and exit stop it; it runs under the
// account's execution policy and sandbox. Blocking: call from a worker that
// holds no lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "velmarr/backends/native_messages.h"
#include "velmarr/backends/vision.h"

namespace talix::ruvek::integration {
class RuvekCommandState;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::velmarr {

class VelmarrRuntime;

inline constexpr std::string_view CONVERSATION_EVENT = "velmarr://conversation";

// {"conversationId","type","delta"?,"message"?}.
[[nodiscard]] json::Ordered native_conversation_event(std::string_view conversation_id, std::string_view type,
                                                      const std::optional<std::string>& delta,
                                                      const std::optional<std::string>& message);

// The canonical prompt of a native turn for the owner and route, from the
// conversation's instruction and transcript.
using NativePromptBuilder = std::function<Result<std::string>(std::string_view owner_account_ref,
                                                              std::string_view conversation_id,
                                                              std::string_view route_id,
                                                              const NativeInstruction& instruction)>;

// What one turn works with besides its arguments.
struct NativeTurnContext {
    VelmarrRuntime* runtime = nullptr;
    std::filesystem::path workspace_root;
    std::string owner_account_ref;
    NativePromptBuilder prompt;
    // Nothing while the captured account is still the signed-in one (takes
    // the account transition lock).
    std::function<Result<void>()> authority_current;
    // The same question inside a Ruvek store fence, which already holds that
    // lock: whether the fence's authority is the captured one.
    std::function<Result<void>(const accounts::authority::ActiveAccountAuthority&)> authority_is;
    // Whether the owner acknowledged runs on this computer.
    std::function<Result<void>()> consent;
    // Emits one event of the conversation.
    std::function<void(const json::Ordered&)> emit;
};

// One chat-mode run of "claude-code", "codex", "grok-cli" or "dizido";
// each new piece of answer goes to `delta`. The failure text may carry the
// user-error prefix.
[[nodiscard]] Result<void> run_native_runtime_turn(const NativeTurnContext& context, std::string_view conversation_id,
                                                   std::string_view runtime_id,
                                                   const std::optional<std::string>& model_id,
                                                   const std::vector<VelmarrNativeMessage>& messages,
                                                   const std::function<void(std::string_view)>& delta);

// The whole turn after the command accepted it: "started", the route's
// run, then "finished" or the worded "error". Fails (without an event) only
// when the captured authority is no longer current at the start.
[[nodiscard]] Result<void> run_native_turn(const NativeTurnContext& context, ruvek::integration::RuvekCommandState& ruvek,
                                           std::string_view conversation_id, std::string_view route_id,
                                           const std::optional<std::string>& model_id,
                                           std::vector<VelmarrNativeMessage> messages,
                                           const std::optional<vision::VisionInput>& image);

// One answer of the account's provider to the conversation, not streamed
// and without events: the reply text, or the route's failure as the view
// words it (native_turn_error_message), never the provider's own text.
[[nodiscard]] Result<std::string> run_provider_message(const NativeTurnContext& context,
                                                       ruvek::integration::RuvekCommandState& ruvek,
                                                       std::string_view conversation_id,
                                                       const std::optional<std::string>& model_id,
                                                       const std::vector<VelmarrNativeMessage>& messages);

}  // namespace talix::velmarr
