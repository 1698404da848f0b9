// A scripted provider model for run-loop tests and benchmarks: the loopback
// HTTPS provider stand-in answering each chat request (on the OpenAI and the
// OpenRouter route) with the next scripted
// turn, streamed in the OpenAI chat-completions event format (text pieces,
// tool calls, usage) or as an error reply. The run talks to it through the
// real provider client. Turns are taken in order; once they run out every
// request gets a plain final answer. The stand-in's thread runs the script;
// the test thread sets it up and reads what was asked.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ruvek/provider/client.h"
#include "ruvek/provider/provider_standin.h"
#include "ruvek/provider/tool_names.h"

namespace talix::ruvek::runtime::testing_support {

struct ScriptedCall {
    std::string id;
    std::string tool;  // registry id ("fs.read")
    json::Value arguments;
};

struct ScriptedTurn {
    std::optional<std::string> content;
    std::vector<ScriptedCall> calls;
    // An error reply with this status instead of a stream.
    int error_status = 0;
    std::string error_body;
    // Held before answering (a slow provider).
    std::chrono::milliseconds delay{0};
    // Runs on the stand-in's thread before the answer goes out.
    std::function<void()> before_answer;
    // A slowly streaming provider: each event goes out on its own, this long
    // after the one before, and `after_event` runs (stand-in thread) with
    // the number of events sent so far.
    std::chrono::milliseconds event_interval{0};
    std::function<void(std::size_t sent)> after_event;
};

inline ScriptedTurn answer(std::string text) {
    ScriptedTurn turn;
    turn.content = std::move(text);
    return turn;
}
inline ScriptedTurn calls(std::vector<ScriptedCall> list) {
    ScriptedTurn turn;
    turn.calls = std::move(list);
    return turn;
}

class ScriptedProvider {
public:
    [[nodiscard]] static Result<std::unique_ptr<ScriptedProvider>> start() {
        std::unique_ptr<ScriptedProvider> out(new ScriptedProvider());
        auto standin = provider::testing::ProviderStandIn::start();
        if (!standin) return fail(standin.error());
        out->m_standin = std::move(*standin);
        ScriptedProvider* self = out.get();
        out->m_standin->script([self](test::HttpExchange& exchange) { self->serve(exchange); });
        return out;
    }

    void push(ScriptedTurn turn) {
        std::lock_guard lock(m_mutex);
        m_turns.push_back(std::move(turn));
    }
    void push_all(std::vector<ScriptedTurn> turns) {
        for (auto& turn : turns) push(std::move(turn));
    }

    // The run's provider client on the OpenAI route at the stand-in.
    [[nodiscard]] Result<provider::TalixProviderClient> client() const {
        return provider::TalixProviderClient::verification_client("openai", "api_key", "sk-scripted-test-key",
                                                                  m_standin->endpoints());
    }
    provider::ProviderEndpoints endpoints() const { return m_standin->endpoints(); }

    // Every chat request body received, parsed, in order.
    std::vector<json::Value> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // The route of each chat request, in order: "openai" or "openrouter".
    std::vector<std::string> routes() const {
        std::lock_guard lock(m_mutex);
        return m_routes;
    }
    std::size_t request_count() const {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_turns.clear();
    }
    std::size_t turns_left() const {
        std::lock_guard lock(m_mutex);
        return m_turns.size();
    }

    // The SSE text of one turn in the OpenAI chat-completions stream shape.
    static std::string stream_of(const ScriptedTurn& turn, std::size_t serial) {
        const std::string id = "chatcmpl-" + std::to_string(serial);
        std::string out;
        auto chunk = [&](json::Value delta, json::Value finish) {
            json::Value event = {{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "gpt-test"}};
            event["choices"] = json::Value::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}});
            out += "data: " + event.dump() + "\n\n";
        };
        chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
        if (turn.content) {
            // Pieces of up to 4 bytes, cut on character boundaries.
            const std::string& text = *turn.content;
            std::size_t at = 0;
            while (at < text.size()) {
                std::size_t end = std::min(text.size(), at + 4);
                while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
                chunk({{"content", text.substr(at, end - at)}}, nullptr);
                at = end;
            }
        }
        for (std::size_t i = 0; i < turn.calls.size(); ++i) {
            const auto& call = turn.calls[i];
            json::Value piece = {{"index", i}, {"id", call.id}, {"type", "function"}};
            piece["function"] = {{"name", provider::api_tool_name(call.tool)}, {"arguments", call.arguments.dump()}};
            chunk({{"tool_calls", json::Value::array({piece})}}, nullptr);
        }
        chunk(json::Value::object(), turn.calls.empty() ? "stop" : "tool_calls");
        json::Value usage = {{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "gpt-test"}};
        usage["choices"] = json::Value::array();
        usage["usage"] = {{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}};
        out += "data: " + usage.dump() + "\n\ndata: [DONE]\n\n";
        return out;
    }

private:
    ScriptedProvider() = default;

    void serve(test::HttpExchange& exchange) {
        const std::string& path = exchange.request().path;
        std::string route;
        for (const char* named : {"openai", "openrouter"})
            if (path == "/" + std::string(named) + "/v1/chat/completions") route = named;
        if (route.empty()) {
            provider::testing::send_json(exchange, 404, "{}");
            return;
        }
        ScriptedTurn turn = answer("All done.");
        std::size_t serial = 0;
        {
            std::lock_guard lock(m_mutex);
            auto body = json::parse_strict(exchange.request().body);
            m_requests.push_back(body ? std::move(*body) : json::Value());
            m_routes.push_back(std::move(route));
            serial = m_requests.size();
            if (!m_turns.empty()) {
                turn = std::move(m_turns.front());
                m_turns.pop_front();
            }
        }
        if (turn.delay.count() > 0) exchange.pause(turn.delay);
        if (turn.before_answer) turn.before_answer();
        if (turn.error_status != 0) {
            provider::testing::send_json(exchange, turn.error_status, turn.error_body);
            return;
        }
        const std::string body = stream_of(turn, serial);
        if (turn.event_interval.count() > 0) {
            send_slowly(exchange, body, turn);
            return;
        }
        provider::testing::send_events(exchange, body, body.size());
    }

    // One event at a time; stops when the client has gone.
    void send_slowly(test::HttpExchange& exchange, const std::string& body, const ScriptedTurn& turn) {
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        std::size_t at = 0;
        std::size_t sent = 0;
        while (at < body.size()) {
            const std::size_t end = std::min(body.size(), body.find("\n\n", at) + 2);
            if (!exchange.send_chunk(std::string_view(body).substr(at, end - at))) return;
            at = end;
            {
                std::lock_guard lock(m_mutex);
                sent = ++m_events_sent;
            }
            if (turn.after_event) turn.after_event(sent);
            if (!exchange.pause(turn.event_interval)) return;
        }
        exchange.end_chunked();
    }

public:
    // Events sent by slowly streamed turns, in all.
    std::size_t events_sent() const {
        std::lock_guard lock(m_mutex);
        return m_events_sent;
    }

private:

    std::unique_ptr<provider::testing::ProviderStandIn> m_standin;
    mutable std::mutex m_mutex;
    std::deque<ScriptedTurn> m_turns;
    std::vector<json::Value> m_requests;
    std::vector<std::string> m_routes;
    std::size_t m_events_sent = 0;
};

}  // namespace talix::ruvek::runtime::testing_support
