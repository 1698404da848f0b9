#include "runtime_agents/runner/redaction.h"

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/unicode.h"
#include "common/regex.h"

namespace talix::runtime_agents::runner {
namespace {

constexpr std::string_view AUTHORIZATION_RULE =
    R"re((?i)\b((?:proxy-)?authorization["']?\s*[:=]\s*["']?)(?:(bearer|basic|token|digest|negotiate)\s+)?[^\s"',;]+)re";
constexpr std::string_view BEARER_RULE = R"re((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]+)re";
constexpr std::string_view USERINFO_RULE = R"re((?i)\b([a-z][a-z0-9+.-]*://[^\s/@:"']+:)[^\s/@"']+@)re";
constexpr std::string_view USER_FLAG_RULE = R"re((^|\s)(-u\s*|--user[=\s]\s*)(["']?)([^\s:"']+):[^\s"']+)re";
constexpr std::string_view NAMED_RULE =
    R"re((?i)([A-Za-z0-9_.-]*(?:secret|token|passw(?:or)?d|pwd|api[_-]?key|apikey|access[_-]?key|private[_-]?key|credential|session[_-]?key|auth[_-]?key)[A-Za-z0-9_.-]*)(["']?\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;&}\]"']+))re";

// Sensitive fragments of JSON member names, compared with the lower-cased name.
constexpr std::array<std::string_view, 11> SENSITIVE_KEY_FRAGMENTS{
    "token", "secret", "password", "passwd", "api_key", "apikey", "authorization", "cookie", "credential",
    "private_key", "session_key"};

std::string body_of(const TokenShape& shape) {
    return shape.exact ? fmt::format("{}{{{}}}", shape.body, shape.length)
                       : fmt::format("{}{{{},}}", shape.body, shape.length);
}

// One alternation of the token shapes behind one word boundary; the whole
// alternation is group 1, the match proper.
std::string shape_rule_text() {
    std::string alternatives;
    for (const auto& shape : TOKEN_SHAPES) {
        std::string prefixes;
        std::size_t count = 0;
        for (auto prefix : shape.prefixes) {
            if (prefix.empty()) continue;
            if (count++ > 0) prefixes += '|';
            prefixes += prefix;
        }
        std::string body = body_of(shape);
        if (shape.kind == "JSON Web Token") body = fmt::format(R"({0}\.{0}\.{0})", body);
        if (!alternatives.empty()) alternatives += '|';
        alternatives += count > 1 ? fmt::format("(?:{}){}", prefixes, body) : prefixes + body;
    }
    return fmt::format(R"(\b({}))", alternatives);
}

std::string text_of(const std::optional<std::string_view>& group) {
    return group ? std::string(*group) : std::string();
}

struct Rule {
    common::Pattern pattern;
    std::function<std::string(const common::Captures&)> rewrite;
};

std::string named_rewrite(const common::Captures& g) {
    const std::string key = text_of(g[0]);
    const std::string separator = text_of(g[1]);
    const std::string value = text_of(g[2]);
    const std::string whole = key + separator + value;
    if (unicode::ascii_lower(key).ends_with("tokens")) return whole;
    const std::size_t unquoted = value.find_first_not_of("\"'");
    if (unquoted != std::string::npos && std::string_view(value).substr(unquoted).starts_with("[REDACTED")) {
        return whole;
    }
    const std::string quote = (!value.empty() && (value[0] == '"' || value[0] == '\'')) ? value.substr(0, 1) : "";
    return key + separator + quote + std::string(REDACTED) + quote;
}

// The six rules, compiled once on first use; immutable afterwards, so every
// thread matches with them at once (RE2 keeps its scratch space per call).
const std::vector<Rule>& rules() {
    static const std::vector<Rule> compiled = [] {
        std::vector<Rule> out;
        out.push_back({common::Pattern("authorization rule", AUTHORIZATION_RULE), [](const common::Captures& g) {
                           std::string r = text_of(g[0]);
                           if (g[1]) r += std::string(*g[1]) + " ";
                           return r + std::string(REDACTED);
                       }});
        out.push_back({common::Pattern("bearer rule", BEARER_RULE),
                       [](const common::Captures& g) { return text_of(g[0]) + std::string(REDACTED); }});
        out.push_back({common::Pattern("userinfo rule", USERINFO_RULE),
                       [](const common::Captures& g) { return text_of(g[0]) + std::string(REDACTED) + "@"; }});
        out.push_back({common::Pattern("user flag rule", USER_FLAG_RULE), [](const common::Captures& g) {
                           return text_of(g[0]) + text_of(g[1]) + text_of(g[2]) + text_of(g[3]) + ":" +
                                  std::string(REDACTED);
                       }});
        out.push_back({common::Pattern("named rule", NAMED_RULE), named_rewrite});
        out.push_back({common::Pattern("shape rule", shape_rule_text()),
                       [](const common::Captures&) { return std::string(REDACTED); }});
        return out;
    }();
    return compiled;
}

// All six rules as one alternation: a text none of them matches is returned
// as it is after a single search (most texts of a turn hold no secret). When
// no rule matches the text, no rule matches after another ran either, since
// nothing was replaced.
const common::Pattern& any_rule() {
    static const common::Pattern pattern("any rule", [] {
        std::string text;
        for (const auto& rule_text : redaction_pattern_texts()) {
            if (!text.empty()) text += '|';
            text += "(?:" + rule_text + ")";
        }
        return text;
    }());
    return pattern;
}

bool sensitive_key(std::string_view key) {
    const std::string lower = unicode::ascii_lower(key);
    for (auto fragment : SENSITIVE_KEY_FRAGMENTS)
        if (lower.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    if (!any_rule().test(text)) return std::string(text);
    const auto& all = rules();
    std::string current(text);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) current = all[i].pattern.replace_each(current, all[i].rewrite);
    // The shape rule again while it changes anything: a replacement puts "]"
    // before what followed it, which gives a glued second token the word
    // boundary it lacked. Every replacement shortens the text (each shape is
    // longer than the marker), so this ends.
    const Rule& shapes = all.back();
    while (true) {
        std::string next = shapes.pattern.replace_each(current, shapes.rewrite);
        if (next == current) return current;
        current = std::move(next);
    }
}

bool contains_token_shape(std::string_view text) { return rules().back().pattern.test(text); }

json::Value redact_input(const json::Value& value) {
    switch (value.type()) {
    case json::Value::value_t::string:
        return redact_secrets(value.get_ref<const std::string&>());
    case json::Value::value_t::array: {
        json::Value out = json::Value::array();
        for (const auto& element : value) out.push_back(redact_input(element));
        return out;
    }
    case json::Value::value_t::object: {
        json::Value out = json::Value::object();
        for (const auto& [key, member] : value.items())
            out[key] = sensitive_key(key) ? json::Value(std::string(REDACTED)) : redact_input(member);
        return out;
    }
    default:
        return value;
    }
}

std::array<std::string, 6> redaction_pattern_texts() {
    return {std::string(AUTHORIZATION_RULE), std::string(BEARER_RULE), std::string(USERINFO_RULE),
            std::string(USER_FLAG_RULE), std::string(NAMED_RULE), shape_rule_text()};
}

}  // namespace talix::runtime_agents::runner
