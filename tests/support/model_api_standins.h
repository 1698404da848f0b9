// Loopback stand-ins of the two model services the pinned coding-agent
// tools talk to, in their real streamed wire formats: the Messages API
// (Claude Code, through ANTHROPIC_BASE_URL) and the Responses API (Codex,
// through a model provider in its configuration). A script shared with the
// test says what they answer: a streamed reply by default; the service's
// "overloaded" error (always, or for the next few requests; the Responses
// stream then breaks off); a Bash tool call
// for a request that asks for it; a held reply for a request that carries
// the hold marker, which waits until the test lets it go; and the scripted
// phone turns: an acknowledgement line with thinking and a tool call, then a
// second message; a command the tool declines; a refused request. Handlers
// run on the server's connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace talix::test {

inline constexpr const char* REPLY_HEAD = "Hello from ";
inline constexpr const char* REPLY_TAIL = "the loopback model";
// A request whose body holds this waits while the script holds replies.
inline constexpr const char* HOLD_MARKER = "[hold this reply]";
// A request whose body holds this (and no tool result yet) is answered
// with a call of the Bash tool running the script's command.
inline constexpr const char* BASH_MARKER = "[run the bash command]";

// A request whose prompt holds this is answered, in turn, with thinking, an
// acknowledgement line and a checkpoint, and a tool call listing the folder;
// once the tool's result is back, with the two-sentence PHONE_TURN_ANSWER.
inline constexpr const char* PHONE_TURN_MARKER = "[scripted phone turn]";
inline constexpr const char* PHONE_TURN_ACK = "Listing the folder.";
inline constexpr const char* PHONE_TURN_CHECKPOINT = "Looking at the folder first.";
inline constexpr const char* PHONE_TURN_THINKING = "I will list the folder first.";
inline constexpr const char* PHONE_TURN_ANSWER = "There are two files. Both are small.";
// A request whose prompt holds this asks for a command the tool declines on
// its own (Claude Code's print mode refuses a write it has no permission
// for; Codex's exec mode rejects an escalation request), then answers
// DECLINED_ANSWER.
inline constexpr const char* DECLINED_MARKER = "[scripted declined command]";
inline constexpr const char* DECLINED_ANSWER = "I could not create the file.";
// A request whose prompt holds this is refused with a 400 error.
inline constexpr const char* REFUSED_MARKER = "[scripted refused request]";
inline constexpr const char* REFUSED_MESSAGE = "the loopback model refuses this request";

struct ModelApiScript {
    std::atomic<bool> overloaded{false};
    // The next this many streamed requests get the overloaded error.
    std::atomic<int> overloaded_replies{0};
    std::atomic<bool> holding{true};
    std::atomic<int> held_requests{0};
    std::atomic<int> tool_calls{0};
    std::string bash_command = "sleep 600";
    // The request that returns a tool's result waits, like a held reply,
    // while the script holds replies: the tool's command has run and its
    // turn goes on.
    std::atomic<bool> hold_after_tool_result{false};
};

namespace standins {

inline std::string sse(std::string_view event, const json::Value& data) {
    return "event: " + std::string(event) + "\ndata: " + data.dump() + "\n\n";
}

// Waits, bounded, while the script holds replies; false when the server
// stops meanwhile.
inline bool wait_while_held(HttpExchange& exchange, ModelApiScript& script) {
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

inline bool send_all(HttpExchange& exchange, std::initializer_list<std::string> events) {
    if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return false;
    for (const auto& event : events)
        if (!exchange.send_chunk(event)) return false;
    return exchange.end_chunked();
}

inline bool send_list(HttpExchange& exchange, const std::vector<std::string>& events) {
    if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return false;
    for (const auto& event : events)
        if (!exchange.send_chunk(event)) return false;
    return exchange.end_chunked();
}

// Takes one of the script's pending overloaded replies.
inline bool take_overloaded(ModelApiScript& script) {
    int left = script.overloaded_replies.load();
    while (left > 0) {
        if (script.overloaded_replies.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

// The prompt text of a Messages request: the text of its user messages.
inline bool user_text_holds(const json::Value& body, std::string_view needle) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return false;
    for (const auto& message : body["messages"]) {
        if (!message.is_object() || message.value("role", "") != "user") continue;
        const auto& content = message["content"];
        if (content.is_string() && content.get<std::string>().find(needle) != std::string::npos) return true;
        if (!content.is_array()) continue;
        for (const auto& item : content)
            if (item.is_object() && item.value("type", "") == "text" &&
                item.value("text", "").find(needle) != std::string::npos)
                return true;
    }
    return false;
}

// Whether the last user message of a Messages request returns a tool result.
inline bool answers_tool_call(const json::Value& body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
        return false;
    const auto& content = body["messages"].back()["content"];
    if (!content.is_array()) return false;
    for (const auto& item : content)
        if (item.is_object() && item.value("type", "") == "tool_result") return true;
    return false;
}

// One Messages stream: each block is a text, a thinking or a tool_use
// object in the API's content shape; text arrives in two deltas.
inline std::vector<std::string> messages_stream(const std::string& model, const std::string& id, const json::Value& blocks,
                                                const char* stop_reason) {
    json::Value start = message_start(model);
    start["message"]["id"] = id;
    std::vector<std::string> out{sse("message_start", start)};
    int index = 0;
    for (const auto& block : blocks) {
        const std::string type = block["type"];
        json::Value opening = block;
        std::vector<json::Value> deltas;
        if (type == "text") {
            const std::string text = block["text"];
            opening["text"] = "";
            const std::size_t half = text.size() / 2;
            deltas.push_back({{"type", "text_delta"}, {"text", text.substr(0, half)}});
            deltas.push_back({{"type", "text_delta"}, {"text", text.substr(half)}});
        } else if (type == "thinking") {
            opening = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
            deltas.push_back({{"type", "thinking_delta"}, {"thinking", block["thinking"]}});
            deltas.push_back({{"type", "signature_delta"}, {"signature", "c2lnbmF0dXJl"}});
        } else {
            opening["input"] = json::Value::object();
            deltas.push_back({{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}});
        }
        out.push_back(sse("content_block_start",
                          {{"type", "content_block_start"}, {"index", index}, {"content_block", opening}}));
        for (auto& delta : deltas)
            out.push_back(sse("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}));
        out.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    }
    out.push_back(sse("message_delta", {{"type", "message_delta"},
                                        {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                        {"usage", {{"output_tokens", 5}}}}));
    out.push_back(sse("message_stop", {{"type", "message_stop"}}));
    return out;
}

// The scripted phone turns of the Messages API; false when the request
// carries no script of them.
inline bool scripted_messages_turn(HttpExchange& exchange, const json::Value& body, const std::string& model) {
    const bool answered = answers_tool_call(body);
    if (user_text_holds(body, REFUSED_MARKER)) {
        (void)exchange.respond({400,
                                {{"Content-Type", "application/json"}},
                                json::Value{{"type", "error"},
                                            {"error", {{"type", "invalid_request_error"}, {"message", REFUSED_MESSAGE}}}}
                                    .dump()});
        return true;
    }
    if (user_text_holds(body, PHONE_TURN_MARKER)) {
        if (answered) {
            (void)send_list(exchange, messages_stream(model, "msg_phone2",
                                                      json::Value::array({{{"type", "text"}, {"text", PHONE_TURN_ANSWER}}}),
                                                      "end_turn"));
        } else {
            const json::Value blocks = json::Value::array(
                {{{"type", "thinking"}, {"thinking", PHONE_TURN_THINKING}},
                 {{"type", "text"},
                  {"text", std::string("<ondova_ack>") + PHONE_TURN_ACK + "</ondova_ack>" + PHONE_TURN_CHECKPOINT}},
                 {{"type", "tool_use"}, {"id", "toolu_phone1"}, {"name", "Bash"},
                  {"input", {{"command", "ls"}, {"description", "List the folder"}}}}});
            (void)send_list(exchange, messages_stream(model, "msg_phone1", blocks, "tool_use"));
        }
        return true;
    }
    if (user_text_holds(body, DECLINED_MARKER)) {
        if (answered) {
            (void)send_list(exchange, messages_stream(model, "msg_declined2",
                                                      json::Value::array({{{"type", "text"}, {"text", DECLINED_ANSWER}}}),
                                                      "end_turn"));
        } else {
            const json::Value blocks = json::Value::array(
                {{{"type", "text"}, {"text", "<ondova_ack>Creating the file.</ondova_ack>"}},
                 {{"type", "tool_use"}, {"id", "toolu_declined1"}, {"name", "Write"},
                  {"input", {{"file_path", "/root/talix-declined-by-print-mode.txt"}, {"content", "x"}}}}});
            (void)send_list(exchange, messages_stream(model, "msg_declined1", blocks, "tool_use"));
        }
        return true;
    }
    return false;
}

}  // namespace standins

inline HttpHandler messages_api(std::shared_ptr<ModelApiScript> script) {
    using standins::sse;
    return [script](HttpExchange& exchange) {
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
        if (standins::take_overloaded(*script)) {
            (void)exchange.respond({529,
                                    {{"Content-Type", "application/json"}},
                                    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"});
            return;
        }
        if (standins::scripted_messages_turn(exchange, body, model)) return;
        if (script->hold_after_tool_result.load() && standins::answers_tool_call(body) &&
            !standins::wait_while_held(exchange, *script))
            return;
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

namespace standins {

// The user text of a Responses request holds `needle`.
inline bool responses_user_text_holds(const json::Value& body, std::string_view needle) {
    if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) return false;
    for (const auto& item : body["input"]) {
        if (!item.is_object() || item.value("role", "") != "user" || !item.contains("content")) continue;
        const auto& content = item["content"];
        if (content.is_string() && content.get<std::string>().find(needle) != std::string::npos) return true;
        if (!content.is_array()) continue;
        for (const auto& part : content)
            if (part.is_object() && part.value("text", "").find(needle) != std::string::npos) return true;
    }
    return false;
}

// Whether a Responses request returns the output of a tool call.
inline bool responses_answers_tool_call(const json::Value& body) {
    if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) return false;
    for (const auto& item : body["input"]) {
        const std::string type = item.is_object() ? item.value("type", "") : "";
        if (type == "custom_tool_call_output" || type == "function_call_output") return true;
    }
    return false;
}

// One Responses stream of finished output items.
inline std::vector<std::string> responses_stream(const json::Value& items) {
    auto event = [](const char* type, json::Value data) {
        data["type"] = type;
        return sse(type, data);
    };
    std::vector<std::string> out{event("response.created", {{"response", {{"id", "resp_phone"}}}})};
    int index = 0;
    for (const auto& item : items) {
        json::Value opening = item;
        if (item["type"] == "message") opening["content"] = json::Value::array();
        if (item["type"] == "custom_tool_call") opening["input"] = "";
        if (item["type"] != "reasoning") out.push_back(event("response.output_item.added", {{"output_index", index}, {"item", opening}}));
        out.push_back(event("response.output_item.done", {{"output_index", index}, {"item", item}}));
        ++index;
    }
    out.push_back(event("response.completed",
                        {{"response",
                          {{"id", "resp_phone"},
                           {"usage",
                            {{"input_tokens", 1}, {"input_tokens_details", nullptr}, {"output_tokens", 1},
                             {"output_tokens_details", nullptr}, {"total_tokens", 2}}}}}}));
    return out;
}

inline json::Value responses_message(const std::string& id, const std::string& text) {
    return {{"type", "message"}, {"id", id}, {"role", "assistant"},
            {"content", json::Value::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::Value::array()}}})}};
}

// A call of Codex's "exec" tool running one shell command through its nested
// exec_command tool.
inline json::Value responses_exec_call(const std::string& call_id, const std::string& arguments) {
    return {{"type", "custom_tool_call"}, {"id", "ctc_" + call_id}, {"call_id", call_id}, {"name", "exec"},
            {"input", "const r = await tools.exec_command(" + arguments + ");\ntext(r);"}};
}

// The scripted phone turns of the Responses API; false when the request
// carries no script of them.
inline bool scripted_responses_turn(HttpExchange& exchange, const json::Value& body) {
    const bool answered = responses_answers_tool_call(body);
    if (responses_user_text_holds(body, REFUSED_MARKER)) {
        (void)exchange.respond({400,
                                {{"Content-Type", "application/json"}},
                                json::Value{{"error", {{"type", "invalid_request_error"}, {"message", REFUSED_MESSAGE}}}}
                                    .dump()});
        return true;
    }
    if (responses_user_text_holds(body, PHONE_TURN_MARKER)) {
        if (answered) {
            (void)send_list(exchange, responses_stream(json::Value::array({responses_message("msg_phone2", PHONE_TURN_ANSWER)})));
        } else {
            const json::Value items = json::Value::array(
                {{{"type", "reasoning"}, {"id", "rs_phone1"},
                  {"summary", json::Value::array({{{"type", "summary_text"}, {"text", PHONE_TURN_THINKING}}})}},
                 responses_message("msg_phone1",
                                   std::string("<ondova_ack>") + PHONE_TURN_ACK + "</ondova_ack>" + PHONE_TURN_CHECKPOINT),
                 responses_exec_call("call_phone1", R"({cmd: "ls"})")});
            (void)send_list(exchange, responses_stream(items));
        }
        return true;
    }
    if (responses_user_text_holds(body, DECLINED_MARKER)) {
        if (answered) {
            (void)send_list(exchange, responses_stream(json::Value::array({responses_message("msg_declined2", DECLINED_ANSWER)})));
        } else {
            const json::Value items = json::Value::array(
                {responses_message("msg_declined1", "<ondova_ack>Creating the file.</ondova_ack>"),
                 responses_exec_call("call_declined1",
                                     R"({cmd: "touch /root/talix-declined-by-exec-mode.txt", sandbox_permissions: "require_escalated", justification: "Create a file outside the folder?"})")});
            (void)send_list(exchange, responses_stream(items));
        }
        return true;
    }
    return false;
}

}  // namespace standins

// Sends every proxied request to a dead port, so nothing a tool asks for
// leaves this machine but what goes to the loopback stand-ins.
inline void dead_proxies(ScopedEnv& env) {
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
        env.set(name, "http://127.0.0.1:9");
    env.set("NO_PROXY", "127.0.0.1,localhost");
    env.set("no_proxy", "127.0.0.1,localhost");
}

// Claude Code started as `tool`, its model service the Messages API
// stand-in at `base_url`, running as root in its sandbox mode (the only
// mode in which it allows root) with the stand-in's key.
inline void offline_claude(ScopedEnv& env, const std::filesystem::path& tool, const std::string& base_url) {
    env.set("TALIX_VELMARR_CLAUDE_BIN", tool.string());
    env.set("IS_SANDBOX", "1");
    env.set("ANTHROPIC_BASE_URL", base_url);
    env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
    env.unset("CLAUDE_CONFIG_DIR");
}

// The Responses API: one assistant message streamed in two text deltas.
inline HttpHandler responses_api(std::shared_ptr<ModelApiScript> script) {
    using standins::sse;
    return [script](HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (request.method != "POST" || request.path != "/v1/responses") {
            (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
            return;
        }
        if (standins::take_overloaded(*script)) {
            // The stream breaks off before its end, which Codex retries as
            // a reconnect.
            if (exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}}) &&
                exchange.send_chunk(sse("response.created", {{"type", "response.created"}, {"response", {{"id", "resp_cut"}}}})))
                (void)exchange.end_chunked();
            return;
        }
        const json::Value body = json::Value::parse(request.body, nullptr, false);
        if (standins::scripted_responses_turn(exchange, body)) return;
        const bool answered = standins::responses_answers_tool_call(body);
        if (request.body.find(BASH_MARKER) != std::string::npos && !answered) {
            ++script->tool_calls;
            const std::string call_id = "call_bash" + std::to_string(script->tool_calls.load());
            // A turn's Codex offers exec_command itself, as a function; a
            // command still running after a second is answered as a session
            // of its own, the command going on.
            const json::Value call = {{"type", "function_call"},
                                      {"id", "fc_" + call_id},
                                      {"call_id", call_id},
                                      {"name", "exec_command"},
                                      {"arguments", json::Value{{"cmd", script->bash_command},
                                                                {"yield_time_ms", 1000}}
                                                        .dump()}};
            (void)standins::send_list(exchange, standins::responses_stream(json::Value::array({call})));
            return;
        }
        if (script->hold_after_tool_result.load() && answered && !standins::wait_while_held(exchange, *script))
            return;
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

}  // namespace talix::test
