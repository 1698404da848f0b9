#include "ruvek/provider/wire_requests.h"

#include "ruvek/provider/generation_fields.h"

namespace talix::ruvek::provider {

using types::ProviderChatRequest;
using types::ProviderMessage;

namespace {

json::Ordered ordered(const json::Value& value) { return json::Ordered(value); }

json::Ordered schema_or_empty(const json::Value& parameters) {
    if (parameters.is_object()) return ordered(parameters);
    return json::Ordered{{"type", "object"}, {"properties", json::Ordered::object()}};
}

std::string joined_system(const ProviderChatRequest& request) {
    std::string system;
    for (const auto& message : request.messages) {
        if (message.role != "system" || !message.content) continue;
        if (!system.empty()) system += "\n\n";
        system += *message.content;
    }
    return system;
}

// The tool that a tool message answers, from the assistant calls before it.
std::string tool_name_for(const ProviderChatRequest& request, const std::string& call_id) {
    for (const auto& message : request.messages)
        for (const auto& call : message.tool_calls)
            if (call.id == call_id) return call.name;
    return {};
}

std::string data_url(const types::ProviderImage& image) {
    return "data:" + image.media_type + ";base64," + image.data_base64;
}

}  // namespace

std::string arguments_text(const json::Value& arguments) {
    auto text = json::write_compact(arguments);
    return text ? *text : std::string("{}");
}

json::Ordered openai_chat_body(const ProviderChatRequest& request, const ToolNameMap& names, bool stream,
                               OpenAiDialect dialect) {
    json::Ordered body = json::Ordered::object();
    body["model"] = request.model;
    json::Ordered messages = json::Ordered::array();
    for (const auto& message : request.messages) {
        json::Ordered m = json::Ordered::object();
        m["role"] = message.role;
        m["content"] = json::or_null(message.content);
        if (!message.images.empty()) {
            // Text and pictures as parts of one content array.
            json::Ordered parts = json::Ordered::array();
            if (message.content && !message.content->empty())
                parts.push_back({{"type", "text"}, {"text", *message.content}});
            for (const auto& image : message.images)
                parts.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(image)}}}});
            m["content"] = std::move(parts);
        }
        if (!message.tool_calls.empty()) {
            json::Ordered calls = json::Ordered::array();
            for (const auto& call : message.tool_calls) {
                calls.push_back({{"id", call.id},
                                 {"type", "function"},
                                 {"function", {{"name", names.to_api(call.name)}, {"arguments", arguments_text(call.arguments)}}}});
            }
            m["tool_calls"] = std::move(calls);
        }
        if (message.tool_call_id) m["tool_call_id"] = *message.tool_call_id;
        messages.push_back(std::move(m));
    }
    body["messages"] = std::move(messages);
    if (!request.tools.empty()) {
        json::Ordered tools = json::Ordered::array();
        for (const auto& tool : request.tools) {
            tools.push_back({{"type", "function"},
                             {"function",
                              {{"name", names.to_api(tool.name)},
                               {"description", tool.description},
                               {"parameters", schema_or_empty(tool.parameters)}}}});
        }
        body["tools"] = std::move(tools);
    }
    add_openai_generation(body, request.generation, request.model, dialect == OpenAiDialect::openai);
    body["stream"] = stream;
    if (stream) body["stream_options"] = {{"include_usage", true}};
    return body;
}

json::Ordered anthropic_messages_body(const ProviderChatRequest& request, const ToolNameMap& names, bool stream) {
    json::Ordered body = json::Ordered::object();
    body["model"] = request.model;
    body["max_tokens"] = request.generation.max_output_tokens.value_or(ANTHROPIC_MAX_TOKENS);
    add_anthropic_generation(body, request.generation);
    const std::string system = joined_system(request);
    if (!system.empty()) body["system"] = system;
    json::Ordered messages = json::Ordered::array();
    // Anthropic wants user and assistant turns to alternate: tool results
    // and user text that follow one another share one user turn.
    auto append = [&](const std::string& role, json::Ordered block) {
        if (!messages.empty() && messages.back()["role"] == role) {
            messages.back()["content"].push_back(std::move(block));
        } else {
            messages.push_back({{"role", role}, {"content", json::Ordered::array({std::move(block)})}});
        }
    };
    for (const auto& message : request.messages) {
        if (message.role == "system") continue;
        if (message.role == "tool") {
            append("user", {{"type", "tool_result"},
                            {"tool_use_id", message.tool_call_id.value_or("")},
                            {"content", message.content.value_or("")}});
            continue;
        }
        const std::string role = message.role == "assistant" ? "assistant" : "user";
        // Pictures before the text that speaks of them, as Anthropic advises.
        for (const auto& image : message.images) {
            append(role, {{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data_base64}}}});
        }
        if (message.content && !message.content->empty()) append(role, {{"type", "text"}, {"text", *message.content}});
        for (const auto& call : message.tool_calls) {
            append("assistant", {{"type", "tool_use"},
                                 {"id", call.id},
                                 {"name", names.to_api(call.name)},
                                 {"input", call.arguments.is_object() ? ordered(call.arguments) : json::Ordered::object()}});
        }
    }
    body["messages"] = std::move(messages);
    if (!request.tools.empty()) {
        json::Ordered tools = json::Ordered::array();
        for (const auto& tool : request.tools) {
            tools.push_back({{"name", names.to_api(tool.name)},
                             {"description", tool.description},
                             {"input_schema", schema_or_empty(tool.parameters)}});
        }
        body["tools"] = std::move(tools);
    }
    body["stream"] = stream;
    return body;
}

json::Ordered gemini_body(const ProviderChatRequest& request, const ToolNameMap& names) {
    json::Ordered body = json::Ordered::object();
    json::Ordered contents = json::Ordered::array();
    auto append = [&](const std::string& role, json::Ordered part) {
        if (!contents.empty() && contents.back()["role"] == role) {
            contents.back()["parts"].push_back(std::move(part));
        } else {
            contents.push_back({{"role", role}, {"parts", json::Ordered::array({std::move(part)})}});
        }
    };
    for (const auto& message : request.messages) {
        if (message.role == "system") continue;
        if (message.role == "tool") {
            const std::string name = tool_name_for(request, message.tool_call_id.value_or(""));
            append("user", {{"functionResponse",
                             {{"name", names.to_api(name)}, {"response", {{"content", message.content.value_or("")}}}}}});
            continue;
        }
        const std::string role = message.role == "assistant" ? "model" : "user";
        if (message.content && !message.content->empty()) append(role, {{"text", *message.content}});
        for (const auto& image : message.images)
            append(role, {{"inlineData", {{"mimeType", image.media_type}, {"data", image.data_base64}}}});
        for (const auto& call : message.tool_calls) {
            append("model", {{"functionCall",
                              {{"name", names.to_api(call.name)},
                               {"args", call.arguments.is_object() ? ordered(call.arguments) : json::Ordered::object()}}}});
        }
    }
    body["contents"] = std::move(contents);
    const std::string system = joined_system(request);
    if (!system.empty()) body["systemInstruction"] = {{"parts", json::Ordered::array({{{"text", system}}})}};
    if (!request.tools.empty()) {
        json::Ordered declarations = json::Ordered::array();
        for (const auto& tool : request.tools) {
            declarations.push_back({{"name", names.to_api(tool.name)},
                                    {"description", tool.description},
                                    {"parameters", schema_or_empty(tool.parameters)}});
        }
        body["tools"] = json::Ordered::array({{{"functionDeclarations", std::move(declarations)}}});
    }
    add_gemini_generation(body, request.generation);
    return body;
}

json::Ordered codex_responses_body(const ProviderChatRequest& request, const ToolNameMap& names) {
    json::Ordered body = json::Ordered::object();
    body["model"] = request.model;
    body["instructions"] = joined_system(request);
    json::Ordered input = json::Ordered::array();
    for (const auto& message : request.messages) {
        if (message.role == "system") continue;
        if (message.role == "tool") {
            input.push_back({{"type", "function_call_output"},
                             {"call_id", message.tool_call_id.value_or("")},
                             {"output", message.content.value_or("")}});
            continue;
        }
        const bool assistant = message.role == "assistant";
        if (message.content && (!message.content->empty() || message.tool_calls.empty())) {
            json::Ordered parts = json::Ordered::array(
                {{{"type", assistant ? "output_text" : "input_text"}, {"text", *message.content}}});
            for (const auto& image : message.images)
                parts.push_back({{"type", "input_image"}, {"image_url", data_url(image)}});
            input.push_back(
                {{"type", "message"}, {"role", assistant ? "assistant" : "user"}, {"content", std::move(parts)}});
        }
        for (const auto& call : message.tool_calls) {
            input.push_back({{"type", "function_call"},
                             {"call_id", call.id},
                             {"name", names.to_api(call.name)},
                             {"arguments", arguments_text(call.arguments)}});
        }
    }
    body["input"] = std::move(input);
    if (!request.tools.empty()) {
        json::Ordered tools = json::Ordered::array();
        for (const auto& tool : request.tools) {
            tools.push_back({{"type", "function"},
                             {"name", names.to_api(tool.name)},
                             {"description", tool.description},
                             {"parameters", schema_or_empty(tool.parameters)}});
        }
        body["tools"] = std::move(tools);
        body["tool_choice"] = "auto";
        body["parallel_tool_calls"] = false;
    }
    body["stream"] = true;
    body["store"] = false;
    return body;
}

}  // namespace talix::ruvek::provider
