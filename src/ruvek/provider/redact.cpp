#include "ruvek/provider/redact.h"

#include <algorithm>
#include <array>

#include "common/credential_shapes.h"
#include "common/sensitive_content.h"
#include "common/token_shape.h"

namespace talix::ruvek::provider {

namespace {

constexpr std::string_view REDACTED = "[redacted]";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Characters a credential value is made of (tokens, keys, base64, JWTs).
bool is_token_char(char c) {
    return is_word_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=' || c == ':';
}

void replace_all(std::string& text, std::string_view needle) {
    if (needle.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), REDACTED);
        at += REDACTED.size();
    }
}

// Names whose value is a credential, compared with ASCII case folded and
// "-"/" " read as "_".
constexpr std::array<std::string_view, 14> SECRET_NAMES = {
    "authorization", "api_key",  "apikey",        "x_api_key",    "x_goog_api_key", "client_secret", "access_token",
    "refresh_token", "id_token", "password",      "secret",       "token",          "bearer",        "session_token",
};

bool name_matches_at(std::string_view text, std::size_t at, std::string_view name) {
    if (at + name.size() > text.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = lower(text[at + i]);
        if (c == '-' || c == ' ') c = '_';
        if (c != name[i]) return false;
    }
    return true;
}

// After a secret name: optional closing quote, spaces, ":" or "=", spaces,
// an optional opening quote, an optional "Bearer "/"Basic " scheme; then the
// value, which is replaced. Returns the position to continue from.
std::size_t redact_value_after(std::string& text, std::size_t pos) {
    std::size_t i = pos;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return pos;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    char quote = 0;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) quote = text[i++];
    for (std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
        if (name_matches_at(text, i, scheme.substr(0, scheme.size() - 1)) && i + scheme.size() <= text.size() &&
            text[i + scheme.size() - 1] == ' ')
            i += scheme.size();
    }
    std::size_t end = i;
    if (quote != 0) {
        while (end < text.size() && text[end] != quote) {
            if (text[end] == '\\' && end + 1 < text.size()) ++end;
            ++end;
        }
    } else {
        while (end < text.size() && is_token_char(text[end]) && text[end] != ':') ++end;
        // "key: value" where the value has ':' inside (base64 never does, but
        // a bare "Authorization: Basic abc:def" might) is cut at the space.
        while (end < text.size() && is_token_char(text[end])) ++end;
    }
    if (end == i) return pos;
    if (text.compare(i, end - i, REDACTED) == 0) return end;
    text.replace(i, end - i, REDACTED);
    return i + REDACTED.size();
}

void redact_named_values(std::string& text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at > 0 && is_word_char(text[at - 1])) continue;
        for (std::string_view name : SECRET_NAMES) {
            if (!name_matches_at(text, at, name)) continue;
            const std::size_t after = at + name.size();
            if (after < text.size() && is_word_char(text[after])) continue;
            const std::size_t next = redact_value_after(text, after);
            if (next != after) {
                at = next - 1;
                break;
            }
        }
    }
}

// "Bearer <token>" anywhere, whatever precedes it.
void redact_bearer(std::string& text) {
    for (std::size_t at = 0; at + 7 <= text.size(); ++at) {
        if (at > 0 && is_word_char(text[at - 1])) continue;
        if (!name_matches_at(text, at, "bearer")) continue;
        std::size_t i = at + 6;
        if (i >= text.size() || (text[i] != ' ' && text[i] != '\t')) continue;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < text.size() && is_token_char(text[end])) ++end;
        if (end == i || text.compare(i, end - i, REDACTED) == 0) continue;
        text.replace(i, end - i, REDACTED);
        at = i + REDACTED.size() - 1;
    }
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view word) { return std::ranges::all_of(word, is_hex_digit); }

// Content a user asks the assistant to read, never a credential by its shape
// alone: commit ids (40 hex digits), MD5 and SHA-256 sums (32 and 64) and
// UUIDs (8-4-4-4-12 hex digits).
bool readable_identifier(std::string_view word) {
    if ((word.size() == 32 || word.size() == 40 || word.size() == 64) && all_hex(word)) return true;
    if (word.size() != 36) return false;
    for (const std::size_t dash : {8, 13, 18, 23}) {
        if (word[dash] != '-') return false;
    }
    return all_hex(word.substr(0, 8)) && all_hex(word.substr(9, 4)) && all_hex(word.substr(14, 4)) &&
           all_hex(word.substr(19, 4)) && all_hex(word.substr(24));
}

bool key_shaped(std::string_view word) {
    for (std::string_view prefix : {"sk-", "xai-", "AIza", "sk_", "ghp_", "gho_", "xox", "ya29.", "rt_", "sess-"}) {
        if (word.starts_with(prefix) && word.size() >= prefix.size() + 8) return true;
    }
    if (looks_like_jwt(word)) return true;
    if (readable_identifier(word)) return false;
    return word.size() >= 24 && word.size() <= 4096 && sensitive_content::looks_like_opaque_secret(word);
}

void redact_key_shaped_words(std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_token_char(text[i]) || text[i] == ':' || text[i] == '/') {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_token_char(text[end]) && text[end] != ':' && text[end] != '/') ++end;
        std::string_view word(text.data() + i, end - i);
        // Sentence punctuation is not part of a token.
        std::string_view core = word;
        while (!core.empty() && (core.back() == '.' || core.back() == '=')) {
            if (core.back() == '=' && core.size() >= 2 && core[core.size() - 2] != '=' && core.size() < 24) break;
            core.remove_suffix(1);
        }
        if (key_shaped(core)) {
            out.append(REDACTED);
            out.append(word.substr(core.size()));
        } else {
            out.append(word);
        }
        i = end;
    }
    text = std::move(out);
}

}  // namespace

std::string redact_sensitive(std::string_view input, const std::vector<std::string>& extra_secrets) {
    std::string text(input);
    std::vector<std::string_view> secrets;
    for (const auto& secret : extra_secrets) {
        std::string_view trimmed = trim(secret);
        if (!trimmed.empty()) secrets.push_back(secret);
    }
    // A longer secret may contain a shorter one; replace it whole first.
    std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
    for (auto secret : secrets) {
        replace_all(text, secret);
        std::string_view trimmed = trim(secret);
        if (trimmed.size() != secret.size()) replace_all(text, trimmed);
    }
    redact_bearer(text);
    redact_named_values(text);
    redact_key_shaped_words(text);
    // The shared table's shapes the word rules above cannot see whole
    // (passwords inside URLs, "AccountKey=" values, private key bodies).
    return credential_shapes::redact_credentials(text, REDACTED);
}

}  // namespace talix::ruvek::provider
