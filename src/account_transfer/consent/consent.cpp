#include "account_transfer/consent/consent.h"

#include <algorithm>

#include "base/unicode.h"

namespace talix::account_transfer::consent {

namespace {

constexpr std::size_t MAX_LOGIN_SCALARS = 254;
constexpr std::size_t MAX_DISPLAY_NAME_SCALARS = 64;
constexpr std::size_t MIN_TRANSFER_ID_BYTES = 4;
constexpr std::size_t MAX_TRANSFER_ID_BYTES = 72;
constexpr std::string_view TRANSFER_ID_PREFIX = "aat_";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<Password> Password::make(std::string candidate) {
    const bool accepted = !candidate.empty() && candidate.size() <= MAX_PASSWORD_BYTES &&
                          candidate.find('\0') == std::string::npos;
    if (!accepted) {
        secure_wipe(candidate);
        return fail(std::string(PASSWORD_REQUIRED));
    }
    return Password(SecretString(std::move(candidate)));
}

bool valid_login(std::string_view login) {
    const std::string_view trimmed = unicode::trim_whitespace(login);
    if (trimmed.empty() || unicode::scalar_count(trimmed) > MAX_LOGIN_SCALARS) return false;
    if (trimmed.front() == '-') return false;
    bool ok = true;
    unicode::for_each_scalar(trimmed, [&](char32_t c, std::size_t, std::size_t) {
        if (unicode::is_white_space(c) || is_control(c)) ok = false;
    });
    return ok;
}

bool valid_transfer_id(std::string_view id) {
    if (id.size() < MIN_TRANSFER_ID_BYTES || id.size() > MAX_TRANSFER_ID_BYTES) return false;
    if (!id.starts_with(TRANSFER_ID_PREFIX)) return false;
    return std::all_of(id.begin(), id.end(), id_byte);
}

bool valid_display_name(std::string_view name) {
    const std::string_view trimmed = unicode::trim_whitespace(name);
    if (trimmed.empty() || unicode::scalar_count(trimmed) > MAX_DISPLAY_NAME_SCALARS) return false;
    bool ok = true;
    unicode::for_each_scalar(trimmed, [&](char32_t c, std::size_t, std::size_t) {
        if (is_control(c)) ok = false;
    });
    return ok;
}

}  // namespace talix::account_transfer::consent
