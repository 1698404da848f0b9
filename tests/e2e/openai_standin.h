// Pieces of the stand-in OpenAI API the window tests point the program at:
// the events of a streamed chat completion, and the answers to the model
// list and to the live check (the one non-streamed completion the
// provider's verification sends).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "support/http_server.h"

namespace talix::e2e::openai_standin {

// One "data:" event of a chat-completions stream.
[[nodiscard]] std::string chunk(const nlohmann::json& delta, const nlohmann::json& finish);
// The usage event and the "[DONE]" line that end a stream.
[[nodiscard]] std::string stream_end();

// Answers GET /v1/models with `models`, a non-streamed POST
// /v1/chat/completions (the live check) with a plain "OK", and anything but
// a chat completion with 404. Returns false, answering nothing, for a
// streamed chat completion, whose parsed body is left in `body`.
[[nodiscard]] bool answer_all_but_streams(talix::test::HttpExchange& exchange, const std::vector<std::string>& models,
                                          nlohmann::json& body);

// Streams `content` as the whole answer of a chat completion, then its end.
void stream_answer(talix::test::HttpExchange& exchange, std::string_view content);

// Starts `server` on loopback HTTPS answering through `handler`, and gives
// the settings that make it the program's OpenAI API (its origin and CA).
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> start_as_openai(
    std::unique_ptr<talix::test::HttpServer>& server, talix::test::HttpHandler handler);

// Streams `head` as an answer's first words, then holds the stream open (a
// comment line every 50 ms) until `release` is set; true when the program
// closed it first (a Stop).
[[nodiscard]] bool stream_head_and_hold(talix::test::HttpExchange& exchange, std::string_view head,
                                        const std::atomic<bool>& release);

}  // namespace talix::e2e::openai_standin
