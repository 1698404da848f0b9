// A loopback model server in the OpenAI chat wire format that answers only
// for the models it serves, as Ollama, vLLM and LM Studio do (llama-server
// answers any name): GET /v1/models lists them, and a chat completion
// (whole or streamed) naming any other model gets HTTP 404 with the body
// the chosen server writes. It remembers the model each chat request named,
// in order. The owner creates and destroys it; its accessors may be called
// from any thread.
#pragma once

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
    [[nodiscard]] static Result<std::unique_ptr<StrictModelServer>> start(StrictDialect dialect,
                                                                           std::vector<std::string> models,
                                                                           std::string content = "ok") {
        std::unique_ptr<StrictModelServer> out(new StrictModelServer());
        StrictModelServer* self = out.get();
        self->m_dialect = dialect;
        self->m_models = std::move(models);
        self->m_content = std::move(content);
        out->m_server = TRY(HttpServer::start_http([self](HttpExchange& exchange) { self->answer(exchange); }));
        return out;
    }

    // "http://127.0.0.1:<port>/v1".
    std::string base_url() const { return m_server->url("/v1"); }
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
    // The sentence the server refuses `model` with (what a client shows).
    std::string refusal(const std::string& model) const {
        return m_dialect == StrictDialect::ollama ? "model \"" + model + "\" not found, try pulling it first"
                                                  : "The model `" + model + "` does not exist.";
    }

private:
    StrictModelServer() = default;

    static HttpResponse json_reply(int status, const nlohmann::json& body) {
        return {status, {{"Content-Type", "application/json"}}, body.dump()};
    }

    nlohmann::json refusal_body(const std::string& model) const {
        if (m_dialect == StrictDialect::ollama)
            return {{"error", {{"message", refusal(model)}, {"type", "api_error"}, {"param", nullptr}, {"code", nullptr}}}};
        return {{"object", "error"}, {"message", refusal(model)}, {"type", "NotFoundError"}, {"param", nullptr}, {"code", 404}};
    }

    void answer(HttpExchange& exchange) {
        const HttpRequest& request = exchange.request();
        if (request.method == "GET" && request.path == "/v1/models") {
            nlohmann::json data = nlohmann::json::array();
            for (const auto& id : m_models)
                data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "library"}});
            (void)exchange.respond(json_reply(200, {{"object", "list"}, {"data", data}}));
            return;
        }
        if (request.method != "POST" || request.path != "/v1/chat/completions") {
            (void)exchange.respond({404, {{"Content-Type", "text/plain"}}, "404 page not found"});
            return;
        }
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
            (void)exchange.respond(json_reply(400, {{"error", {{"message", "model is required"}}}}));
            return;
        }
        const std::string model = body["model"].get<std::string>();
        bool served = false;
        for (const auto& id : m_models) served = served || id == model;
        {
            std::lock_guard lock(m_mutex);
            m_asked.push_back(model);
            if (!served) ++m_refused;
        }
        if (!served) {
            (void)exchange.respond(json_reply(404, refusal_body(model)));
            return;
        }
        if (body.value("stream", false)) {
            nlohmann::json delta = {{"id", "chatcmpl-1"},
                                    {"object", "chat.completion.chunk"},
                                    {"model", model},
                                    {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", m_content}}},
                                                  {"finish_reason", nullptr}}}}};
            nlohmann::json stop = {{"id", "chatcmpl-1"},
                                   {"object", "chat.completion.chunk"},
                                   {"model", model},
                                   {"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}}};
            if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
            if (!exchange.send_chunk("data: " + delta.dump() + "\n\n")) return;
            if (!exchange.send_chunk("data: " + stop.dump() + "\n\n")) return;
            if (!exchange.send_chunk("data: [DONE]\n\n")) return;
            (void)exchange.end_chunked();
            return;
        }
        nlohmann::json reply = {{"id", "chatcmpl-1"},
                                {"object", "chat.completion"},
                                {"model", model},
                                {"choices", {{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", m_content}}},
                                              {"finish_reason", "stop"}}}},
                                {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 1}, {"total_tokens", 6}}}};
        (void)exchange.respond(json_reply(200, reply));
    }

    StrictDialect m_dialect = StrictDialect::ollama;
    std::vector<std::string> m_models;
    std::string m_content;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_asked;
    std::size_t m_refused = 0;
    std::unique_ptr<HttpServer> m_server;
};

}  // namespace talix::test
