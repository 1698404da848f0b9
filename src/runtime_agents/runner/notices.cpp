#include "runtime_agents/runner/notices.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/unicode.h"
#include "common/regex.h"
#include "runtime_agents/runner/text.h"

namespace talix::runtime_agents::runner {
namespace {

constexpr std::string_view ERROR_WORDS_TEXT =
    R"re((?i)\b(?:errors?|fatal|fail(?:ed|ure|s)?|exception|panic(?:ked)?|traceback|denied|refused|unauthori[sz]ed|forbidden|not logged in|invalid|cannot|can't|could not|unable|timed out|timeout|econnrefused|econnreset|enoent)\b)re";

constexpr std::array<std::string_view, 4> CLAUDE_SIGNED_OUT{"not logged in", "/login", "authentication", "oauth"};
constexpr std::array<std::string_view, 10> CODEX_SIGNED_OUT{
    "not logged in", "codex login",   "log in again",  "sign in again", "401 unauthorized",
    "status 401",    "refresh token", "token has expired", "token expired", "authentication required"};
constexpr std::array<std::string_view, 3> PERMISSION_DENIAL{"requested permissions", "haven't granted",
                                                            "permission denied by"};

// Compiled on first use and shared by every turn's standard-error reader.
const common::Pattern& error_words() {
    static const common::Pattern pattern("error words", ERROR_WORDS_TEXT);
    return pattern;
}

}  // namespace

json::Value notice(std::string_view kind, std::string_view message, const std::optional<json::Value>& detail) {
    json::Value event = {{"type", "notice"}, {"kind", std::string(kind)}, {"text", one_line(message, NOTICE_LIMIT)}};
    if (detail && detail->is_object() && !detail->empty()) event["detail"] = *detail;
    return event;
}

json::Value pick(const json::Value& value, const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
    json::Value out = json::Value::object();
    if (!value.is_object()) return out;
    for (const auto& [source, target] : fields) {
        const auto it = value.find(std::string(source));
        if (it == value.end() || it->is_null()) continue;
        if (it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            if (text.empty()) continue;
            out[std::string(target)] = one_line(text, NOTICE_LIMIT);
        } else {
            out[std::string(target)] = *it;
        }
    }
    return out;
}

std::optional<json::Value> stderr_notice_for(std::string_view label, std::string_view line) {
    const std::string text = one_line(line, NOTICE_LIMIT);
    if (text.empty()) return std::nullopt;
    const bool error = error_words().test(text);
    return notice(error ? "error" : "stderr", fmt::format("{}: {}", label, text));
}

bool looks_signed_out(std::string_view text) { return unicode::contains_any_ascii_ci(text, CLAUDE_SIGNED_OUT); }

bool codex_looks_signed_out(std::string_view text) { return unicode::contains_any_ascii_ci(text, CODEX_SIGNED_OUT); }

bool is_permission_denial(std::string_view text) { return unicode::contains_any_ascii_ci(text, PERMISSION_DENIAL); }

}  // namespace talix::runtime_agents::runner
