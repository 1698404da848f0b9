#include "ondova/listener/request_helpers.h"

#include "base/unicode.h"
#include "ondova/listener/http_reply.h"

namespace talix::ondova::listener {

namespace {

constexpr std::string_view TRANSFERRED_FILE = "Transferred file";
constexpr std::size_t SAFE_NAME_CHARACTERS = 160;

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::string> signed_continuity_header(const HeaderMap& headers, std::string_view name) {
    const auto found = headers.find(name);
    if (found != headers.end()) {
        const std::string_view value = unicode::trim_whitespace(found->second);
        if (!value.empty()) return std::string(value);
    }
    return fail("invalid_request_signature: missing " + std::string(name));
}

bool continuity_header_id_is_valid(std::string_view id) {
    if (id.size() < 3 || id.size() > 128 || !is_ascii_lower(id.front())) return false;
    for (const char c : id)
        if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '.' && c != '-' && c != ':' && c != '_') return false;
    return true;
}

std::optional<std::string> continuity_peer_device_id(std::string_view body) {
    const auto parsed = json_body(body);
    if (!parsed) return std::nullopt;
    if (auto source = json_string(*parsed, "sourceDeviceId")) return source;
    return json_string(*parsed, "deviceId");
}

std::string continuity_safe_file_name(std::string_view name) {
    std::string_view piece;
    std::size_t end = name.size();
    for (;;) {
        const std::size_t slash = end == 0 ? std::string_view::npos : name.find_last_of("/\\", end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view candidate = name.substr(start, end - start);
        if (!candidate.empty() && candidate != "." && candidate != "..") {
            piece = candidate;
            break;
        }
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    if (piece.empty()) return std::string(TRANSFERRED_FILE);
    std::string kept;
    std::size_t count = 0;
    unicode::for_each_scalar(piece, [&](char32_t c, std::size_t, std::size_t) {
        if (count == SAFE_NAME_CHARACTERS || c < 32 || (c >= 127 && c < 160)) return;
        unicode::append_utf8(kept, c);
        ++count;
    });
    if (unicode::trim_whitespace(kept).empty()) return std::string(TRANSFERRED_FILE);
    return kept;
}

std::string credential_key_form(std::string_view name) {
    std::string form;
    for (const char c : name) {
        const char lower = unicode::ascii_lower(c);
        if (is_ascii_lower(lower) || is_ascii_digit(lower)) form.push_back(lower);
    }
    return form;
}

}  // namespace talix::ondova::listener
