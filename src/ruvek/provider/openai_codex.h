// The ChatGPT backend that OpenAI's ChatGPT sign-in (OAuth) speaks to: its
// request headers, the account id read from the access token, its audience
// check and its responses stream. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::provider {

// Who we say we are to the ChatGPT backend.
inline constexpr std::string_view OPENAI_CODEX_ORIGINATOR = "ondova-summit";
// The access token's claim object that holds "chatgpt_account_id".
inline constexpr std::string_view OPENAI_AUTH_CLAIM = "https://api.openai.com/auth";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "originator", "OpenAI-Beta" and "accept", and "chatgpt-account-id" when an
// id is given. An id with a control character, or one that is blank, fails
// with "ChatGPT account id is not a valid header value".
[[nodiscard]] Result<HeaderList> openai_codex_headers(const std::optional<std::string>& account_id);

// The payload of a JWT access token, its member under OPENAI_AUTH_CLAIM and
// in it "chatgpt_account_id", when that is a text not blank after trimming
// (returned as stored). Anything else, malformed tokens included, is none.
[[nodiscard]] std::optional<std::string> openai_chatgpt_account_id(std::string_view access_token);

// The audience check's body: model "gpt-5.6-luna", streamed, not stored,
// the fixed instruction, one user message "ok".
json::Ordered openai_codex_verification_payload();

// A whole ChatGPT backend stream as one answer (provider "openai").
[[nodiscard]] Result<types::ProviderChatResponse> parse_openai_codex_stream(std::string_view default_model,
                                                                             std::string_view body);

}  // namespace talix::ruvek::provider
