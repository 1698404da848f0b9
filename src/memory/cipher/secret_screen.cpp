#include "memory/cipher/secret_screen.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace talix::memory::cipher {

namespace {

constexpr std::array<std::string_view, 19> SENSITIVE_NAMES = {
    "seed",          "token",        "secret",      "apikey",       "cookie",        "password",    "mnemonic",
    "setcookie",     "passphrase",   "privatekey",  "credential",   "sessionkey",    "seedphrase",  "bearertoken",
    "accesstoken",   "clientsecret", "refreshtoken", "encryptionkey", "authorization",
};

// Lower-case, matched anywhere in the trimmed and ASCII-lower-cased string.
constexpr std::array<std::string_view, 14> CREDENTIAL_MARKERS = {
    "-----begin private key-----",
    "-----begin encrypted private key-----",
    "authorization: bearer ",
    "bearer ",
    "password=",
    "password:",
    "passphrase=",
    "client_secret=",
    "client secret:",
    "api_key=",
    "api-key:",
    "refresh_token=",
    "access_token=",
    "set-cookie:",
};

// Lower-case; a token must begin with one and carry at least this many more
// bytes, so that a bare prefix in prose is not taken for a key.
constexpr std::array<std::string_view, 8> TOKEN_PREFIXES = {
    "sk-", "sk_proj_", "ghp_", "github_pat_", "xoxb-", "xoxp-", "xapp-", "akia",
};
constexpr std::size_t TOKEN_MIN_EXTRA = 12;

constexpr std::size_t JWT_PIECES = 3;
constexpr std::size_t JWT_MIN_PIECE = 10;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_token_separator(char c) {
    switch (c) {
        case '"': case '\'': case ',': case ';': case '(': case ')': case '[': case ']': case '{': case '}':
            return true;
        default:
            return false;
    }
}

bool is_credential_token(std::string_view token) {
    return std::ranges::any_of(TOKEN_PREFIXES, [&](std::string_view prefix) {
        return token.size() >= prefix.size() + TOKEN_MIN_EXTRA && token.starts_with(prefix);
    });
}

// Splits at Unicode white space and the ASCII separators. The screened form
// is only ASCII-lower-cased, so multi-byte white space is still intact.
bool has_credential_token(std::string_view screened) {
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < screened.size()) {
        std::size_t width = unicode::white_space_length_at(screened, pos);
        if (width == 0 && is_token_separator(screened[pos])) width = 1;
        if (width == 0) {
            ++pos;
            continue;
        }
        if (is_credential_token(screened.substr(start, pos - start))) return true;
        pos += width;
        start = pos;
    }
    return is_credential_token(screened.substr(start));
}

bool is_jwt_piece(std::string_view piece) {
    return piece.size() >= JWT_MIN_PIECE &&
           std::ranges::all_of(piece, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool looks_like_jwt(std::string_view trimmed) {
    std::size_t pieces = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = trimmed.find('.', start);
        const std::string_view piece = trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (++pieces > JWT_PIECES || !is_jwt_piece(piece)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces == JWT_PIECES;
}

bool is_sensitive_key(std::string_view key) {
    const std::string normalized = normalize_key(key);
    return std::ranges::find(SENSITIVE_NAMES, normalized) != SENSITIVE_NAMES.end();
}

std::optional<std::string_view> screen_string(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (unicode::contains_any_ascii_ci(trimmed, CREDENTIAL_MARKERS)) return "credential-marker";
    if (has_credential_token(unicode::ascii_lower(trimmed))) return "credential-token";
    if (looks_like_jwt(trimmed)) return "jwt";
    return std::nullopt;
}

std::optional<std::string> violation_at(const json::Value& value, std::string& path) {
    if (value.is_string()) {
        const auto category = screen_string(value.get_ref<const std::string&>());
        if (!category) return std::nullopt;
        return path + ":" + std::string(*category);
    }
    const std::size_t base = path.size();
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            path += '[';
            path += std::to_string(i);
            path += ']';
            auto found = violation_at(value[i], path);
            if (found) return found;
            path.resize(base);
        }
        return std::nullopt;
    }
    if (value.is_object()) {
        // json::Value keeps members in a std::map, whose std::string keys
        // compare as unsigned bytes: iteration is already the byte order.
        for (auto member = value.begin(); member != value.end(); ++member) {
            path += '.';
            path += member.key();
            if (is_sensitive_key(member.key())) return path;
            auto found = violation_at(*member, path);
            if (found) return found;
            path.resize(base);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string normalize_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (const char c : key) {
        if (!is_ascii_alnum(c)) continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

std::optional<std::string> first_secret_violation(const json::Value& value, std::string_view path) {
    std::string at(path);
    return violation_at(value, at);
}

}  // namespace talix::memory::cipher
