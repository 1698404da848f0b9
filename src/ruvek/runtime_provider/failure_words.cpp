#include "ruvek/runtime_provider/failure_words.h"

#include <array>

#include "base/unicode.h"
#include "common/redaction.h"
#include "ruvek/runtime_provider/refusals.h"

namespace talix::ruvek::runtime_provider {

namespace {

constexpr std::size_t QUOTED_LIMIT = 200;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (std::string_view needle : needles)
        if (text.find(needle) != std::string_view::npos) return true;
    return false;
}

// The tool's result text as it may be shown: printable, at most 200 bytes
// on a character boundary, screened for credentials.
std::string screened_words(std::string_view text) {
    std::string clean;
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean.push_back(c);
    if (clean.size() > QUOTED_LIMIT) {
        std::size_t cut = QUOTED_LIMIT;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
        clean = clean.substr(0, cut) + "…";
    }
    if (!unicode::is_valid_utf8(clean)) return {};
    return sanitize_text_value(unicode::trim_whitespace(clean));
}

// The error result: the whole output as one JSON object, else the last
// non-empty line that is one.
std::optional<json::Value> error_result(std::string_view output) {
    const auto is_error_result = [](const json::Value& v) {
        return v.is_object() && v.value("type", json::Value()) == "result" && v.value("is_error", json::Value()) == true;
    };
    if (auto whole = json::parse_strict(output); whole && is_error_result(*whole)) return std::move(*whole);
    std::string_view rest = output;
    while (!rest.empty()) {
        const auto end = rest.find_last_not_of(" \t\r\n");
        if (end == std::string_view::npos) break;
        rest = rest.substr(0, end + 1);
        const auto start = rest.find_last_of('\n');
        const std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        if (auto parsed = json::parse_strict(line); parsed && is_error_result(*parsed)) return std::move(*parsed);
        if (start == std::string_view::npos) break;
        rest = rest.substr(0, start);
    }
    return std::nullopt;
}

}  // namespace

std::string live_test_failed(std::string_view runtime_id, std::string_view sentence) {
    return "The live test of " + std::string(runtime_label(runtime_id)) + " did not pass: " + std::string(sentence);
}

std::string claude_sign_in_refusal(const json::Value& status) {
    const auto logged_in = status.is_object() ? status.find("loggedIn") : status.end();
    if (!status.is_object() || logged_in == status.end() || *logged_in != json::Value(true))
        return std::string(CLAUDE_NOT_SIGNED_IN);
    if (status.value("authMethod", json::Value()) == "api_key" || status.contains("apiKeySource"))
        return std::string(CLAUDE_API_KEY_SIGN_IN);
    return std::string(CLAUDE_OTHER_SIGN_IN);
}

std::string codex_sign_in_refusal(const json::Value& account) {
    if (account.is_object() && account.value("type", json::Value()) == "apiKey") return std::string(CODEX_API_KEY_SIGN_IN);
    return std::string(CODEX_NOT_SIGNED_IN);
}

std::optional<std::string> claude_failure_sentence(std::string_view output) {
    const auto result = error_result(output);
    if (!result) return std::nullopt;
    const std::string said = result->contains("result") && (*result)["result"].is_string()
                                 ? screened_words((*result)["result"].get_ref<const std::string&>())
                                 : std::string();
    const std::string kind = result->contains("api_error") && (*result)["api_error"].is_string()
                                 ? (*result)["api_error"].get<std::string>()
                                 : std::string();
    std::int64_t status = 0;
    if (result->contains("api_error_status") && (*result)["api_error_status"].is_number_integer())
        status = (*result)["api_error_status"].get<std::int64_t>();

    std::string_view sentence = CLAUDE_DID_NOT_ANSWER;
    if (said.starts_with("Not logged in"))
        sentence = CLAUDE_NOT_SIGNED_IN;
    else if (kind.find("connection") != std::string::npos || kind.find("timeout") != std::string::npos ||
        contains_any(said, {"ECONNREFUSED", "ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "ECONNRESET", "Connection error",
                            "Connection refused", "Unable to connect"}))
        sentence = CLAUDE_OFFLINE;
    else if (status == 401 || status == 403 || kind.find("auth") != std::string::npos ||
             contains_any(said, {"Invalid API key", "/login", "OAuth token", "authentication_error"}))
        sentence = CLAUDE_SIGN_IN_REFUSED;
    else if (status == 429 || kind.find("rate_limit") != std::string::npos ||
             contains_any(said, {"usage limit", "rate limit", "Rate limit"}))
        sentence = CLAUDE_LIMIT_REACHED;
    else if (status >= 500 || kind.find("overloaded") != std::string::npos || kind.find("server") != std::string::npos)
        sentence = CLAUDE_SERVICE_TROUBLE;

    std::string out(sentence);
    if (!said.empty()) out += " Claude Code said: \"" + said + "\"";
    return out;
}

}  // namespace talix::ruvek::runtime_provider
