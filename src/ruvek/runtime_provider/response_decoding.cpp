#include "ruvek/runtime_provider/response_decoding.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "base/unicode.h"
#include "ruvek/runtime_provider/agent_args.h"
#include "ruvek/runtime_provider/refusals.h"

namespace talix::ruvek::runtime_provider {

namespace {

constexpr std::string_view IGNORED_SETTING = "Codex ignored one of TALIX's isolation settings; update TALIX OS";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string> string_member(const json::Value& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

struct DecoderState {
    bool completed = false;
    std::optional<std::string> answer;
    json::Value usage;  // null
    std::optional<std::string> reported_model;
};

json::Value member_or_null(const json::Value& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json::Value(nullptr) : *it;
}

Result<void> codex_event(const json::Value& event, DecoderState& state) {
    const auto kind = string_member(event, "type");
    std::optional<std::string> item_kind;
    const json::Value* item = nullptr;
    if (event.is_object()) {
        if (auto it = event.find("item"); it != event.end() && it->is_object()) {
            item = &*it;
            item_kind = string_member(*it, "type");
        }
    }
    const bool quiet_item = item_kind == "reasoning" || item_kind == "agent_message";
    if (kind == "thread.started" || kind == "turn.started") return {};
    if (kind == "item.started" || kind == "item.updated") {
        if (quiet_item) return {};
        return fail("Runtime attempted an executable tool");
    }
    if (kind == "item.completed") {
        if (item_kind == "reasoning") return {};
        if (item_kind == "agent_message") {
            if (state.answer) return fail("Runtime returned multiple response messages");
            if (auto text = string_member(*item, "text")) state.answer = std::move(*text);
            return {};
        }
        if (item_kind == "error") {
            const std::string message = string_member(*item, "message").value_or("");
            const auto sentence = classify_codex_error(message);
            if (sentence == IGNORED_SETTING)
                print_refusal("TALIX isolation probe refused codex: runtime ignored isolation setting " +
                              ignored_setting_name(message) + "\n");
            return fail(std::string(sentence));
        }
        return fail("Runtime attempted an executable tool or unsupported event");
    }
    if (kind == "turn.completed") {
        if (state.completed) return fail("Runtime returned duplicate completion");
        state.usage = member_or_null(event, "usage");
        state.completed = true;
        return {};
    }
    return fail("Runtime returned an error or unsupported event");
}

Result<void> claude_result(const json::Value& line, DecoderState& state) {
    constexpr std::string_view NOT_ONE = "Runtime did not return one successful result";
    if (!line.is_object() || string_member(line, "type") != "result" || state.completed) return fail(std::string(NOT_ONE));
    if (auto it = line.find("is_error"); it != line.end() && it->is_boolean() && it->get<bool>())
        return fail(std::string(NOT_ONE));
    if (string_member(line, "subtype") != "success") return fail(std::string(NOT_ONE));
    if (auto it = line.find("structured_output"); it != line.end()) {
        auto text = json::write_compact(*it);
        if (!text) return fail(std::string(NOT_ONE));
        state.answer = std::move(*text);
    } else if (auto text = string_member(line, "result")) {
        state.answer = std::move(*text);
    }
    state.usage = member_or_null(line, "usage");
    if (auto it = line.find("modelUsage"); it != line.end() && it->is_object() && it->size() == 1)
        state.reported_model = it->begin().key();
    state.completed = true;
    return {};
}

bool blank(std::string_view text) {
    // White space as the JSON grammar and the common trimmers see it.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

Result<types::ProviderChatResponse> read_envelope(std::string_view requested_model, DecoderState state) {
    if (!state.completed) return fail("Runtime response was incomplete");
    if (!state.answer) return fail("Runtime returned no answer");
    auto parsed = json::parse_strict(*state.answer);
    if (!parsed) return fail("Runtime response did not match the TALIX response contract");
    const json::Value& envelope = *parsed;
    if (!envelope.is_object() || !envelope.contains("content")) return fail("Runtime response is missing content");
    const json::Value& content = envelope.at("content");
    if (!content.is_string() && !content.is_null()) return fail("Runtime content must be text");
    auto calls = envelope.find("toolCalls");
    if (calls == envelope.end() || !calls->is_array()) return fail("Runtime response is missing tool calls");

    types::ProviderChatResponse reply;
    for (const json::Value& call : *calls) {
        auto id = string_member(call, "id");
        if (!id || id->empty()) return fail("Runtime tool call has no ID");
        auto name = string_member(call, "name");
        if (!name || name->empty()) return fail("Runtime tool call has no name");
        auto arguments = string_member(call, "argumentsJson");
        if (!arguments) return fail("Runtime tool arguments are missing");
        auto value = json::parse_strict(*arguments);
        if (!value) return fail("Runtime tool arguments are malformed");
        reply.tool_calls.push_back(types::ProviderToolCall{std::move(*id), std::move(*name), std::move(*value)});
    }
    if ((content.is_null() || blank(content.get_ref<const std::string&>())) && reply.tool_calls.empty())
        return fail("Runtime returned an empty answer");
    reply.model = std::string(requested_model);
    if (content.is_string()) reply.content = content.get<std::string>();
    reply.usage = std::move(state.usage);
    reply.reported_model = std::move(state.reported_model);
    return reply;
}

}  // namespace

std::string_view classify_codex_error(std::string_view message) {
    const std::string lower = unicode::ascii_lower(message);
    if (contains(lower, "unrecognized configuration setting") || contains(lower, "is ignored")) return IGNORED_SETTING;
    if (contains(lower, "code mode"))
        return "Runtime inference isolation could not initialize; this runtime adapter needs attention";
    if (contains(lower, "schema")) return "Runtime rejected the structured response schema";
    if (contains(lower, "quota") || contains(lower, "rate limit"))
        return "Runtime quota or rate limit prevented this request";
    if (contains(lower, "not supported") || contains(lower, "unsupported"))
        return "The runtime does not support this model or request configuration";
    return "The runtime reported an inference error; verify its account and selected model";
}

std::string ignored_setting_name(std::string_view message) {
    static const std::set<std::string, std::less<>> known = [] {
        std::set<std::string, std::less<>> names;
        for (const std::string& argument : codex_args("model", "/schema.json"))
            names.insert(argument.substr(0, argument.find('=')));
        return names;
    }();
    const auto first = message.find('`');
    if (first == std::string_view::npos) return "unknown";
    std::string_view rest = message.substr(first + 1);
    const std::string_view name = rest.substr(0, rest.find('`'));
    return known.contains(name) ? std::string(name) : std::string("unknown");
}

Result<types::ProviderChatResponse> decode_response(std::string_view runtime_id, std::string_view requested_model,
                                                    std::string_view output) {
    const bool codex = runtime_id == "codex";
    DecoderState state;
    std::size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const std::string_view piece = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? output.size() + 1 : end + 1;
        if (piece.empty()) continue;
        // The strict reader accepts white space (a carriage return too) around
        // the value.
        auto line = json::parse_strict(piece);
        if (!line) return fail("Runtime returned malformed protocol output");
        if (codex)
            TRY(codex_event(*line, state));
        else
            TRY(claude_result(*line, state));
    }
    return read_envelope(requested_model, std::move(state));
}

bool requests_tool_outside(const types::ProviderChatRequest& request, const types::ProviderChatResponse& response) {
    return std::any_of(response.tool_calls.begin(), response.tool_calls.end(), [&](const types::ProviderToolCall& call) {
        return std::none_of(request.tools.begin(), request.tools.end(),
                            [&](const types::ProviderToolDefinition& tool) { return tool.name == call.name; });
    });
}

}  // namespace talix::ruvek::runtime_provider
