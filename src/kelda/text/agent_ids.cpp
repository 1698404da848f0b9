#include "kelda/text/agent_ids.h"

#include <charconv>
#include <system_error>

#include "base/json.h"

namespace talix::kelda {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim_space(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

}  // namespace

bool is_installation_id(std::string_view text) {
    if (text.size() != 16 && text.size() != 32) return false;
    for (char c : text)
        if (!is_hex_digit(c)) return false;
    return true;
}


std::string safe_kelda_hostname(std::string_view host) {
    std::string out;
    for (char c : trim_space(host)) {
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
        else
            out += '-';
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return "computer";
    out = out.substr(first, out.find_last_not_of('-') - first + 1);
    if (out.size() > 18) out.resize(18);
    return out;
}


std::optional<std::string> kelda_retry_suffix(std::string_view base, std::string_view candidate) {
    if (candidate.size() <= base.size() + 1 || !candidate.starts_with(base) || candidate[base.size()] != '.')
        return std::nullopt;
    const auto rest = candidate.substr(base.size() + 1);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || end != rest.data() + rest.size() || number == 0) return std::nullopt;
    if (std::to_string(number) != rest) return std::nullopt;
    return std::string(rest);
}

bool kelda_agent_id_matches(std::string_view candidate, std::string_view base) {
    if (candidate == base) return true;
    if (kelda_retry_suffix(base, candidate)) return true;
    if (candidate.size() != base.size() + 9 || !candidate.starts_with(base) || candidate[base.size()] != '.')
        return false;
    for (char c : candidate.substr(base.size() + 1))
        if (!is_hex_digit(c)) return false;
    return true;
}

bool kelda_agent_id_matches_any(std::string_view candidate, const std::vector<std::string>& bases) {
    for (const auto& base : bases)
        if (kelda_agent_id_matches(candidate, base)) return true;
    return false;
}

std::string next_kelda_agent_id(const std::vector<std::string>& agent_ids, std::string_view primary_base) {
    bool base_taken = false;
    std::set<std::uint64_t> used;
    for (const auto& id : agent_ids) {
        if (id == primary_base) base_taken = true;
        if (auto suffix = kelda_retry_suffix(primary_base, id)) used.insert(std::stoull(*suffix));
    }
    if (!base_taken) return std::string(primary_base);
    std::uint64_t next = 1;
    while (used.contains(next)) ++next;
    return std::string(primary_base) + "." + std::to_string(next);
}

std::optional<std::set<std::string>> read_detection_report(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto runtimes = parsed->find("runtimes");
    if (runtimes == parsed->end() || !runtimes->is_object()) return std::nullopt;
    std::set<std::string> installed;
    for (const auto& [id, value] : runtimes->items()) {
        if (!value.is_object()) continue;
        const auto flag = value.find("installed");
        if (flag != value.end() && flag->is_boolean() && flag->get<bool>()) installed.insert(id);
    }
    return installed;
}

}  // namespace talix::kelda
