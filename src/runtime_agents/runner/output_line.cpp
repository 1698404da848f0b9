#include "runtime_agents/runner/output_line.h"

#include "process/lossy_utf8.h"

namespace talix::runtime_agents::runner {

std::optional<json::Value> parse_output_line(std::string_view line) {
    json::StrictOptions options;
    options.max_depth = 127;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    options.big_integers = json::BigIntegers::nearest_double;
    auto parsed = json::parse_strict_detailed(process::lossy_utf8(line), options);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

const json::Value* member(const json::Value& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

const json::Value* at_path(const json::Value& value, std::initializer_list<std::string_view> path) {
    const json::Value* at = &value;
    for (auto name : path) {
        at = member(*at, name);
        if (at == nullptr) return nullptr;
    }
    return at;
}

std::optional<std::string> text_member(const json::Value& value, std::string_view name) {
    const json::Value* m = member(value, name);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::string text_or(const json::Value& value, std::string_view name, std::string_view fallback) {
    auto text = text_member(value, name);
    return text ? std::move(*text) : std::string(fallback);
}

std::optional<std::uint64_t> count_member(const json::Value& value, std::string_view name) {
    const json::Value* m = member(value, name);
    if (m == nullptr) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return std::nullopt;
}

std::string remove_ack_markers(std::string_view text) {
    std::string out(text);
    constexpr std::string_view open = "<ondova_ack";
    constexpr std::string_view close = "</ondova_ack";
    std::size_t from = 0;
    while (true) {
        const std::size_t a = out.find(open, from);
        const std::size_t b = out.find(close, from);
        const std::size_t at = std::min(a, b);
        if (at == std::string::npos) break;
        std::size_t length = (at == b) ? close.size() : open.size();
        if (at + length < out.size() && out[at + length] == '>') ++length;
        out.erase(at, length);
        // Removing one may join the pieces around it into a new marker.
        from = at > close.size() ? at - close.size() : 0;
    }
    return out;
}

}  // namespace talix::runtime_agents::runner
