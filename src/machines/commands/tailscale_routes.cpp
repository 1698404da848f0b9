#include "machines/commands/tailscale_routes.h"

#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"

namespace talix::machines::commands {

namespace {

bool is_link_wrapper(char c) { return c == '\'' || c == '"' || c == '(' || c == ')'; }

std::string tailscale_proof(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

}  // namespace

std::string combine_command_output(std::string_view out, std::string_view err) {
    const std::string_view a = unicode::trim_whitespace(out);
    const std::string_view b = unicode::trim_whitespace(err);
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    return fmt::format("{}\n{}", a, b);
}

std::optional<std::string> tailscale_enable_link(std::string_view detail) {
    std::size_t i = 0;
    while (i < detail.size()) {
        const std::size_t space = unicode::white_space_length_at(detail, i);
        if (space > 0) {
            i += space;
            continue;
        }
        std::size_t end = i;
        while (end < detail.size() && unicode::white_space_length_at(detail, end) == 0) ++end;
        // Quotes and parentheses around the word are not part of the link,
        // so a quoted link is found as well as a bare one.
        std::string_view link = detail.substr(i, end - i);
        i = end;
        while (!link.empty() && is_link_wrapper(link.front())) link.remove_prefix(1);
        while (!link.empty() && is_link_wrapper(link.back())) link.remove_suffix(1);
        if (link.starts_with(TAILSCALE_SERVE_ENABLE_PREFIX)) return std::string(link);
    }
    return std::nullopt;
}

MagicDnsRead read_magic_dns_name(std::string_view status_stdout) {
    Result<json::Value> parsed = json::parse_strict(status_stdout);
    if (!parsed) return MagicDnsRead{.name = std::nullopt, .unreadable = parsed.error()};
    const json::Value& value = *parsed;
    if (!value.is_object()) return {};
    const auto self = value.find("Self");
    if (self == value.end() || !self->is_object()) return {};
    const auto dns = self->find("DNSName");
    if (dns == self->end() || !dns->is_string()) return {};
    std::string name = dns->get<std::string>();
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return {};
    return MagicDnsRead{.name = std::move(name), .unreadable = std::nullopt};
}

PublishVerdict classify_publish_output(std::string_view combined, bool success) {
    const std::string lower = unicode::ascii_lower(combined);
    if (lower.find("access denied") != std::string::npos || lower.find("set --operator") != std::string::npos) {
        return PublishVerdict::operator_required;
    }
    if (!success || lower.find("serve is not enabled") != std::string::npos) return PublishVerdict::serve_disabled;
    return PublishVerdict::published;
}

std::string tailscale_serve_target(const TunnelPlan& plan) {
    if (plan.scheme == "https") return fmt::format("https+insecure://localhost:{}", plan.remote_port);
    return std::to_string(plan.remote_port);
}

DashboardRoute tailscale_setup_required_route(std::string_view ssh_target, std::string_view original_url,
                                              std::uint16_t port, std::string_view status, std::string_view detail) {
    const std::optional<std::string> link = tailscale_enable_link(detail);
    std::vector<std::string> lines = {fmt::format("ssh_target={}", ssh_target), "mode=tailscale setup required",
                                      "sudo=false", "password_used=false",
                                      fmt::format("original_url={}", original_url),
                                      fmt::format("remote_target=127.0.0.1:{}", port)};
    if (link) lines.push_back(fmt::format("tailscale_enable_url={}", *link));
    if (const std::string_view d = unicode::trim_whitespace(detail); !d.empty()) lines.emplace_back(d);
    return DashboardRoute{.routed_url = std::string(original_url),
                          .route_mode = "tailscale-setup-required",
                          .route_status = std::string(status),
                          .remote_target = fmt::format("127.0.0.1:{}", port),
                          .proof_lines = tailscale_proof(lines),
                          .source_line = link ? fmt::format("tailscale_enable_url={}", *link) : std::string()};
}

DashboardRoute tailscale_operator_required_route(std::string_view ssh_target, std::string_view original_url,
                                                 std::uint16_t port, std::string_view status,
                                                 std::string_view detail) {
    std::vector<std::string> lines = {fmt::format("ssh_target={}", ssh_target), "mode=tailscale operator required",
                                      "sudo=true", "password_used=false",
                                      fmt::format("original_url={}", original_url),
                                      fmt::format("remote_target=127.0.0.1:{}", port),
                                      fmt::format("tailscale_operator_command={}", TAILSCALE_OPERATOR_COMMAND)};
    if (const std::string_view d = unicode::trim_whitespace(detail); !d.empty()) lines.emplace_back(d);
    return DashboardRoute{.routed_url = std::string(original_url),
                          .route_mode = "tailscale-operator-required",
                          .route_status = std::string(status),
                          .remote_target = fmt::format("127.0.0.1:{}", port),
                          .proof_lines = tailscale_proof(lines),
                          .source_line = fmt::format("tailscale_operator_command={}", TAILSCALE_OPERATOR_COMMAND)};
}

}  // namespace talix::machines::commands
