#include "ruvek/store/tool_names.h"

#include "base/unicode.h"

namespace talix::ruvek::store {
namespace {

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <class Keep>
std::string map_characters(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        out.push_back(keep(c) ? static_cast<char>(c) : '_');
    });
    return out;
}

// Collapses "__", trims "_" and keeps the first `limit` characters (all
// ASCII by now).
std::string tidy(std::string mapped, std::size_t limit) {
    std::string out;
    for (char c : mapped) {
        if (c == '_' && !out.empty() && out.back() == '_') continue;
        out.push_back(c);
    }
    const std::size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    const std::size_t last = out.find_last_not_of('_');
    out = out.substr(first, last - first + 1);
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace

std::string mcp_registry_tool_id(std::string_view text) {
    return map_characters(text, [](char32_t c) { return is_ascii_alnum(c) || c == '-'; });
}

std::string mcp_server_slug(std::string_view text) { return map_characters(text, is_ascii_alnum); }

std::string skill_tool_id(std::string_view name) {
    const std::string slug = tidy(mcp_registry_tool_id(unicode::ascii_lower(unicode::trim_whitespace(name))), 160);
    return slug.empty() ? "skill.untitled" : "skill." + slug;
}

std::string mcp_server_id_from_name(std::string_view name) {
    const std::string slug = tidy(mcp_server_slug(unicode::ascii_lower(unicode::trim_whitespace(name))), 60);
    return slug.empty() ? "server" : slug;
}

}  // namespace talix::ruvek::store
