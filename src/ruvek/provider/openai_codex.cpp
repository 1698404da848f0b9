#include "ruvek/provider/openai_codex.h"

#include "base/unicode.h"
#include "crypto/base64.h"
#include "ruvek/provider/stream_parsers.h"

namespace talix::ruvek::provider {

namespace {


}  // namespace

Result<HeaderList> openai_codex_headers(const std::optional<std::string>& account_id) {
    HeaderList headers = {
        {"originator", std::string(OPENAI_CODEX_ORIGINATOR)},
        {"OpenAI-Beta", "responses=experimental"},
        {"accept", "text/event-stream"},
    };
    if (account_id) {
        if (unicode::is_ascii_blank(*account_id)) return fail("ChatGPT account id is not a valid header value");
        for (unsigned char c : *account_id)
            if (c < 0x20 || c == 0x7f) return fail("ChatGPT account id is not a valid header value");
        headers.emplace_back("chatgpt-account-id", *account_id);
    }
    return headers;
}

std::optional<std::string> openai_chatgpt_account_id(std::string_view access_token) {
    const auto first = access_token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = access_token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view payload = access_token.substr(first + 1, second - first - 1);
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    auto bytes = crypto::base64url_decode(payload);
    if (!bytes) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto claims = json::parse_strict(text, {.max_depth = 64, .duplicate_keys = json::DuplicateKeys::last_wins});
    if (!claims || !claims->is_object()) return std::nullopt;
    auto auth = claims->find(std::string(OPENAI_AUTH_CLAIM));
    if (auth == claims->end() || !auth->is_object()) return std::nullopt;
    auto id = auth->find("chatgpt_account_id");
    if (id == auth->end() || !id->is_string()) return std::nullopt;
    std::string value = id->get<std::string>();
    if (unicode::is_ascii_blank(value)) return std::nullopt;
    return value;
}

json::Ordered openai_codex_verification_payload() {
    json::Ordered body = json::Ordered::object();
    body["model"] = "gpt-5.6-luna";
    body["stream"] = true;
    body["store"] = false;
    body["instructions"] = "Reply with only the word ok.";
    body["input"] = json::Ordered::array(
        {{{"type", "message"}, {"role", "user"}, {"content", json::Ordered::array({{{"type", "input_text"}, {"text", "ok"}}})}}});
    return body;
}

Result<types::ProviderChatResponse> parse_openai_codex_stream(std::string_view default_model, std::string_view body) {
    return parse_stream_body(WireFormat::codex_responses, body, "openai", std::string(default_model),
                             "ChatGPT backend");
}

}  // namespace talix::ruvek::provider
