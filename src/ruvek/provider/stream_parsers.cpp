#include "ruvek/provider/stream_parsers.h"

#include <vector>

#include "ruvek/provider/redact.h"

namespace talix::ruvek::provider {

using types::ProviderChatResponse;
using types::ProviderToolCall;

namespace {

// Providers never repeat a member; when one does, the later value is the
// one its own clients would read.
const json::StrictOptions LENIENT{.max_depth = 127, .duplicate_keys = json::DuplicateKeys::last_wins};

const json::Value* member(const json::Value& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json::Value& value, const char* key) {
    const json::Value* m = member(value, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::string error_text_of(const json::Value& value) {
    if (const json::Value* error = member(value, "error")) {
        if (error->is_string()) return error->get<std::string>();
        if (auto message = text_member(*error, "message")) return *message;
        if (auto code = text_member(*error, "code")) return *code;
        if (auto type = text_member(*error, "type")) return *type;
        return "unknown error";
    }
    if (auto message = text_member(value, "message")) return *message;
    // The ChatGPT backend's own error form.
    if (auto detail = text_member(value, "detail")) return *detail;
    return {};
}

std::string reported(std::string who, std::string_view message) {
    std::string clean = redact_sensitive(message);
    if (clean.empty()) clean = "unknown error";
    return who + " stream reported an error: " + clean;
}

// A tool call being assembled from pieces.
struct PendingCall {
    std::string id;
    std::string name;
    std::string arguments_text;
    std::optional<json::Value> arguments_value;  // when the wire gave an object
};

Result<std::vector<ProviderToolCall>> finish_calls(const std::vector<PendingCall>& pending, const std::string& who) {
    std::vector<ProviderToolCall> calls;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const auto& p = pending[i];
        if (p.name.empty()) return fail(who + " returned a tool call without a name.");
        ProviderToolCall call;
        call.id = p.id.empty() ? "call_" + std::to_string(i) : p.id;
        call.name = p.name;
        std::string_view text = p.arguments_text;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
            text.remove_prefix(1);
        if (!text.empty()) {
            auto parsed = json::parse_strict(p.arguments_text, LENIENT);
            if (!parsed) return fail(who + " returned tool arguments that are not valid JSON.");
            call.arguments = std::move(*parsed);
        } else if (p.arguments_value) {
            call.arguments = *p.arguments_value;
        } else {
            call.arguments = json::Value::object();
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

Result<json::Value> event_json(const SseEvent& event, const std::string& who) {
    auto value = json::parse_strict(event.data, LENIENT);
    if (!value || !value->is_object()) return fail(who + " stream sent data that is not JSON.");
    return std::move(*value);
}

ProviderChatResponse seed(const std::string& provider, const std::string& model) {
    ProviderChatResponse response;
    response.provider = provider;
    response.model = model;
    return response;
}

// What every reader keeps: the answer being built, the peer's name for
// sentences, the tool calls being assembled.
class ReaderBase : public StreamReader {
protected:
    ReaderBase(const std::string& provider, const std::string& model, std::string who)
        : m_response(seed(provider, model)), m_who(std::move(who)) {}

    // The answer once the final event has come (`complete`).
    Result<ProviderChatResponse> finish_when(bool complete) {
        if (!complete) return fail(m_who + " stream ended before its final event.");
        m_response.tool_calls = TRY(finish_calls(m_calls, m_who));
        return std::move(m_response);
    }

    ProviderChatResponse m_response;
    std::string m_who;
    std::vector<PendingCall> m_calls;
};

// ------------------------------------------------------------ OpenAI chat

class OpenAiChatReader final : public ReaderBase {
public:
    OpenAiChatReader(const std::string& provider, const std::string& model, std::string who)
        : ReaderBase(provider, model, std::move(who)) {}

    Result<void> event(const SseEvent& event, const TextDelta& on_text) override {
        if (m_done) return {};
        if (event.data == "[DONE]") {
            m_done = true;
            return {};
        }
        auto value = TRY(event_json(event, m_who));
        if (member(value, "error") != nullptr || event.event == "error")
            return fail(reported(m_who, error_text_of(value)));
        if (!m_response.response_id) m_response.response_id = text_member(value, "id");
        if (auto model = text_member(value, "model"); model && !model->empty()) m_response.reported_model = model;
        if (const json::Value* usage = member(value, "usage"); usage != nullptr && usage->is_object())
            m_response.usage = *usage;
        const json::Value* choices = member(value, "choices");
        if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
        const json::Value& choice = (*choices)[0];
        if (const json::Value* delta = member(choice, "delta")) {
            if (auto content = text_member(*delta, "content")) {
                if (!m_response.content) m_response.content.emplace();
                m_response.content->append(*content);
                if (!content->empty() && on_text) on_text(*content);
            }
            if (const json::Value* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
                for (const auto& call : *calls) TRY(tool_delta(call));
            }
        }
        // The finishing chunk is not the end: usage follows it, then [DONE].
        return {};
    }

    Result<ProviderChatResponse> finish() override { return finish_when(m_done); }

private:
    Result<void> tool_delta(const json::Value& call) {
        std::size_t index = m_calls.size();
        if (const json::Value* i = member(call, "index"); i != nullptr && i->is_number_unsigned()) {
            index = i->get<std::size_t>();
        } else if (!m_calls.empty() && !member(call, "id")) {
            index = m_calls.size() - 1;
        }
        // An index far past the calls seen so far is not a stream we follow.
        if (index > m_calls.size() || index > 1024) return fail(m_who + " stream sent a tool call out of order.");
        if (index == m_calls.size()) m_calls.emplace_back();
        PendingCall& pending = m_calls[index];
        if (auto id = text_member(call, "id"); id && !id->empty()) pending.id = *id;
        if (const json::Value* function = member(call, "function")) {
            if (auto name = text_member(*function, "name"); name && !name->empty()) pending.name = *name;
            if (auto args = text_member(*function, "arguments")) pending.arguments_text.append(*args);
            else if (const json::Value* a = member(*function, "arguments"); a != nullptr && a->is_object())
                pending.arguments_value = *a;
        }
        return {};
    }

    bool m_done = false;
};

// ------------------------------------------------------------ Anthropic

class AnthropicReader final : public ReaderBase {
public:
    AnthropicReader(const std::string& provider, const std::string& model, std::string who)
        : ReaderBase(provider, model, std::move(who)) {}

    Result<void> event(const SseEvent& event, const TextDelta& on_text) override {
        if (m_done) return {};
        auto value = TRY(event_json(event, m_who));
        std::string type = text_member(value, "type").value_or(event.event);
        if (type == "error" || member(value, "error") != nullptr) return fail(reported(m_who, error_text_of(value)));
        if (type == "message_start") {
            const json::Value* message = member(value, "message");
            if (message == nullptr) return {};
            m_response.response_id = text_member(*message, "id");
            if (auto model = text_member(*message, "model"); model && !model->empty()) m_response.reported_model = model;
            if (const json::Value* usage = member(*message, "usage"); usage != nullptr && usage->is_object())
                m_response.usage = *usage;
        } else if (type == "content_block_start") {
            const json::Value* block = member(value, "content_block");
            if (block == nullptr) return {};
            const std::string block_type = text_member(*block, "type").value_or("");
            Block b;
            if (block_type == "text") {
                b.is_tool = false;
                if (!m_response.content) m_response.content.emplace();
                if (auto text = text_member(*block, "text"); text && !text->empty()) {
                    m_response.content->append(*text);
                    if (on_text) on_text(*text);
                }
            } else if (block_type == "tool_use") {
                b.is_tool = true;
                b.call = m_calls.size();
                PendingCall pending;
                pending.id = text_member(*block, "id").value_or("");
                pending.name = text_member(*block, "name").value_or("");
                if (const json::Value* input = member(*block, "input"); input != nullptr && input->is_object())
                    pending.arguments_value = *input;
                m_calls.push_back(std::move(pending));
            } else {
                b.ignored = true;  // thinking and other blocks carry no answer text
            }
            m_blocks[index_of(value)] = b;
        } else if (type == "content_block_delta") {
            const json::Value* delta = member(value, "delta");
            auto it = m_blocks.find(index_of(value));
            if (delta == nullptr || it == m_blocks.end() || it->second.ignored) return {};
            const std::string delta_type = text_member(*delta, "type").value_or("");
            if (delta_type == "text_delta" && !it->second.is_tool) {
                if (auto text = text_member(*delta, "text")) {
                    m_response.content->append(*text);
                    if (!text->empty() && on_text) on_text(*text);
                }
            } else if (delta_type == "input_json_delta" && it->second.is_tool) {
                if (auto part = text_member(*delta, "partial_json")) m_calls[it->second.call].arguments_text.append(*part);
            }
        } else if (type == "message_delta") {
            if (const json::Value* usage = member(value, "usage"); usage != nullptr && usage->is_object()) {
                if (!m_response.usage.is_object()) m_response.usage = json::Value::object();
                for (auto it = usage->begin(); it != usage->end(); ++it) m_response.usage[it.key()] = it.value();
            }
        } else if (type == "message_stop") {
            m_done = true;
        }
        // "ping" and "content_block_stop" change nothing.
        return {};
    }

    Result<ProviderChatResponse> finish() override { return finish_when(m_done); }

private:
    struct Block {
        bool is_tool = false;
        bool ignored = false;
        std::size_t call = 0;
    };
    static std::int64_t index_of(const json::Value& value) {
        const json::Value* index = member(value, "index");
        return index != nullptr && index->is_number_integer() ? index->get<std::int64_t>() : -1;
    }

    std::map<std::int64_t, Block> m_blocks;
    bool m_done = false;
};

// ------------------------------------------------------------ Gemini

// One generateContent answer, streamed or whole, folded into `response`.
Result<void> gemini_chunk(const json::Value& value, ProviderChatResponse& response, std::vector<PendingCall>& calls,
                          bool& finished, const std::string& who, const TextDelta& on_text) {
    if (member(value, "error") != nullptr) return fail(reported(who, error_text_of(value)));
    if (auto id = text_member(value, "responseId")) response.response_id = id;
    if (auto model = text_member(value, "modelVersion"); model && !model->empty()) response.reported_model = model;
    if (const json::Value* usage = member(value, "usageMetadata"); usage != nullptr && usage->is_object())
        response.usage = *usage;
    if (const json::Value* feedback = member(value, "promptFeedback")) {
        if (auto blocked = text_member(*feedback, "blockReason"))
            return fail(who + " refused the prompt: " + redact_sensitive(*blocked));
    }
    const json::Value* candidates = member(value, "candidates");
    if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return {};
    const json::Value& candidate = (*candidates)[0];
    if (const json::Value* content = member(candidate, "content")) {
        if (const json::Value* parts = member(*content, "parts"); parts != nullptr && parts->is_array()) {
            for (const auto& part : *parts) {
                if (const json::Value* thought = member(part, "thought"); thought != nullptr && thought->is_boolean() &&
                                                                        thought->get<bool>())
                    continue;
                if (auto text = text_member(part, "text")) {
                    if (!response.content) response.content.emplace();
                    response.content->append(*text);
                    if (!text->empty() && on_text) on_text(*text);
                } else if (const json::Value* call = member(part, "functionCall")) {
                    PendingCall pending;
                    pending.id = text_member(*call, "id").value_or("");
                    if (pending.id.empty()) pending.id = "call_" + std::to_string(calls.size());
                    pending.name = text_member(*call, "name").value_or("");
                    const json::Value* args = member(*call, "args");
                    pending.arguments_value = args != nullptr ? *args : json::Value::object();
                    calls.push_back(std::move(pending));
                }
            }
        }
    }
    if (auto reason = text_member(candidate, "finishReason"); reason && !reason->empty()) {
        finished = true;
        if (*reason == "MALFORMED_FUNCTION_CALL") return fail(who + " returned tool arguments that are not valid JSON.");
    }
    return {};
}

class GeminiReader final : public ReaderBase {
public:
    GeminiReader(const std::string& provider, const std::string& model, std::string who)
        : ReaderBase(provider, model, std::move(who)) {}

    Result<void> event(const SseEvent& event, const TextDelta& on_text) override {
        auto value = TRY(event_json(event, m_who));
        return gemini_chunk(value, m_response, m_calls, m_finished, m_who, on_text);
    }

    Result<ProviderChatResponse> finish() override { return finish_when(m_finished); }

private:
    bool m_finished = false;
};

// ------------------------------------------------------------ ChatGPT backend responses

class CodexReader final : public ReaderBase {
public:
    CodexReader(const std::string& provider, const std::string& model, std::string who)
        : ReaderBase(provider, model, std::move(who)) {}

    Result<void> event(const SseEvent& event, const TextDelta& on_text) override {
        if (m_done) return {};
        auto value = TRY(event_json(event, m_who));
        const std::string type = text_member(value, "type").value_or(event.event);
        if (type == "error") return fail(reported(m_who, error_text_of(value)));
        if (type == "response.failed" || type == "response.incomplete") {
            std::string message;
            if (const json::Value* response = member(value, "response")) {
                message = error_text_of(*response);
                if (message.empty()) {
                    if (const json::Value* details = member(*response, "incomplete_details"))
                        message = text_member(*details, "reason").value_or("");
                }
            }
            return fail(reported(m_who, message.empty() ? type : message));
        }
        if (type == "response.created" || type == "response.in_progress" || type == "response.completed") {
            if (const json::Value* response = member(value, "response")) {
                if (auto id = text_member(*response, "id")) m_response.response_id = id;
                if (auto model = text_member(*response, "model"); model && !model->empty())
                    m_response.reported_model = model;
                if (const json::Value* usage = member(*response, "usage"); usage != nullptr && usage->is_object())
                    m_response.usage = *usage;
            }
            if (type == "response.completed") m_done = true;
        } else if (type == "response.output_text.delta") {
            if (auto delta = text_member(value, "delta")) {
                if (!m_response.content) m_response.content.emplace();
                m_response.content->append(*delta);
                m_saw_delta = true;
                if (!delta->empty() && on_text) on_text(*delta);
            }
        } else if (type == "response.output_item.done") {
            const json::Value* item = member(value, "item");
            if (item == nullptr) return {};
            const std::string item_type = text_member(*item, "type").value_or("");
            if (item_type == "function_call") {
                PendingCall pending;
                pending.id = text_member(*item, "call_id").value_or(text_member(*item, "id").value_or(""));
                pending.name = text_member(*item, "name").value_or("");
                pending.arguments_text = text_member(*item, "arguments").value_or("");
                m_calls.push_back(std::move(pending));
            } else if (item_type == "message" && !m_saw_delta) {
                // A message that came whole, without deltas.
                if (const json::Value* content = member(*item, "content"); content != nullptr && content->is_array()) {
                    for (const auto& part : *content) {
                        if (text_member(part, "type").value_or("") != "output_text") continue;
                        if (auto text = text_member(part, "text")) {
                            if (!m_response.content) m_response.content.emplace();
                            m_response.content->append(*text);
                            if (!text->empty() && on_text) on_text(*text);
                        }
                    }
                }
            }
        }
        return {};
    }

    Result<ProviderChatResponse> finish() override { return finish_when(m_done); }

private:
    bool m_done = false;
    bool m_saw_delta = false;
};

Result<json::Value> body_json(std::string_view body, const std::string& who) {
    auto value = json::parse_strict(body, LENIENT);
    if (!value || !value->is_object()) return fail(who + " reply is not JSON.");
    return std::move(*value);
}

Result<ProviderChatResponse> openai_body(const json::Value& value, ProviderChatResponse response, const std::string& who) {
    response.response_id = text_member(value, "id");
    if (auto model = text_member(value, "model"); model && !model->empty()) response.reported_model = model;
    if (const json::Value* usage = member(value, "usage"); usage != nullptr && usage->is_object()) response.usage = *usage;
    const json::Value* choices = member(value, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return fail(who + " reply has no answer.");
    const json::Value* message = member((*choices)[0], "message");
    if (message == nullptr) return fail(who + " reply has no answer.");
    response.content = text_member(*message, "content");
    std::vector<PendingCall> pending;
    if (const json::Value* calls = member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (const auto& call : *calls) {
            PendingCall p;
            p.id = text_member(call, "id").value_or("");
            if (const json::Value* function = member(call, "function")) {
                p.name = text_member(*function, "name").value_or("");
                if (auto args = text_member(*function, "arguments")) p.arguments_text = *args;
                else if (const json::Value* a = member(*function, "arguments"); a != nullptr && a->is_object())
                    p.arguments_value = *a;
            }
            pending.push_back(std::move(p));
        }
    }
    response.tool_calls = TRY(finish_calls(pending, who));
    return response;
}

Result<ProviderChatResponse> anthropic_body(const json::Value& value, ProviderChatResponse response, const std::string& who) {
    response.response_id = text_member(value, "id");
    if (auto model = text_member(value, "model"); model && !model->empty()) response.reported_model = model;
    if (const json::Value* usage = member(value, "usage"); usage != nullptr && usage->is_object()) response.usage = *usage;
    const json::Value* content = member(value, "content");
    if (content == nullptr || !content->is_array()) return fail(who + " reply has no answer.");
    std::vector<PendingCall> pending;
    for (const auto& block : *content) {
        const std::string type = text_member(block, "type").value_or("");
        if (type == "text") {
            if (!response.content) response.content.emplace();
            response.content->append(text_member(block, "text").value_or(""));
        } else if (type == "tool_use") {
            PendingCall p;
            p.id = text_member(block, "id").value_or("");
            p.name = text_member(block, "name").value_or("");
            const json::Value* input = member(block, "input");
            p.arguments_value = input != nullptr ? *input : json::Value::object();
            pending.push_back(std::move(p));
        }
    }
    response.tool_calls = TRY(finish_calls(pending, who));
    return response;
}

}  // namespace

std::string provider_error_message(std::string_view body) {
    auto value = json::parse_strict(body, LENIENT);
    if (!value) return {};
    if (value->is_array() && !value->empty()) return redact_sensitive(error_text_of((*value)[0]));
    return redact_sensitive(error_text_of(*value));
}

std::unique_ptr<StreamReader> make_stream_reader(WireFormat format, std::string provider, std::string model,
                                                 std::string who) {
    switch (format) {
        case WireFormat::openai_chat:
            return std::make_unique<OpenAiChatReader>(std::move(provider), std::move(model), std::move(who));
        case WireFormat::anthropic:
            return std::make_unique<AnthropicReader>(std::move(provider), std::move(model), std::move(who));
        case WireFormat::gemini:
            return std::make_unique<GeminiReader>(std::move(provider), std::move(model), std::move(who));
        case WireFormat::codex_responses:
            return std::make_unique<CodexReader>(std::move(provider), std::move(model), std::move(who));
    }
    return nullptr;
}

Result<ProviderChatResponse> parse_completion_body(WireFormat format, std::string_view body, std::string provider,
                                                   std::string model, std::string who) {
    if (format == WireFormat::codex_responses)
        return parse_stream_body(format, body, std::move(provider), std::move(model), std::move(who));
    auto value = TRY(body_json(body, who));
    if (member(value, "error") != nullptr) return fail(who + " reported an error: " + redact_sensitive(error_text_of(value)));
    ProviderChatResponse response = seed(provider, model);
    switch (format) {
        case WireFormat::openai_chat: return openai_body(value, std::move(response), who);
        case WireFormat::anthropic: return anthropic_body(value, std::move(response), who);
        case WireFormat::gemini: {
            std::vector<PendingCall> calls;
            bool finished = false;
            TRY(gemini_chunk(value, response, calls, finished, who, {}));
            if (member(value, "candidates") == nullptr) return fail(who + " reply has no answer.");
            response.tool_calls = TRY(finish_calls(calls, who));
            return response;
        }
        case WireFormat::codex_responses: break;
    }
    return fail(who + " reply has no answer.");
}

Result<ProviderChatResponse> parse_stream_body(WireFormat format, std::string_view body, std::string provider,
                                               std::string model, std::string who, const TextDelta& on_text) {
    auto reader = make_stream_reader(format, std::move(provider), std::move(model), std::move(who));
    SseFramer framer;
    auto handler = [&](SseEvent&& event) { return reader->event(event, on_text); };
    TRY(framer.feed(body, handler));
    TRY(framer.finish(handler));
    return reader->finish();
}

}  // namespace talix::ruvek::provider
