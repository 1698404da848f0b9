// A loopback HTTPS stand-in for the provider APIs that cannot run here
// (OpenAI, OpenRouter, xAI, Anthropic, Gemini, the ChatGPT backend and their
// token endpoints): each test scripts the reply, and the stand-in keeps
// every request it got. Endpoints for every route point at it, with its
// throwaway CA trusted explicitly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "ruvek/provider/client.h"
#include "support/http_server.h"

namespace talix::ruvek::provider::testing {

class ProviderStandIn {
public:
    using Script = std::function<void(test::HttpExchange&)>;

    [[nodiscard]] static Result<std::unique_ptr<ProviderStandIn>> start() {
        std::unique_ptr<ProviderStandIn> standin(new ProviderStandIn());
        ProviderStandIn* self = standin.get();
        auto server = test::HttpServer::start_https([self](test::HttpExchange& exchange) { self->serve(exchange); });
        if (!server) return fail(server.error());
        standin->m_server = std::move(*server);
        return standin;
    }

    void script(Script script) {
        std::lock_guard lock(m_mutex);
        m_script = std::move(script);
    }

    test::HttpServer& server() { return *m_server; }
    std::string url(std::string_view path) const { return m_server->url(path); }

    ProviderEndpoints endpoints() const {
        ProviderEndpoints endpoints;
        endpoints.openai = url("/openai/v1");
        endpoints.openrouter = url("/openrouter/v1");
        endpoints.grok = url("/grok/v1");
        endpoints.anthropic = url("/anthropic/v1");
        endpoints.gemini = url("/gemini/v1beta");
        endpoints.chatgpt_backend = url("/chatgpt/backend-api/codex");
        // The stand-in's certificate names 127.0.0.1 and localhost; xAI
        // token endpoints of the tests live on "localhost".
        endpoints.trusted_xai_domain = "localhost";
        endpoints.extra_ca_file = m_server->ca_file();
        return endpoints;
    }

private:
    ProviderStandIn() = default;
    void serve(test::HttpExchange& exchange) {
        Script script;
        {
            std::lock_guard lock(m_mutex);
            script = m_script;
        }
        if (script) script(exchange);
        else exchange.respond({404, {}, "{}"});
    }

    std::unique_ptr<test::HttpServer> m_server;
    std::mutex m_mutex;
    Script m_script;
};

// A server-sent-event reply sent in pieces of `piece` bytes.
inline void send_events(test::HttpExchange& exchange, std::string_view body, std::size_t piece = 5) {
    if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
    for (std::size_t at = 0; at < body.size(); at += piece)
        if (!exchange.send_chunk(body.substr(at, piece))) return;
    exchange.end_chunked();
}

// An access token shaped like the ChatGPT sign-in's: a JWT whose payload
// holds the account id under the namespaced claim (and `nonce`, to tell
// tokens apart).
inline std::string account_jwt(const std::string& account_id, const std::string& nonce = "n") {
    const json::Value claims = {{"https://api.openai.com/auth", {{"chatgpt_account_id", account_id}}}, {"nonce", nonce}};
    return "eyJhbGciOiJSUzI1NiJ9." + crypto::base64url_encode(claims.dump()) + ".c2lnbmF0dXJlLXNpZ25hdHVyZQ";
}

inline void send_json(test::HttpExchange& exchange, int status, std::string body) {
    exchange.respond({status, {{"Content-Type", "application/json"}}, std::move(body)});
}

}  // namespace talix::ruvek::provider::testing
