#include "runtime_agents/names.h"

#include <unicode/uchar.h>

#include "base/unicode.h"
#include "common/ids.h"

namespace talix::runtime_agents::store {

namespace {

constexpr std::string_view RUNTIME_IDS[] = {"claude", "codex", "grok"};

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Letters and digits of any script: the Alphabetic property or a numeric
// general category (Nd, Nl, No).
bool unicode_alphanumeric(char32_t c) {
    const auto scalar = static_cast<UChar32>(c);
    return u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC) != 0 || (U_GET_GC_MASK(scalar) & U_GC_N_MASK) != 0;
}

bool kept_in_folder_name(char32_t c) {
    return unicode_alphanumeric(c) || c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool known_runtime_id(std::string_view runtime_id) {
    for (std::string_view known : RUNTIME_IDS)
        if (runtime_id == known) return true;
    return false;
}

std::string derive_agent_id(std::string_view owner_account_ref, std::string_view runtime_id,
                            std::string_view client_connection_id) {
    std::string material(owner_account_ref);
    material += '\n';
    material += client_connection_id;
    std::string id(AGENT_ID_PREFIX);
    id += runtime_id;
    id += '.';
    id += sha256_hex(material).substr(0, AGENT_ID_HEX_DIGITS);
    return id;
}

bool valid_agent_id(std::string_view agent_id) {
    if (!agent_id.starts_with(AGENT_ID_PREFIX)) return false;
    std::string_view rest = agent_id.substr(AGENT_ID_PREFIX.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !known_runtime_id(rest.substr(0, dot))) return false;
    const std::string_view digits = rest.substr(dot + 1);
    if (digits.size() != AGENT_ID_HEX_DIGITS) return false;
    for (char c : digits)
        if (!lower_hex(c)) return false;
    return true;
}

std::string_view default_display_name(std::string_view runtime_id) {
    if (runtime_id == "codex") return "Codex";
    if (runtime_id == "claude") return "Claude";
    return "Grok";
}

ApiResult<std::string> validate_display_name(const std::optional<std::string_view>& name,
                                             std::string_view runtime_id) {
    std::string_view chosen = name ? unicode::trim_whitespace(*name) : std::string_view();
    if (chosen.empty()) chosen = default_display_name(runtime_id);
    // Ill-formed UTF-8 would later break every JSON answer that carries the
    // name, so it is refused like a control character.
    if (!unicode::is_valid_utf8(chosen) || unicode::scalar_count(chosen) > DISPLAY_NAME_MAX_CHARACTERS)
        return std::unexpected(ApiError::invalid(INVALID_DISPLAY_NAME_MESSAGE));
    bool has_control = false;
    unicode::for_each_scalar(chosen, [&](char32_t c, std::size_t, std::size_t) {
        if (control_character(c)) has_control = true;
    });
    if (has_control) return std::unexpected(ApiError::invalid(INVALID_DISPLAY_NAME_MESSAGE));
    return std::string(chosen);
}

std::string folder_name(std::string_view display_name) {
    std::string walked;
    unicode::for_each_scalar(display_name, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (c != U'\uFFFD' && kept_in_folder_name(c)) {
            walked.append(display_name.substr(offset, length));
        } else if (!walked.empty() && walked.back() != ' ') {
            walked += ' ';
        }
    });
    std::string_view name = walked;
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.remove_prefix(1);
    name = unicode::trim_whitespace(unicode::first_scalars(name, FOLDER_NAME_MAX_CHARACTERS));
    if (name.empty() || name == "." || name == "..") return std::string(DEFAULT_FOLDER_NAME);
    return std::string(name);
}

}  // namespace talix::runtime_agents::store
