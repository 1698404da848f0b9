#include "machines/commands/tailscale_routes.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "machines/ssh.h"
#include "workspace/machines.h"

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

namespace {

// The plan of a URL for a Tailscale route: the tunnel plan's reading with
// this route's own sentences.
Result<TunnelPlan> tailscale_plan(std::string_view original_url) {
    Result<TunnelPlan> plan = plan_dashboard_tunnel(original_url);
    if (plan) return plan;
    if (plan.error().starts_with("Dashboard URL must include")) {
        return fail("Dashboard URL must include or imply a port before TALIX can route it.");
    }
    constexpr std::string_view tunnel_prefix = "Dashboard URL is invalid and cannot be tunneled: ";
    if (plan.error().starts_with(tunnel_prefix)) {
        return fail("Dashboard URL is invalid and cannot be routed with Tailscale: " +
                    plan.error().substr(tunnel_prefix.size()));
    }
    return fail("Dashboard URL is invalid and cannot be routed with Tailscale: " + plan.error());
}

std::string tailscale_host_of(std::string_view original_url) {
    const std::size_t start = original_url.find("://");
    if (start == std::string_view::npos) return "tailscale";
    std::string_view rest = original_url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with("[")) rest = rest.substr(0, rest.find(']') + 1);
    else rest = rest.substr(0, rest.find(':'));
    return rest.empty() ? std::string("tailscale") : std::string(rest);
}

}  // namespace

Result<DashboardRoute> resolve_dashboard_route_with_tailscale(std::string_view ssh_target,
                                                             std::string_view original_url) {
    const TunnelPlan plan = TRY(tailscale_plan(original_url));
    const std::uint16_t port = plan.remote_port;
    if (url_reachable(original_url)) {
        return DashboardRoute{
            .routed_url = std::string(original_url),
            .route_mode = "tailscale",
            .route_status = "tailscale reachable",
            .remote_target = fmt::format("{}:{}", tailscale_host_of(original_url), port),
            .proof_lines = tailscale_proof({fmt::format("ssh_target={}", ssh_target), "mode=tailscale direct",
                                            "sudo=false", "password_used=false",
                                            fmt::format("url={}", original_url), "result=reachable"}),
            .source_line = {}};
    }
    const CommandOutput status = TRY(
        ssh_command_raw(ssh_target, "sh -lc 'command -v tailscale >/dev/null 2>&1 && tailscale status --json'"));
    if (!status.success) {
        const std::string combined = combine_command_output(status.stdout_text, status.stderr_text);
        const std::string lower = unicode::ascii_lower(combined);
        if (lower.empty() || lower.find("not found") != std::string::npos) {
            return fail("Remote Tailscale is not installed.");
        }
        return tailscale_setup_required_route(ssh_target, original_url, port, "tailscale unavailable", combined);
    }
    const MagicDnsRead dns = read_magic_dns_name(status.stdout_text);
    if (dns.unreadable) {
        return tailscale_setup_required_route(ssh_target, original_url, port, "tailscale status unreadable",
                                              *dns.unreadable);
    }
    if (!dns.name) {
        return tailscale_setup_required_route(ssh_target, original_url, port, "tailscale magicdns required",
                                              "Remote Tailscale is running but no MagicDNS name was reported.");
    }
    const CommandOutput publish = TRY(ssh_command_raw(
        ssh_target,
        "sh -lc " + sh_quote(fmt::format("timeout 15s tailscale serve --bg --yes {}", tailscale_serve_target(plan)))));
    const std::string published = combine_command_output(publish.stdout_text, publish.stderr_text);
    switch (classify_publish_output(published, publish.success)) {
        case PublishVerdict::operator_required:
            return tailscale_operator_required_route(ssh_target, original_url, port, "tailscale operator required",
                                                     published);
        case PublishVerdict::serve_disabled:
            return tailscale_setup_required_route(ssh_target, original_url, port, "tailscale serve disabled",
                                                  published);
        case PublishVerdict::published: break;
    }
    const std::string serve_url = fmt::format("https://{}{}", *dns.name, plan.path_and_query);
    if (!url_reachable(serve_url)) {
        return tailscale_setup_required_route(
            ssh_target, original_url, port, "tailscale serve unreachable",
            fmt::format("Tailscale Serve was configured but {} is not reachable yet.", serve_url));
    }
    return DashboardRoute{
        .routed_url = serve_url,
        .route_mode = "tailscale",
        .route_status = "tailscale serve active",
        .remote_target = fmt::format("http://127.0.0.1:{}", port),
        .proof_lines = tailscale_proof({fmt::format("ssh_target={}", ssh_target), "mode=tailscale serve", "sudo=false",
                                        "password_used=false", fmt::format("original_url={}", original_url),
                                        fmt::format("local_url={}", serve_url),
                                        fmt::format("remote_target=http://127.0.0.1:{}", port),
                                        fmt::format("dns_name={}", *dns.name)}),
        .source_line = {}};
}

Result<DashboardRoute> grant_tailscale_operator_and_resolve(const workspace::Machine& machine,
                                                           std::string_view ssh_target,
                                                           std::string_view original_url) {
    const TunnelPlan plan = TRY(tailscale_plan(original_url));
    Result<SecretString> password = workspace::load_machine_password(machine);
    if (!password) {
        return tailscale_operator_required_route(ssh_target, original_url, plan.remote_port,
                                                 "admin credential unavailable", password.error());
    }
    std::string input(password->reveal());
    input += '\n';
    Result<CommandOutput> granted =
        ssh_command_with_stdin(ssh_target, "sudo -S -p '' tailscale set --operator=$USER", input);
    // The copy of the password is cleared as soon as sudo has read it.
    std::fill(input.begin(), input.end(), '\0');
    const CommandOutput grant = TRY(std::move(granted));
    if (!grant.success) {
        return tailscale_operator_required_route(ssh_target, original_url, plan.remote_port,
                                                 "tailscale operator sudo failed",
                                                 combine_command_output(grant.stdout_text, grant.stderr_text));
    }
    DashboardRoute route = TRY(resolve_dashboard_route_with_tailscale(ssh_target, original_url));
    route.proof_lines = tailscale_proof({fmt::format("ssh_target={}", ssh_target), "mode=tailscale operator setup",
                                         "sudo=true", "password_used=true",
                                         fmt::format("operator_command={}", TAILSCALE_OPERATOR_COMMAND)}) +
                        "\n" + route.proof_lines;
    return route;
}

}  // namespace talix::machines::commands
