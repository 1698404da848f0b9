// Loopback stand-ins of the two model services the pinned coding-agent
// tools talk to, in their real streamed wire formats: the Messages API
// (Claude Code, through ANTHROPIC_BASE_URL) and the Responses API (Codex,
// through a model provider in its configuration). A script shared with the
// test says what they answer: a streamed reply by default; the service's
// "overloaded" error; a Bash tool call for a request that asks for it; and a
// held reply for a request that carries the hold marker, which waits until
// the test lets it go. Handlers run on the server's connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace talix::velmarr::test {

inline constexpr const char* REPLY_HEAD = "Hello from ";
inline constexpr const char* REPLY_TAIL = "the loopback model";
// A request whose body holds this waits while the script holds replies.
inline constexpr const char* HOLD_MARKER = "[hold this reply]";
// A request whose body holds this (and no tool result yet) is answered
// with a call of the Bash tool running the script's command.
inline constexpr const char* BASH_MARKER = "[run the bash command]";

struct ModelApiScript {
    std::atomic<bool> overloaded{false};
    std::atomic<bool> holding{true};
    std::atomic<int> held_requests{0};
    std::atomic<int> tool_calls{0};
    std::string bash_command = "sleep 600";
};

namespace standins {

inline std::string sse(std::string_view event, const json::Value& data) {
    return "event: " + std::string(event) + "\ndata: " + data.dump() + "\n\n";
}

// Waits, bounded, while the script holds replies; false when the server
// stops meanwhile.
inline bool wait_while_held(talix::test::HttpExchange& exchange, ModelApiScript& script) {
    ++script.held_requests;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (script.holding.load() && std::chrono::steady_clock::now() < deadline) {
        if (!exchange.pause(std::chrono::milliseconds(20))) return false;
    }
    return true;
}

// The event that opens a streamed answer of `model`.
inline json::Value message_start(const std::string& model) {
    return {{"type", "message_start"},
            {"message",
             {{"id", "msg_loopback"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", json::Value::array()},
              {"stop_reason", nullptr},
              {"stop_sequence", nullptr},
              {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}};
}

inline bool send_all(talix::test::HttpExchange& exchange, std::initializer_list<std::string> events) {
    if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return false;
    for (const auto& event : events)
        if (!exchange.send_chunk(event)) return false;
    return exchange.end_chunked();
}

}  // namespace standins

inline talix::test::HttpHandler messages_api(std::shared_ptr<ModelApiScript> script) {
    using standins::sse;
    return [script](talix::test::HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (request.method != "POST" || request.path != "/v1/messages") {
            (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
            return;
        }
        if (script->overloaded.load()) {
            (void)exchange.respond({529,
                                    {{"Content-Type", "application/json"}},
                                    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"});
            return;
        }
        const json::Value body = json::Value::parse(request.body, nullptr, false);
        const std::string model = body.is_object() ? body.value("model", std::string("model")) : "model";
        if (!body.is_object() || !body.value("stream", false)) {
            json::Value reply = json::Value::parse(
                R"({"id":"msg_plain","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],)"
                R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})");
            reply["model"] = model;
            (void)exchange.respond({200, {{"Content-Type", "application/json"}}, reply.dump()});
            return;
        }
        if (request.body.find(HOLD_MARKER) != std::string::npos && !standins::wait_while_held(exchange, *script))
            return;
        const json::Value start = standins::message_start(model);
        if (request.body.find(BASH_MARKER) != std::string::npos &&
            request.body.find("tool_result") == std::string::npos) {
            ++script->tool_calls;
            const json::Value input = {{"command", script->bash_command}, {"description", "wait"}};
            (void)standins::send_all(
                exchange,
                {sse("message_start", start),
                 sse("content_block_start", {{"type", "content_block_start"},
                                             {"index", 0},
                                             {"content_block",
                                              {{"type", "tool_use"},
                                               {"id", "toolu_loopback" + std::to_string(script->tool_calls.load())},
                                               {"name", "Bash"},
                                               {"input", json::Value::object()}}}}),
                 sse("content_block_delta", {{"type", "content_block_delta"},
                                             {"index", 0},
                                             {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}),
                 sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
                 sse("message_delta", {{"type", "message_delta"},
                                       {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                                       {"usage", {{"output_tokens", 5}}}}),
                 sse("message_stop", {{"type", "message_stop"}})});
            return;
        }
        (void)standins::send_all(
            exchange,
            {sse("message_start", start),
             sse("content_block_start",
                 {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
             sse("content_block_delta", {{"type", "content_block_delta"},
                                         {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", REPLY_HEAD}}}}),
             sse("content_block_delta", {{"type", "content_block_delta"},
                                         {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", REPLY_TAIL}}}}),
             sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
             sse("message_delta", {{"type", "message_delta"},
                                   {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                   {"usage", {{"output_tokens", 5}}}}),
             sse("message_stop", {{"type", "message_stop"}})});
    };
}

// Sends every proxied request to a dead port, so nothing a tool asks for
// leaves this machine but what goes to the loopback stand-ins.
inline void dead_proxies(talix::test::ScopedEnv& env) {
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
        env.set(name, "http://127.0.0.1:9");
    env.set("NO_PROXY", "127.0.0.1,localhost");
    env.set("no_proxy", "127.0.0.1,localhost");
}

// Claude Code started as `tool`, its model service the Messages API
// stand-in at `base_url`, running as root in its sandbox mode (the only
// mode in which it allows root) with the stand-in's key.
inline void offline_claude(talix::test::ScopedEnv& env, const std::filesystem::path& tool, const std::string& base_url) {
    env.set("TALIX_VELMARR_CLAUDE_BIN", tool.string());
    env.set("IS_SANDBOX", "1");
    env.set("ANTHROPIC_BASE_URL", base_url);
    env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
    env.unset("CLAUDE_CONFIG_DIR");
}

// The Responses API: one assistant message streamed in two text deltas.
inline talix::test::HttpHandler responses_api(std::shared_ptr<ModelApiScript> script) {
    using standins::sse;
    return [script](talix::test::HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (request.method != "POST" || request.path != "/v1/responses") {
            (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
            return;
        }
        if (request.body.find(HOLD_MARKER) != std::string::npos && !standins::wait_while_held(exchange, *script))
            return;
        auto event = [](const char* type, json::Value data) {
            data["type"] = type;
            return sse(type, data);
        };
        const std::string text = std::string(REPLY_HEAD) + REPLY_TAIL;
        const json::Value message = {{"id", "msg_loopback"}, {"type", "message"}, {"role", "assistant"},
                                     {"content", json::Value::array()}};
        json::Value done_message = message;
        done_message["content"] = json::Value::array(
            {json::Value{{"type", "output_text"}, {"text", text}, {"annotations", json::Value::array()}}});
        (void)standins::send_all(
            exchange,
            {event("response.created", {{"response", {{"id", "resp_loopback"}}}}),
             event("response.output_item.added", {{"output_index", 0}, {"item", message}}),
             event("response.output_text.delta",
                   {{"item_id", "msg_loopback"}, {"output_index", 0}, {"content_index", 0}, {"delta", REPLY_HEAD}}),
             event("response.output_text.delta",
                   {{"item_id", "msg_loopback"}, {"output_index", 0}, {"content_index", 0}, {"delta", REPLY_TAIL}}),
             event("response.output_item.done", {{"output_index", 0}, {"item", done_message}}),
             event("response.completed",
                   {{"response",
                     {{"id", "resp_loopback"},
                      {"usage",
                       {{"input_tokens", 1}, {"input_tokens_details", nullptr}, {"output_tokens", 1},
                        {"output_tokens_details", nullptr}, {"total_tokens", 2}}}}}})});
    };
}

}  // namespace talix::velmarr::test
