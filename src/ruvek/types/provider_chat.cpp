#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::types {

namespace {

constexpr const char* TOOL_CALL_KEYS[3] = {"id", "name", "arguments"};

Result<std::string> text_field(const json::Value& value, const char* key) {
    if (!value.is_string()) return fail(std::string("Invalid provider tool call: `") + key + "` must be a string");
    return value.get<std::string>();
}

json::Ordered ordered(const json::Value& value) { return json::Ordered(value); }

}  // namespace

void to_json(json::Ordered& out, const ProviderToolCall& call) {
    out = json::Ordered::object();
    out["id"] = call.id;
    out["name"] = call.name;
    out["arguments"] = ordered(call.arguments);
}

json::Value to_value(const ProviderToolCall& call) {
    return json::Value{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

Result<ProviderToolCall> provider_tool_call_from_json(const json::Value& value) {
    ProviderToolCall call;
    if (value.is_array()) {
        if (value.size() != 3)
            return fail("Invalid provider tool call: expected an array of 3 elements, found " +
                        std::to_string(value.size()));
        call.id = TRY(text_field(value[0], "id"));
        call.name = TRY(text_field(value[1], "name"));
        call.arguments = value[2];
        return call;
    }
    if (!value.is_object()) return fail("Invalid provider tool call: expected an object or an array");
    for (const char* key : TOOL_CALL_KEYS)
        if (!value.contains(key)) return fail(std::string("Invalid provider tool call: missing field `") + key + "`");
    call.id = TRY(text_field(value.at("id"), "id"));
    call.name = TRY(text_field(value.at("name"), "name"));
    call.arguments = value.at("arguments");
    return call;
}

Result<ProviderToolCall> parse_provider_tool_call(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return fail("Invalid provider tool call: " + value.error());
    return provider_tool_call_from_json(*value);
}

Result<std::vector<ProviderToolCall>> parse_provider_tool_calls(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return fail("Invalid provider tool call: " + value.error());
    if (!value->is_array()) return fail("Invalid provider tool calls: expected an array");
    std::vector<ProviderToolCall> calls;
    calls.reserve(value->size());
    for (const auto& element : *value) {
        auto call = TRY(provider_tool_call_from_json(element));
        calls.push_back(std::move(call));
    }
    return calls;
}

void to_json(json::Ordered& out, const ProviderMessage& message) {
    out = json::Ordered::object();
    out["role"] = message.role;
    out["content"] = json::or_null(message.content);
    out["toolCalls"] = message.tool_calls;
    out["toolCallId"] = json::or_null(message.tool_call_id);
}

void to_json(json::Ordered& out, const ProviderToolDefinition& tool) {
    out = json::Ordered::object();
    out["name"] = tool.name;
    out["description"] = tool.description;
    out["parameters"] = ordered(tool.parameters);
}

void to_json(json::Ordered& out, const ProviderChatRequest& request) {
    out = json::Ordered::object();
    out["model"] = request.model;
    out["messages"] = request.messages;
    out["tools"] = request.tools;
}

}  // namespace talix::ruvek::types
