// The records one provider exchange is made of: the request the assistant
// sends (messages and the tools it offers), the tool calls a provider asks
// for, and its reply. Plain values shared by the store, the run engine and
// the provider clients; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/types/generation_settings.h"

namespace talix::ruvek::types {

// One tool call a provider asked for: the provider's call id, the registry
// tool id, and the arguments as any JSON value.
struct ProviderToolCall {
    std::string id;
    std::string name;
    json::Value arguments;

    // Equal when id, name and arguments are equal as JSON values (1 and 1.0
    // are one number; member order never matters).
    friend bool operator==(const ProviderToolCall& a, const ProviderToolCall& b) {
        return a.id == b.id && a.name == b.name && a.arguments == b.arguments;
    }
};

// {"id": ..., "name": ..., "arguments": ...}
void to_json(json::Ordered& out, const ProviderToolCall& call);
json::Value to_value(const ProviderToolCall& call);

// Reads an object with "id", "name" (texts) and "arguments" (any value), all
// three required, other members ignored; or an array of the three values in
// that order. A repeated member name anywhere is refused (the reader is
// strict), as is text that is no JSON.
[[nodiscard]] Result<ProviderToolCall> parse_provider_tool_call(std::string_view text);
// The same over a value already read (repeats cannot be seen there any more).
[[nodiscard]] Result<ProviderToolCall> provider_tool_call_from_json(const json::Value& value);
// A JSON array of tool calls, as stored under an assistant message's
// "providerToolCalls".
[[nodiscard]] Result<std::vector<ProviderToolCall>> parse_provider_tool_calls(std::string_view text);

// A picture a user message carries: its media type and its bytes in
// base64, as every provider's image part takes them.
struct ProviderImage {
    std::string media_type;
    std::string data_base64;

    friend bool operator==(const ProviderImage&, const ProviderImage&) = default;
};

struct ProviderMessage {
    std::string role;  // "system", "user", "assistant" or "tool"
    std::optional<std::string> content;
    std::vector<ProviderToolCall> tool_calls;
    // For role "tool": the call this message answers.
    std::optional<std::string> tool_call_id;
    // For role "user": the pictures attached to it, after its text.
    std::vector<ProviderImage> images;
    // For role "user", while a request is assembled: the stored attachments
    // still to be read into content and images.
    std::vector<std::string> attachment_ids;

    friend bool operator==(const ProviderMessage&, const ProviderMessage&) = default;
};

// "role", "content" (null when absent), "toolCalls", "toolCallId" (null).
void to_json(json::Ordered& out, const ProviderMessage& message);

struct ProviderToolDefinition {
    std::string name;  // the registry tool id
    std::string description;
    json::Value parameters;  // JSON schema

    friend bool operator==(const ProviderToolDefinition& a, const ProviderToolDefinition& b) {
        return a.name == b.name && a.description == b.description && a.parameters == b.parameters;
    }
};

// "name", "description", "parameters".
void to_json(json::Ordered& out, const ProviderToolDefinition& tool);

struct ProviderChatRequest {
    std::string model;
    std::vector<ProviderMessage> messages;
    std::vector<ProviderToolDefinition> tools;
    // The run's sampling values; each client sends the ones its API takes.
    GenerationSettings generation;

    friend bool operator==(const ProviderChatRequest&, const ProviderChatRequest&) = default;
};

// "model", "messages", "tools".
void to_json(json::Ordered& out, const ProviderChatRequest& request);

struct ProviderChatResponse {
    // Route label ("openai", "anthropic", ...) or the back-end's own word.
    std::string provider;
    // The model the request asked for.
    std::string model;
    // Absent when the provider returned no text at all; an empty text is a
    // reply that was empty.
    std::optional<std::string> content;
    std::vector<ProviderToolCall> tool_calls;
    std::optional<std::string> response_id;
    // The model the provider says served the request.
    std::optional<std::string> reported_model;
    // The provider's own usage object as it came (prompt_tokens/
    // completion_tokens/total_tokens, input_tokens/output_tokens, or
    // promptTokenCount/candidatesTokenCount/totalTokenCount); null when the
    // provider reported none.
    json::Value usage;

    friend bool operator==(const ProviderChatResponse& a, const ProviderChatResponse& b) {
        return a.provider == b.provider && a.model == b.model && a.content == b.content &&
               a.tool_calls == b.tool_calls && a.response_id == b.response_id &&
               a.reported_model == b.reported_model && a.usage == b.usage;
    }
};

}  // namespace talix::ruvek::types
