// A loopback model server in the OpenAI chat wire format that answers only
// for the models it serves, as Ollama, vLLM and LM Studio do (llama-server
// answers any name): GET /v1/models lists them, and a chat completion
// (whole or streamed) naming any other model gets HTTP 404 with the body
// the chosen server writes (Ollama's `model "x" not found, try pulling it
// first`, or vLLM's "The model `x` does not exist."). Its answer is whole
// and quick by default; it can instead drip its stream one byte at a time,
// stream without end, or list its models and then stay silent on a chat
// request. Ollama's /api/show describes a model with the capabilities it is
// given ("completion" by default; "vision" for one that reads images). It
// keeps the model and the body of every chat request, in order. The owner
// creates and destroys it; its accessors may be called from any thread, the
// handler runs on the server's connection threads.
#pragma once

#include <algorithm>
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

enum class StrictDialect { ollama, vllm };

class StrictModelServer {
public:
    enum class Reply {
        answer,   // the whole stream at once
        drip,     // the stream one byte every `interval`
        endless,  // a delta every `interval`, never a last one
        silent,   // nothing, until the client goes or the server stops
    };

    [[nodiscard]] static Result<std::unique_ptr<StrictModelServer>> start(StrictDialect dialect,
                                                                          std::vector<std::string> models,
                                                                          std::string content = "ok") {
        std::unique_ptr<StrictModelServer> out(new StrictModelServer(dialect, std::move(models), std::move(content)));
        StrictModelServer* self = out.get();
        out->m_server = TRY(HttpServer::start_http([self](HttpExchange& exchange) { self->serve(exchange); }));
        return out;
    }
    // One model, refused in Ollama's words.
    [[nodiscard]] static Result<std::unique_ptr<StrictModelServer>> start(std::string model,
                                                                          std::string content = "ok") {
        return start(StrictDialect::ollama, {std::move(model)}, std::move(content));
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
    // The first model it serves.
    const std::string& model() const { return m_models.front(); }
    // The model of every chat request so far, oldest first.
    std::vector<std::string> asked_models() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    // Chat requests that named a model this server does not serve.
    std::size_t refused_count() const {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }
    // The chat request bodies, parsed, in order.
    std::vector<nlohmann::json> chat_requests() const {
        std::lock_guard lock(m_mutex);
        return m_chats;
    }
    // Bytes of the streamed answers sent so far, across requests.
    std::size_t bytes_sent() const { return m_sent.load(); }
    // The sentence the server refuses `model` with (what a client shows).
    std::string refusal(const std::string& model) const {
        return m_dialect == StrictDialect::ollama ? "model \"" + model + "\" not found, try pulling it first"
                                                  : "The model `" + model + "` does not exist.";
    }

private:
    StrictModelServer(StrictDialect dialect, std::vector<std::string> models, std::string content)
        : m_dialect(dialect), m_models(std::move(models)), m_content(std::move(content)) {}

    bool serves(const std::string& model) const {
        return std::find(m_models.begin(), m_models.end(), model) != m_models.end();
    }

    nlohmann::json refusal_body(const std::string& model) const {
        if (m_dialect == StrictDialect::ollama)
            return {{"error", {{"message", refusal(model)}, {"type", "api_error"}, {"param", nullptr}, {"code", nullptr}}}};
        return {{"object", "error"}, {"message", refusal(model)}, {"type", "NotFoundError"}, {"param", nullptr}, {"code", 404}};
    }

    static std::string chunk(const std::string& model, nlohmann::json delta, nlohmann::json finish) {
        nlohmann::json event = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", model}};
        event["choices"] = {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}};
        return "data: " + event.dump() + "\n\n";
    }

    std::string stream(const std::string& model) const {
        return chunk(model, {{"role", "assistant"}, {"content", m_content}}, nullptr) +
               chunk(model, nlohmann::json::object(), "stop") + "data: [DONE]\n\n";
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
            nlohmann::json data = nlohmann::json::array();
            for (const auto& id : m_models)
                data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "library"}});
            (void)exchange.respond({200, json_type, nlohmann::json({{"object", "list"}, {"data", data}}).dump()});
            return;
        }
        if (request.method == "POST" && request.path == "/api/show") {
            const auto asked = nlohmann::json::parse(request.body, nullptr, false);
            if (!asked.is_object() || !serves(asked.value("model", ""))) {
                (void)exchange.respond({404, json_type, R"({"error":"model not found"})"});
                return;
            }
            nlohmann::json shown = {{"modelfile", "FROM " + asked.value("model", "")}, {"template", "{{ .Prompt }}"}};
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
        if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
            (void)exchange.respond({400, json_type, R"({"error":{"message":"model is required"}})"});
            return;
        }
        const std::string model = body["model"].get<std::string>();
        const bool served = serves(model);
        Reply reply;
        std::chrono::milliseconds interval;
        {
            std::lock_guard lock(m_mutex);
            m_chats.push_back(body);
            m_asked.push_back(model);
            if (!served) ++m_refused;
            reply = m_reply;
            interval = m_interval;
        }
        if (!served) {
            (void)exchange.respond({404, json_type, refusal_body(model).dump()});
            return;
        }
        if (reply == Reply::silent) {
            while (exchange.pause(std::chrono::milliseconds(20))) {
            }
            return;
        }
        if (!body.value("stream", false)) {
            nlohmann::json whole = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"model", model}};
            whole["choices"] = {{{"index", 0},
                                 {"message", {{"role", "assistant"}, {"content", m_content}}},
                                 {"finish_reason", "stop"}}};
            whole["usage"] = {{"prompt_tokens", 5}, {"completion_tokens", 1}, {"total_tokens", 6}};
            (void)exchange.respond({200, json_type, whole.dump()});
            return;
        }
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        if (reply == Reply::endless) {
            const std::string piece = chunk(model, {{"content", "x"}}, nullptr);
            while (send(exchange, piece) && exchange.pause(interval)) {
            }
            return;
        }
        const std::string text = stream(model);
        if (reply == Reply::drip) {
            for (std::size_t at = 0; at < text.size(); ++at)
                if (!send(exchange, std::string_view(text).substr(at, 1)) || !exchange.pause(interval)) return;
        } else if (!send(exchange, text)) {
            return;
        }
        (void)exchange.end_chunked();
    }

    const StrictDialect m_dialect;
    const std::vector<std::string> m_models;
    const std::string m_content;
    std::unique_ptr<HttpServer> m_server;
    mutable std::mutex m_mutex;
    Reply m_reply = Reply::answer;
    std::chrono::milliseconds m_interval{1000};
    std::vector<nlohmann::json> m_chats;
    std::vector<std::string> m_asked;
    std::size_t m_refused = 0;
    std::vector<std::string> m_capabilities{"completion"};
    std::atomic<std::size_t> m_sent{0};
};

}  // namespace talix::test
