// A loopback HTTPS stand-in for the provider endpoints the live check calls
// (the six model catalogs, the chat routes and the ChatGPT backend): a test
// maps "METHOD path?query" to a reply, and the stand-in keeps every request.
// Every verification host points at it, with its throwaway CA trusted
// through the explicit CA settings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "providers/provider_verification.h"
#include "support/http_server.h"

namespace talix::providers::test {

class ProviderStandIn {
public:
    using Reply = std::function<void(talix::test::HttpExchange&)>;

    [[nodiscard]] static Result<std::unique_ptr<ProviderStandIn>> start() {
        std::unique_ptr<ProviderStandIn> standin(new ProviderStandIn());
        ProviderStandIn* self = standin.get();
        auto server = talix::test::HttpServer::start_https(
            [self](talix::test::HttpExchange& exchange) { self->serve(exchange); });
        if (!server) return fail(server.error());
        standin->m_server = std::move(*server);
        return standin;
    }

    // The reply to "GET /v1/models" and the like (target as sent).
    void on(const std::string& method_and_target, Reply reply) {
        std::lock_guard lock(m_mutex);
        m_replies[method_and_target] = std::move(reply);
    }
    void on_json(const std::string& method_and_target, int status, std::string body) {
        on(method_and_target, [status, body](talix::test::HttpExchange& exchange) {
            exchange.respond({status, {{"Content-Type", "application/json"}}, body});
        });
    }

    talix::test::HttpServer& server() { return *m_server; }
    std::string origin() const {
        std::string url = m_server->url("/");
        url.pop_back();
        return url;
    }

    VerificationSettings settings() const {
        const VerificationEndpoint here{origin(), m_server->ca_file()};
        return VerificationSettings{here, here, here, here, here, here};
    }

    // The variables that point every verification host at the stand-in.
    std::vector<std::pair<std::string, std::string>> environment() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const char* service : {"OPENROUTER_API", "ANTHROPIC_API", "GEMINI_API", "OPENAI_API", "CHATGPT_BACKEND",
                                    "XAI_API"}) {
            out.emplace_back(std::string("TALIX_") + service + "_URL", origin());
            out.emplace_back(std::string("TALIX_") + service + "_CA_FILE", m_server->ca_file().string());
        }
        return out;
    }

    // "METHOD target" of every request so far.
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const auto& request : m_server->requests()) out.push_back(request.method + " " + request.target);
        return out;
    }

private:
    ProviderStandIn() = default;
    void serve(talix::test::HttpExchange& exchange) {
        Reply reply;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_replies.find(exchange.request().method + " " + exchange.request().target);
            if (found != m_replies.end()) reply = found->second;
        }
        if (reply)
            reply(exchange);
        else
            exchange.respond({404, {{"Content-Type", "application/json"}}, "{\"error\":{\"message\":\"no route\"}}"});
    }

    std::unique_ptr<talix::test::HttpServer> m_server;
    std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
};

}  // namespace talix::providers::test
