#include "common/sensitive_content.h"

#include <array>
#include <string>

#include "base/unicode.h"
#include "common/credential_shapes.h"

namespace talix::sensitive_content {

namespace {

// Sought in the ASCII-lower-cased text, then "sk-" on its own.
constexpr std::array<std::string_view, 14> MARKERS = {
    "authorization:", "bearer ",     "api key",   "api_key",       "apikey",
    "access_token",   "refresh_token", "client_secret", "password", "private key",
    "begin rsa",      "begin openssh", "xi-api-key",    "sk-",
};

constexpr std::size_t MIN_SEGMENT = 24;
constexpr std::size_t MAX_SEGMENT = 512;
constexpr std::size_t MIN_DOTTED_PART = 8;
constexpr std::size_t MIN_COMPACT = 24;
constexpr std::size_t MIN_HEX = 32;

// ASCII separators: the ASCII White_Space characters plus the quoting and
// bracketing punctuation. Non-ASCII white space is found by decoding.
constexpr std::array<bool, 128> ASCII_SEPARATOR = [] {
    std::array<bool, 128> table{};
    for (char c : std::string_view("\t\n\v\f\r \"'(),;<>[]{}")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool is_trim_char(char c) {
    return c == '!' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?' || c == '\\';
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_dotted_part_char(char c) {
    return is_upper(c) || is_lower(c) || is_digit(c) || c == '-' || c == '_' || c == '=';
}

// Exactly two dots, and three parts of at least 8 URL-safe characters.
bool is_dotted_token(std::string_view segment) {
    int dots = 0;
    std::size_t part = 0;
    for (char c : segment) {
        if (c == '.') {
            if (part < MIN_DOTTED_PART || ++dots > 2) return false;
            part = 0;
        } else if (is_dotted_part_char(c)) {
            ++part;
        } else {
            return false;
        }
    }
    return dots == 2 && part >= MIN_DOTTED_PART;
}

// `segment` holds only ASCII and was not trimmed yet.
bool segment_is_sensitive(std::string_view segment) {
    while (!segment.empty() && is_trim_char(segment.front())) segment.remove_prefix(1);
    while (!segment.empty() && is_trim_char(segment.back())) segment.remove_suffix(1);
    if (segment.size() < MIN_SEGMENT || segment.size() > MAX_SEGMENT) return false;
    return is_dotted_token(segment) || looks_like_opaque_secret(segment);
}

}  // namespace

bool looks_like_opaque_secret(std::string_view token) {
    std::size_t compact = 0;
    bool letter = false, digit = false, lower = false, upper = false, all_hex = true;
    for (char c : token) {
        if (c == '-' || c == '.' || c == '_') continue;
        ++compact;
        if (is_upper(c)) {
            letter = upper = true;
        } else if (is_lower(c)) {
            letter = lower = true;
        } else if (is_digit(c)) {
            digit = true;
            continue;
        } else if (c == '+' || c == '/' || c == '=') {
            all_hex = false;
            continue;
        } else {
            return false;  // outside the base64 alphabet (any non-ASCII byte too)
        }
        if (!is_hex_letter(c)) all_hex = false;
    }
    if (compact < MIN_COMPACT) return false;
    if (letter && (digit || (lower && upper))) return true;
    return all_hex && compact >= MIN_HEX;
}

bool contains_sensitive_content(std::string_view text) {
    // Same answer as searching an ASCII-lower-cased copy, without the copy.
    if (unicode::contains_any_ascii_ci(text, MARKERS)) return true;
    // The shapes no marker or token rule sees: passwords inside URLs,
    // "AccountKey=" values, bare AWS secrets and the like.
    if (credential_shapes::contains_credential(text)) return true;

    const std::size_t n = text.size();
    std::size_t segment_start = 0;
    bool segment_ascii = true;
    auto end_segment = [&](std::size_t end, std::size_t next_start) {
        const bool sensitive = segment_ascii && end - segment_start >= MIN_SEGMENT &&
                               segment_is_sensitive(text.substr(segment_start, end - segment_start));
        segment_start = next_start;
        segment_ascii = true;
        return sensitive;
    };
    for (std::size_t pos = 0; pos < n;) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (ASCII_SEPARATOR[byte] && end_segment(pos, pos + 1)) return true;
            ++pos;
            continue;
        }
        // A non-ASCII character ends the segment only when it is white space;
        // any other one (an ill-formed byte included) disqualifies it. Stepping
        // one byte on is safe: continuation bytes never start white space.
        if (const std::size_t length = unicode::white_space_length_at(text, pos)) {
            if (end_segment(pos, pos + length)) return true;
            pos += length;
        } else {
            segment_ascii = false;
            ++pos;
        }
    }
    return end_segment(n, n);
}

}  // namespace talix::sensitive_content
