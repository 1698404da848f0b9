// A loopback model server in the OpenAI chat wire format as Ollama and vLLM
// serve it: it lists only its own model and answers only for it (any other
// name gets Ollama's 404, `model "x" not found, try pulling it first`). Its
// answer is whole and quick by default; it can instead drip its stream one
// byte at a time, stream without end, or list its models and then stay
// silent on a chat request. Ollama's /api/show describes its model with the
// capabilities it is given ("completion" by default; "vision" for one that
// reads images). It keeps every chat request body. The owner
// creates and destroys it; its accessors may be called from any thread, the
// handler runs on the server's connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "support/http_server.h"

namespace talix::test {

class StrictModelServer {
public:
    enum class Reply {
        answer,   // the whole stream at once
        drip,     // the stream one byte every `interval`
        endless,  // a delta every `interval`, never a last one
        silent,   // nothing, until the client goes or the server stops
    };

    [[nodiscard]] static Result<std::unique_ptr<StrictModelServer>> start(std::string model,
                                                                          std::string content = "ok") {
        std::unique_ptr<StrictModelServer> out(new StrictModelServer(std::move(model), std::move(content)));
        StrictModelServer* self = out.get();
        out->m_server = TRY(HttpServer::start_http([self](HttpExchange& exchange) { self->serve(exchange); }));
        return out;
    }

    void set_reply(Reply reply, std::chrono::milliseconds interval = std::chrono::milliseconds(1000)) {
        std::lock_guard lock(m_mutex);
        m_reply = reply;
        m_interval = interval;
    }

    void set_capabilities(std::vector<std::string> capabilities) {
        std::lock_guard lock(m_mutex);
        m_capabilities = std::move(capabilities);
    }

    // "http://127.0.0.1:<port>/v1".
    std::string base_url() const { return m_server->url("/v1"); }
    const std::string& model() const { return m_model; }
    // The chat request bodies, parsed, in order.
    std::vector<nlohmann::json> chat_requests() const {
        std::lock_guard lock(m_mutex);
        return m_chats;
    }
    // Bytes of the answer sent so far, across requests.
    std::size_t bytes_sent() const { return m_sent.load(); }

private:
    StrictModelServer(std::string model, std::string content)
        : m_model(std::move(model)), m_content(std::move(content)) {}

    std::string stream() const {
        std::string out;
        auto chunk = [&](nlohmann::json delta, nlohmann::json finish) {
            nlohmann::json event = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1},
                                    {"model", m_model}};
            event["choices"] = {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}};
            out += "data: " + event.dump() + "\n\n";
        };
        chunk({{"role", "assistant"}, {"content", m_content}}, nullptr);
        chunk(nlohmann::json::object(), "stop");
        return out + "data: [DONE]\n\n";
    }

    bool send(HttpExchange& exchange, std::string_view bytes) {
        if (!exchange.send_chunk(bytes)) return false;
        m_sent += bytes.size();
        return true;
    }

    void serve(HttpExchange& exchange) {
        const HttpRequest& request = exchange.request();
        const HttpHeaders json_type = {{"Content-Type", "application/json"}};
        if (request.method == "GET" && request.path == "/v1/models") {
            nlohmann::json list = {{"object", "list"},
                                   {"data", {{{"id", m_model}, {"object", "model"}, {"owned_by", "library"}}}}};
            (void)exchange.respond({200, json_type, list.dump()});
            return;
        }
        if (request.method == "POST" && request.path == "/api/show") {
            const auto asked = nlohmann::json::parse(request.body, nullptr, false);
            if (!asked.is_object() || asked.value("model", "") != m_model) {
                (void)exchange.respond({404, json_type, R"({"error":"model not found"})"});
                return;
            }
            nlohmann::json shown = {{"modelfile", "FROM " + m_model}, {"template", "{{ .Prompt }}"}};
            {
                std::lock_guard lock(m_mutex);
                shown["capabilities"] = m_capabilities;
            }
            (void)exchange.respond({200, json_type, shown.dump()});
            return;
        }
        if (request.method != "POST" || request.path != "/v1/chat/completions") {
            (void)exchange.respond({404, {{"Content-Type", "text/plain"}}, "404 page not found"});
            return;
        }
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        Reply reply;
        std::chrono::milliseconds interval;
        {
            std::lock_guard lock(m_mutex);
            m_chats.push_back(body);
            reply = m_reply;
            interval = m_interval;
        }
        const std::string asked = body.is_object() && body.contains("model") && body["model"].is_string()
                                      ? body["model"].get<std::string>()
                                      : std::string();
        if (asked != m_model) {
            nlohmann::json error = {{"error",
                                     {{"message", "model \"" + asked + "\" not found, try pulling it first"},
                                      {"type", "api_error"},
                                      {"param", nullptr},
                                      {"code", nullptr}}}};
            (void)exchange.respond({404, json_type, error.dump()});
            return;
        }
        const bool streamed = body.value("stream", false);
        if (reply == Reply::silent) {
            while (exchange.pause(std::chrono::milliseconds(20))) {
            }
            return;
        }
        if (!streamed) {
            nlohmann::json whole = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"model", m_model}};
            whole["choices"] = {{{"index", 0},
                                 {"message", {{"role", "assistant"}, {"content", m_content}}},
                                 {"finish_reason", "stop"}}};
            (void)exchange.respond({200, json_type, whole.dump()});
            return;
        }
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        if (reply == Reply::endless) {
            nlohmann::json event = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"model", m_model}};
            event["choices"] = {{{"index", 0}, {"delta", {{"content", "x"}}}, {"finish_reason", nullptr}}};
            const std::string piece = "data: " + event.dump() + "\n\n";
            while (send(exchange, piece) && exchange.pause(interval)) {
            }
            return;
        }
        const std::string text = stream();
        if (reply == Reply::drip) {
            for (std::size_t at = 0; at < text.size(); ++at)
                if (!send(exchange, std::string_view(text).substr(at, 1)) || !exchange.pause(interval)) return;
        } else if (!send(exchange, text)) {
            return;
        }
        (void)exchange.end_chunked();
    }

    const std::string m_model;
    const std::string m_content;
    std::unique_ptr<HttpServer> m_server;
    mutable std::mutex m_mutex;
    Reply m_reply = Reply::answer;
    std::chrono::milliseconds m_interval{1000};
    std::vector<nlohmann::json> m_chats;
    std::vector<std::string> m_capabilities{"completion"};
    std::atomic<std::size_t> m_sent{0};
};

}  // namespace talix::test
