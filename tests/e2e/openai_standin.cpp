#include "e2e/openai_standin.h"

#include <fmt/format.h>

#include <chrono>

namespace talix::e2e::openai_standin {

using json = nlohmann::json;

std::string chunk(const json& delta, const json& finish) {
    json event = {{"id", "chatcmpl-e2e"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "gpt-5.4-mini"}};
    event["choices"] = json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}});
    return "data: " + event.dump() + "\n\n";
}

std::string stream_end() {
    json usage = {{"id", "chatcmpl-e2e"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "gpt-5.4-mini"}};
    usage["choices"] = json::array();
    usage["usage"] = {{"prompt_tokens", 12}, {"completion_tokens", 6}, {"total_tokens", 18}};
    return "data: " + usage.dump() + "\n\ndata: [DONE]\n\n";
}

bool answer_all_but_streams(talix::test::HttpExchange& exchange, const std::vector<std::string>& models, json& body) {
    const auto& request = exchange.request();
    if (request.method == "GET" && request.path == "/v1/models") {
        json list = {{"object", "list"}, {"data", json::array()}};
        for (const auto& id : models) list["data"].push_back({{"id", id}, {"object", "model"}});
        exchange.respond({200, {{"Content-Type", "application/json"}}, list.dump()});
        return true;
    }
    body = json::parse(request.body, nullptr, false);
    if (request.method != "POST" || request.path != "/v1/chat/completions" || !body.is_object()) {
        exchange.respond({404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"not here"}})"});
        return true;
    }
    if (body.value("stream", false)) return false;
    // The live check's one-line prompt: a plain answer naming the model asked for.
    json answer = {{"id", "chatcmpl-check"}, {"object", "chat.completion"}, {"created", 1},
                   {"model", body.value("model", "")}};
    answer["choices"] =
        json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "OK"}}}, {"finish_reason", "stop"}}});
    answer["usage"] = {{"prompt_tokens", 5}, {"completion_tokens", 1}, {"total_tokens", 6}};
    exchange.respond({200, {{"Content-Type", "application/json"}}, answer.dump()});
    return true;
}

void stream_answer(talix::test::HttpExchange& exchange, std::string_view content) {
    if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
    exchange.send_chunk(chunk({{"role", "assistant"}, {"content", std::string(content)}}, nullptr));
    exchange.send_chunk(chunk(nlohmann::json::object(), "stop"));
    exchange.send_chunk(stream_end());
    exchange.end_chunked();
}

Result<std::vector<std::pair<std::string, std::string>>> start_as_openai(std::unique_ptr<talix::test::HttpServer>& server,
                                                                        talix::test::HttpHandler handler) {
    server = TRY(talix::test::HttpServer::start_https(std::move(handler)));
    return std::vector<std::pair<std::string, std::string>>{
        {"TALIX_OPENAI_API_URL", fmt::format("https://127.0.0.1:{}", server->port())},
        {"TALIX_OPENAI_API_CA_FILE", server->ca_file().string()},
    };
}

bool stream_head_and_hold(talix::test::HttpExchange& exchange, std::string_view head,
                          const std::atomic<bool>& release) {
    using namespace std::chrono_literals;
    if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return false;
    exchange.send_chunk(chunk({{"role", "assistant"}, {"content", std::string(head)}}, nullptr));
    while (!release.load()) {
        if (!exchange.pause(50ms)) return false;
        if (!exchange.send_chunk(": still writing\n\n")) return true;
    }
    return false;
}

}  // namespace talix::e2e::openai_standin
