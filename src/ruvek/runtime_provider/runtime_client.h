// The client through which a provider request is answered by a coding-agent
// command-line runtime (Codex, Claude Code) instead of an HTTP provider. It
// holds one runtime snapshot and never trusts it: before work, on every poll
// of the tool and before an answer is handed back it proves the signed-in
// account, the runtime choice, the lane's choice and the tool's account are
// still the snapshot's. No lock is held; every check opens its own database
// connection. check and complete run on the caller's thread and block.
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
    // provider binding does not match", or the first failing currency rule.
    [[nodiscard]] static Result<std::shared_ptr<RuntimeProviderClient>> from_snapshot(
        std::string_view provider_id, const std::optional<std::string>& binding);

    // Whether the runtime the client was built for is still the one in force:
    // the active account and its revision, the core choice (when the
    // snapshot follows it), the lane's setting, the tool's principal and
    // binding revision.
    [[nodiscard]] virtual Result<void> check() = 0;
    // One answer within `time_limit`: check, discovery, principal and model
    // tests, the inference (guarded by check and the caller's check), a
    // second discovery and the checks again; the answer is dropped if any
    // later check fails.
    [[nodiscard]] virtual Result<types::ProviderChatResponse> complete(const types::ProviderChatRequest& request,
                                                                       std::chrono::milliseconds time_limit,
                                                                       const CallerCheck& caller_check) = 0;
};

}  // namespace talix::ruvek::runtime_provider
