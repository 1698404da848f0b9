#include "common/redaction.h"

#include <algorithm>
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

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Quotes and brackets around a word, and sentence punctuation after it, are
// not part of it.
bool is_wrapping_char(char c) {
    return c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '<' || c == '>' || c == ',' || c == ';';
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool has_digit(std::string_view word) {
    return std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The word without the quotes and brackets around it and the full stop,
// colon, "!" or "?" after it.
std::string_view word_core(std::string_view word) {
    while (!word.empty() && is_wrapping_char(word.front())) word.remove_prefix(1);
    while (!word.empty() && (is_wrapping_char(word.back()) || word.back() == '.' || word.back() == ':' ||
                             word.back() == '!' || word.back() == '?'))
        word.remove_suffix(1);
    return word;
}

bool word_is_credential(std::string_view core) {
    // "sk-live-…", "ghp_xxxxxxxx": a key's prefix before a stand-in for the rest.
    for (std::string_view prefix : {std::string_view("sk-"), std::string_view("xox"), std::string_view("ghp_")})
        if (core.starts_with(prefix) && core.size() >= prefix.size() + 8)
            return !credential_shapes::is_reference_or_placeholder(core, {});
    return looks_like_jwt(core);
}

// Appends `word` to `out` with its core replaced.
void append_redacted_word(std::string& out, std::string_view word) {
    const std::string_view core = word_core(word);
    const std::size_t lead = static_cast<std::size_t>(core.data() - word.data());
    out.append(word.substr(0, lead));
    out.append(REDACTED_TEXT);
    out.append(word.substr(lead + core.size()));
}

// After each marker: the value it introduces, when it is given with ":" or
// "=" or holds a digit.
std::string redact_marked_values(std::string_view text) {
    const std::string lowered = unicode::ascii_lower(text);
    std::string out;
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t marker_end = std::string::npos;
        if (at == 0 || !is_word_char(text[at - 1])) {
            for (std::string_view marker : TEXT_MARKERS) {
                if (!std::string_view(lowered).substr(at).starts_with(marker)) continue;
                const std::size_t after = at + marker.size();
                // "api keys" and "access_tokens" name no value.
                if (is_word_char(marker.back()) && after < text.size() && is_word_char(text[after])) continue;
                marker_end = after;
                break;
            }
        }
        if (marker_end == std::string::npos) {
            ++at;
            continue;
        }
        std::size_t i = marker_end;
        // A quote and then white space close the string the marker stands
        // in (a prompt: read -p "Password: " VAR): what follows is no value.
        bool closed = false;
        while (i < text.size() && (is_blank_char(text[i]) || text[i] == '"' || text[i] == '\'')) {
            closed |= text[i] != '"' && text[i] != '\'' && i > marker_end && (text[i - 1] == '"' || text[i - 1] == '\'');
            ++i;
        }
        if (closed) {
            at = std::max(i, at + 1);
            continue;
        }
        bool assigned = text[marker_end - 1] == ':';
        if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
            assigned = true;
            ++i;
            while (i < text.size() && (is_blank_char(text[i]) || text[i] == '"' || text[i] == '\'')) ++i;
        }
        std::size_t end = i;
        while (end < text.size() && !is_blank_char(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        const std::string_view core = word_core(word);
        // "password: required", "Password: ask the office" describe it.
        const bool describing = credential_shapes::is_describing_value(core, std::string_view(text).substr(end)) ||
                                credential_shapes::kept_where_it_stands(text, at, i);
        if (!core.empty() && !describing && word.find(REDACTED_TEXT) == std::string_view::npos &&
            (assigned || (core.size() >= 6 && has_digit(core)))) {
            out.append(text.substr(copied, i - copied));
            append_redacted_word(out, word);
            copied = end;
        }
        at = std::max(end, at + 1);
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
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

std::string redact_credentials_in_text(std::string_view text) {
    const std::string shaped = credential_shapes::redact_credentials(text, REDACTED_TEXT);
    std::string out;
    out.reserve(shaped.size());
    std::size_t pos = 0;
    while (pos < shaped.size()) {
        if (is_blank_char(shaped[pos])) {
            out.push_back(shaped[pos++]);
            continue;
        }
        std::size_t end = pos;
        while (end < shaped.size() && !is_blank_char(shaped[end])) ++end;
        const std::string_view word = std::string_view(shaped).substr(pos, end - pos);
        if (word_is_credential(word_core(word)))
            append_redacted_word(out, word);
        else
            out.append(word);
        pos = end;
    }
    return redact_marked_values(out);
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

std::string_view cut_redacted_text(std::string_view text, std::size_t limit) {
    std::string_view cut = unicode::first_scalars(text, limit);
    if (cut.size() == text.size()) return cut;
    // Only a marker that starts within the last marker's length of the cut
    // can be split by it.
    const std::size_t from = cut.size() >= REDACTED_TEXT.size() ? cut.size() - REDACTED_TEXT.size() + 1 : 0;
    const std::size_t marker = text.find(REDACTED_TEXT, from);
    if (marker == std::string_view::npos || marker >= cut.size()) return cut;
    cut = cut.substr(0, marker);
    while (!cut.empty() && cut.back() == ' ') cut.remove_suffix(1);
    return cut;
}

}  // namespace talix
