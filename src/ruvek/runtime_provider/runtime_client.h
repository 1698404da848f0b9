// The client through which a provider request is answered by a coding-agent
// command-line runtime (Codex, Claude Code) instead of an HTTP provider. The
// runtime bindings are not part of this build yet: from_snapshot checks what
// it can of the stored binding and refuses. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::runtime_provider {

// Returns nothing while the caller's work may go on, else its sentence.
using CallerCheck = std::function<Result<void>()>;

class RuntimeProviderClient {
public:
    virtual ~RuntimeProviderClient() = default;

    // The client for `provider_id` ("codex-runtime", "claude-code-runtime")
    // from its stored binding (a runtime snapshot as JSON): "Runtime account
    // binding is missing", "Runtime account binding is malformed", "Runtime
    // provider binding does not match"; until the runtimes land, a binding
    // that passes those is refused with "Coding-agent runtime providers are
    // not available in this build."
    [[nodiscard]] static Result<std::shared_ptr<RuntimeProviderClient>> from_snapshot(
        std::string_view provider_id, const std::optional<std::string>& binding);

    // Whether the runtime the client was built for is still the one in force.
    [[nodiscard]] virtual Result<void> check() = 0;
    // One answer within `time_limit`, the caller's check repeated meanwhile.
    [[nodiscard]] virtual Result<types::ProviderChatResponse> complete(const types::ProviderChatRequest& request,
                                                                       std::chrono::milliseconds time_limit,
                                                                       const CallerCheck& caller_check) = 0;
};

}  // namespace talix::ruvek::runtime_provider
