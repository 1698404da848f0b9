#include "velmarr/state/commands/text.h"

#include <array>
#include <cstdint>

#include "base/unicode.h"
#include "crypto/random.h"

namespace talix::velmarr::commands {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view text) {
    for (char c : text) {
        if (!is_hex(c)) return false;
    }
    return true;
}

bool hyphenated(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    crypto::fill_random(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0f]);
    }
    return out;
}

bool parses_as_uuid(std::string_view text) {
    if (text.size() == 32) return all_hex(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated(text.substr(1, 36));
    if (starts_with_ci(text, "urn:uuid:")) return hyphenated(text.substr(9));
    return hyphenated(text);
}

std::optional<std::string> canonical_uuid(std::string_view text) {
    if (!parses_as_uuid(text)) return std::nullopt;
    if (starts_with_ci(text, "urn:uuid:")) text.remove_prefix(9);
    std::string hex;
    for (char c : text) {
        if (is_hex(c)) hex.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    std::string out;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex[i]);
    }
    return out;
}

std::string utf8_repaired(std::string_view bytes) {
    if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    unicode::for_each_scalar(bytes, [&](char32_t c, std::size_t, std::size_t) { unicode::append_utf8(out, c); });
    return out;
}

bool valid_queued_turn_request_id(std::string_view request_id) {
    std::string_view rest = unicode::trim_whitespace(request_id);
    if (rest.starts_with("wake-restart-")) {
        rest.remove_prefix(13);
    } else if (rest.starts_with("wake-")) {
        rest.remove_prefix(5);
    }
    return parses_as_uuid(rest);
}

std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    std::size_t seen = 0;
    while (end < text.size() && seen < count) {
        std::size_t length = 0;
        unicode::decode_at(text, end, length);
        end += length;
        ++seen;
    }
    return std::string(text.substr(0, end));
}

std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }

}  // namespace talix::velmarr::commands
