#include "common/redaction.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "common/credential_shapes.h"
#include "common/token_shape.h"

namespace talix {

namespace {

// Some words are redundant with shorter ones ("client_secret" holds
// "secret"); the list is kept whole so it reads as the set of key families.
constexpr std::array<std::string_view, 16> SENSITIVE_KEY_WORDS = {
    "secret",        "token",         "bearer",       "password",      "api_key",      "apikey",
    "setup_code",    "setupcode",     "client_secret", "code_verifier", "refresh_token", "access_token",
    "hidden_prompt", "system_prompt", "developer_prompt", "prompt",
};

// Sought in the fully lower-cased text.
constexpr std::array<std::string_view, 7> TEXT_MARKERS = {
    "bearer ", "api key", "setup code", "password:", "client_secret", "refresh_token", "access_token",
};

bool starts_with_credential_prefix(std::string_view text) {
    return text.starts_with("sk-") || text.starts_with("xox") || text.starts_with("ghp_");
}

// The rules give the same answer in any order; the cheap ones go first.
bool text_is_credential(std::string_view text) {
    if (starts_with_credential_prefix(text) || looks_like_jwt(text)) return true;
    // Fully lower-cased text holds no ASCII capitals, so the ASCII-blind
    // search is an exact search here.
    if (unicode::contains_any_ascii_ci(unicode::to_lower_full(text), TEXT_MARKERS)) return true;
    return credential_shapes::contains_credential(text);
}

void sanitize_in_place(nlohmann::json& value, std::size_t depth) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            if (text_is_credential(value.get_ref<const std::string&>())) value = std::string(REDACTED_TEXT);
            return;
        case nlohmann::json::value_t::array:
            if (depth >= MAX_SANITIZE_DEPTH) {
                value = std::string(REDACTED_TEXT);
                return;
            }
            for (auto& element : value) sanitize_in_place(element, depth + 1);
            return;
        case nlohmann::json::value_t::object:
            if (depth >= MAX_SANITIZE_DEPTH) {
                value = std::string(REDACTED_TEXT);
                return;
            }
            // Values change in place; keys, and so the order, stay as they are.
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (is_sensitive_json_key(it.key()))
                    *it = std::string(REDACTED_TEXT);
                else
                    sanitize_in_place(*it, depth + 1);
            }
            return;
        case nlohmann::json::value_t::binary:
            value = std::string(REDACTED_TEXT);
            return;
        default:  // null, boolean, numbers, discarded
            return;
    }
}

}  // namespace

nlohmann::json sanitize_json_value(nlohmann::json value) {
    sanitize_in_place(value, 0);
    return value;
}

std::string sanitize_text_value(std::string_view text) {
    return text_is_credential(text) ? std::string(REDACTED_TEXT) : std::string(text);
}

bool is_sensitive_json_key(std::string_view key) {
    std::string normalised;
    normalised.reserve(key.size());
    for (std::size_t pos = 0; pos < key.size();) {
        const char c = key[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (c >= 'A' && c <= 'Z')
                normalised.push_back(static_cast<char>(c - 'A' + 'a'));
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                normalised.push_back(c);
            else
                normalised.push_back('_');
            ++pos;
            continue;
        }
        // One "_" per scalar, however many bytes it takes (an ill-formed
        // sequence counts as one U+FFFD).
        std::size_t length = 0;
        unicode::decode_at(key, pos, length);
        normalised.push_back('_');
        pos += length;
    }
    for (std::string_view word : SENSITIVE_KEY_WORDS)
        if (normalised.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace talix
