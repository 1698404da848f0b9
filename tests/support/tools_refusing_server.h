// A loopback server in the OpenAI chat wire format that refuses every
// request offering tools, as a llama.cpp server started without its chat
// templates does (HTTP 500, "tools param requires --jinja flag"), and
// answers the others with `content`. It remembers, in order, whether each
// request offered tools. The owner creates and destroys it; its accessors
// may be called from any thread.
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

class ToolsRefusingServer {
public:
    [[nodiscard]] static Result<std::unique_ptr<ToolsRefusingServer>> start(std::string model, std::string content) {
        std::unique_ptr<ToolsRefusingServer> out(new ToolsRefusingServer());
        ToolsRefusingServer* self = out.get();
        auto server = TRY(HttpServer::start_http(respond_with([self, model, content](const HttpRequest& request) {
            const bool tools = request.body.find("\"tools\"") != std::string::npos;
            {
                std::lock_guard lock(self->m_mutex);
                self->m_had_tools.push_back(tools);
            }
            if (tools)
                return HttpResponse{500, {{"Content-Type", "application/json"}},
                                    R"({"error":{"code":500,"message":"tools param requires --jinja flag"}})"};
            nlohmann::json reply = {{"id", "c1"},
                                    {"model", model},
                                    {"choices", {{{"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                                  {"finish_reason", "stop"}}}}};
            return HttpResponse{200, {{"Content-Type", "application/json"}}, reply.dump()};
        })));
        out->m_server = std::move(server);
        return out;
    }

    // "http://127.0.0.1:<port>/v1".
    std::string base_url() const { return m_server->url("/v1"); }
    std::vector<bool> had_tools() const {
        std::lock_guard lock(m_mutex);
        return m_had_tools;
    }

private:
    ToolsRefusingServer() = default;
    mutable std::mutex m_mutex;
    std::vector<bool> m_had_tools;
    std::unique_ptr<HttpServer> m_server;
};

}  // namespace talix::test
