// The two back-ends a provider client hands its requests to instead of an
// HTTP route: the built-in local model, and a coding-agent command-line
// runtime (Codex, Claude Code). Both plug in here when their modules land;
// until then the openers below refuse with the sentences callers expect.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/provider/stream_parsers.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::provider {

struct ProviderChatStreamResult {
    types::ProviderChatResponse response;
    // Text went to the delta callback.
    bool streamed = false;
    // The streamed call was answered by a plain completion instead.
    bool fell_back = false;
};

// Returns nothing while the caller's work may go on, else its sentence.
using ExecutionCheck = std::function<Result<void>()>;

class LocalProviderBackend {
public:
    virtual ~LocalProviderBackend() = default;
    [[nodiscard]] virtual Result<types::ProviderChatResponse> complete(const types::ProviderChatRequest& request) = 0;
    [[nodiscard]] virtual Result<ProviderChatStreamResult> complete_stream(const types::ProviderChatRequest& request,
                                                                           const TextDelta& on_delta) = 0;
};

class RuntimeProviderBackend {
public:
    virtual ~RuntimeProviderBackend() = default;
    // Whether the runtime the client was built for is still the one in force.
    [[nodiscard]] virtual Result<void> check() = 0;
    [[nodiscard]] virtual Result<types::ProviderChatResponse> complete(const types::ProviderChatRequest& request,
                                                                       std::chrono::milliseconds time_limit,
                                                                       const ExecutionCheck& caller_check) = 0;
};

// The local model's client for the workspace; to be served by the local
// provider module. Until then: "The built-in local model is not available
// in this build."
[[nodiscard]] Result<std::shared_ptr<LocalProviderBackend>> open_local_provider_backend();

// The runtime client from a stored binding (a runtime snapshot as JSON); to
// be served by the runtime provider module. Until then it checks what it
// can and refuses: "Runtime account binding is missing", "Runtime account
// binding is malformed", "Runtime provider binding does not match", else
// "Coding-agent runtime providers are not available in this build."
[[nodiscard]] Result<std::shared_ptr<RuntimeProviderBackend>> open_runtime_provider_backend(
    std::string_view provider_id, const std::optional<std::string>& binding);

}  // namespace talix::ruvek::provider
