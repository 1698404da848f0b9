// The stream result of the provider contract, and the back-end a provider
// client hands its requests to for the built-in local model (the runtime
// back-end is ruvek::runtime_provider's). The local model's client plugs in
// here through an opener installed at start-up, so this module does not link
// the llama.cpp engine.
#pragma once

#include <functional>
#include <memory>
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
    // The server refused the request's tools, so it answered without them.
    bool answered_without_tools = false;
};

// Returns nothing while the caller's work may go on, else its sentence.
using ExecutionCheck = std::function<Result<void>()>;

class LocalProviderBackend {
public:
    virtual ~LocalProviderBackend() = default;
    [[nodiscard]] virtual Result<types::ProviderChatResponse> complete(const types::ProviderChatRequest& request) = 0;
    // `stop`, when given, is asked while the answer is generated: its failure
    // ends the generation at once and the call with its sentence (the text
    // already passed to `on_delta` stays with the caller).
    [[nodiscard]] virtual Result<ProviderChatStreamResult> complete_stream(const types::ProviderChatRequest& request,
                                                                           const TextDelta& on_delta,
                                                                           const ExecutionCheck& stop = {}) = 0;
};

// Opens the client for the run's frozen `model`.
using LocalProviderOpener = std::function<Result<std::shared_ptr<LocalProviderBackend>>(std::string_view model)>;

// The local model's client for the workspace and the run's `model`, from the opener the local
// provider module installed at start-up. None installed (a build or a test
// without the local engine): "The built-in local model is not available in
// this build."
[[nodiscard]] Result<std::shared_ptr<LocalProviderBackend>> open_local_provider_backend(std::string_view model);

// Installs the opener; the last one installed wins. Called once at start-up.
void set_local_provider_opener(LocalProviderOpener opener);

// What a back-end's call is doing before its answer begins, told on the
// calling thread: the built-in model's "loading_model" while it loads the
// run's model, then "provider" once that model is resident.
using CallPhase = std::function<void(std::string_view phase)>;

// Hears the calling thread's call phases while it lives (the one installed
// before comes back after it).
class ScopedCallPhase {
public:
    explicit ScopedCallPhase(CallPhase phase);
    ~ScopedCallPhase();
    ScopedCallPhase(const ScopedCallPhase&) = delete;
    ScopedCallPhase& operator=(const ScopedCallPhase&) = delete;

private:
    CallPhase m_previous;
};

// Tells the calling thread's listener, if any, the phase.
void report_call_phase(std::string_view phase);

using LocalModelCheck = std::function<bool()>;

// Whether the opener would find a model to answer with: the workspace's
// active built-in model file is in place. Asked by the provider resolution
// before a Ruvek turn goes to the built-in model. False while no check is
// installed (a build or a test without the local engine).
[[nodiscard]] bool local_model_in_place();

// Installs that check beside the opener; the last one installed wins.
void set_local_model_check(LocalModelCheck check);

}  // namespace talix::ruvek::provider
