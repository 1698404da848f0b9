// Secret redaction of everything a phone-run turn stores or sends: texts
// through six pattern rules, JSON values through the same rules plus masking
// of values under secret-sounding keys. The rules are compiled once per
// process on first use and shared; both functions are pure and may run on
// any thread at once.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::runtime_agents::runner {

// What stands in for every removed secret. The workspace's own marker is
// "[redacted]"; phone-run turns use this one.
inline constexpr std::string_view REDACTED = "[REDACTED]";

// One well-known token shape: the issuer's published prefixes, then a body
// of at least (or, when `exact`, exactly) `length` characters of `body`.
struct TokenShape {
    std::string_view kind;
    std::array<std::string_view, 6> prefixes;  // unused entries are empty
    std::string_view body;                     // a bracket class
    int length;
    bool exact;
};

// The shapes the last rule replaces whole, in the order they are tried.
// A JSON Web Token is three such bodies joined by "." after its prefix.
inline constexpr std::array<TokenShape, 8> TOKEN_SHAPES{{
    {"OpenAI secret key", {"sk-"}, "[A-Za-z0-9_-]", 16, false},
    {"GitHub token", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}, "[A-Za-z0-9]", 20, false},
    {"GitHub fine-grained token", {"github_pat_"}, "[A-Za-z0-9_]", 20, false},
    {"AWS access key id", {"AKIA", "ASIA"}, "[0-9A-Z]", 16, true},
    {"Slack token", {"xoxa-", "xoxb-", "xoxp-", "xoxo-", "xoxs-", "xoxr-"}, "[A-Za-z0-9-]", 10, false},
    {"JSON Web Token", {"eyJ"}, "[A-Za-z0-9_-]", 8, false},
    {"GitLab personal access token", {"glpat-"}, "[A-Za-z0-9_-]", 20, false},
    {"Google API key", {"AIza"}, "[0-9A-Za-z_-]", 35, true},
}};

// The text with secret-looking parts replaced by REDACTED: authorization
// headers, bearer tokens, URL passwords, `-u user:pass` flags, values of
// secret-named keys and whole well-known tokens. A token glued to one just
// replaced (which had no word boundary before it until then) is replaced
// too, so no whole token is left. Never fails.
[[nodiscard]] std::string redact_secrets(std::string_view text);

// A new value of the same shape: texts through redact_secrets, and the value
// of every member whose ASCII-lower-cased key contains a sensitive fragment
// replaced by REDACTED whatever it was. Objects come out in key order.
[[nodiscard]] json::Value redact_input(const json::Value& value);

// Whether the text holds a whole well-known token (the last rule's shapes).
[[nodiscard]] bool contains_token_shape(std::string_view text);

// The pattern texts of the six rules, in the order they run (for tests).
[[nodiscard]] std::array<std::string, 6> redaction_pattern_texts();

}  // namespace talix::runtime_agents::runner
