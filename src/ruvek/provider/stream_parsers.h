// Readers of each provider's reply: one streamed event at a time into an
// answer with its text pieces handed on as they come, or one whole
// non-streamed body. A reader refuses, with one sentence, any reply that is
// not whole and well formed: an error event, data that is not JSON, tool
// arguments that never form JSON, a stream cut before its final event. It
// never gives a partial answer. One reader per reply, used by one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/provider/sse.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::provider {

using TextDelta = std::function<void(std::string_view piece)>;

enum class WireFormat {
    openai_chat,       // OpenAI, OpenRouter, xAI and llama-server chat completions
    anthropic,         // Anthropic messages
    gemini,            // Gemini generateContent / streamGenerateContent
    codex_responses,   // the ChatGPT backend's responses stream
};

class StreamReader {
public:
    virtual ~StreamReader() = default;
    // One event of the stream; text pieces go to `on_text` (may be empty).
    [[nodiscard]] virtual Result<void> event(const SseEvent& event, const TextDelta& on_text) = 0;
    // The whole answer once the stream has ended; fails when the final
    // event never came or the answer is malformed.
    [[nodiscard]] virtual Result<types::ProviderChatResponse> finish() = 0;
};

// `provider` and `model` seed the answer's labels; `who` names the peer in
// sentences ("OpenAI", "Anthropic", "ChatGPT backend").
[[nodiscard]] std::unique_ptr<StreamReader> make_stream_reader(WireFormat format, std::string provider,
                                                               std::string model, std::string who);

// A whole non-streamed reply body of the format (the codex format has none:
// its non-streamed answers are streams too).
[[nodiscard]] Result<types::ProviderChatResponse> parse_completion_body(WireFormat format, std::string_view body,
                                                                         std::string provider, std::string model,
                                                                         std::string who);

// Frames and reads a whole recorded stream.
[[nodiscard]] Result<types::ProviderChatResponse> parse_stream_body(WireFormat format, std::string_view body,
                                                                     std::string provider, std::string model,
                                                                     std::string who, const TextDelta& on_text = {});

// The error text a provider put in an error body or event ({"error":
// {"message": ...}}, {"error": "..."}, {"message": ...}), redacted; empty
// when there is none.
[[nodiscard]] std::string provider_error_message(std::string_view body);

}  // namespace talix::ruvek::provider
