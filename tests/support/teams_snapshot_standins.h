// Loopback model-service stand-ins for Teams seats: the Messages API (Claude
// Code) and the Responses API (Codex) answering every turn with one typed
// snapshot, in their real streamed wire formats. Handlers run on the
// server's connection threads. Header only.
#pragma once

#include <string>

#include "base/json.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"

namespace talix::test {

inline const std::string TEAMS_SNAPSHOT_TEXT =
    R"({"status":"done","outcome":"Loopback seat finished.","keyFindings":["The folder holds a.txt."],)"
    R"("openQuestions":[],"receipts":[{"receiptId":"r1","kind":"command","label":"listed the folder","locator":"ls"}]})";

inline HttpHandler teams_snapshot_messages() {
    using standins::sse;
    return [](HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (request.method != "POST" || request.path != "/v1/messages") {
            (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
            return;
        }
        const json::Value body = json::Value::parse(request.body, nullptr, false);
        const std::string model = body.is_object() ? body.value("model", std::string("model")) : "model";
        if (!body.is_object() || !body.value("stream", false)) {
            json::Value reply = {{"id", "msg_plain"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                                 {"content", {{{"type", "text"}, {"text", TEAMS_SNAPSHOT_TEXT}}}},
                                 {"stop_reason", "end_turn"}, {"stop_sequence", nullptr},
                                 {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
            (void)exchange.respond({200, {{"Content-Type", "application/json"}}, reply.dump()});
            return;
        }
        (void)standins::send_all(
            exchange,
            {sse("message_start", standins::message_start(model)),
             sse("content_block_start",
                 {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
             sse("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", TEAMS_SNAPSHOT_TEXT}}}}),
             sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
             sse("message_delta", {{"type", "message_delta"},
                                   {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                   {"usage", {{"output_tokens", 5}}}}),
             sse("message_stop", {{"type", "message_stop"}})});
    };
}

inline HttpHandler teams_snapshot_responses() {
    return [](HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (request.method != "POST" || request.path != "/v1/responses") {
            (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
            return;
        }
        (void)standins::send_list(exchange, standins::responses_stream(json::Value::array(
                                                {standins::responses_message("msg_seat", TEAMS_SNAPSHOT_TEXT)})));
    };
}

}  // namespace talix::test
