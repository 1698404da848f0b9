// What a dashboard's Tailscale route is made of, as pure functions of the
// remote machine's answers: the MagicDNS name read from `tailscale status
// --json`, the verdict on what `tailscale serve` printed, the Serve-enable
// link in a message, and the setup- and operator-required routes that record
// what the user has to do next. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "machines/commands/dashboard_routes.h"

namespace talix::machines::commands {

inline constexpr std::string_view TAILSCALE_SERVE_ENABLE_PREFIX = "https://login.tailscale.com/f/serve?";
inline constexpr std::string_view TAILSCALE_OPERATOR_COMMAND = "sudo tailscale set --operator=$USER";

// Both trimmed; the non-empty ones joined by a line feed, output first.
[[nodiscard]] std::string combine_command_output(std::string_view out, std::string_view err);

// The first whitespace-separated word starting with the Serve-enable prefix,
// with quotes and parentheses stripped from both ends; none when absent or
// empty after stripping.
[[nodiscard]] std::optional<std::string> tailscale_enable_link(std::string_view detail);

// "Self"."DNSName" of the whole output read as one JSON value, trailing dots
// removed. Errors: the JSON reader's sentence for text that is not one JSON
// value (kind unreadable), or none for a missing, non-text or all-dots name.
struct MagicDnsRead {
    std::optional<std::string> name;
    std::optional<std::string> unreadable;  // the parser's sentence
};
[[nodiscard]] MagicDnsRead read_magic_dns_name(std::string_view status_stdout);

// What a publish run's combined text and exit status call for.
enum class PublishVerdict { published, operator_required, serve_disabled };
[[nodiscard]] PublishVerdict classify_publish_output(std::string_view combined, bool success);

// The port alone for http, "https+insecure://localhost:<port>" for https.
[[nodiscard]] std::string tailscale_serve_target(const TunnelPlan& plan);

[[nodiscard]] DashboardRoute tailscale_setup_required_route(std::string_view ssh_target, std::string_view original_url,
                                                            std::uint16_t port, std::string_view status,
                                                            std::string_view detail);
[[nodiscard]] DashboardRoute tailscale_operator_required_route(std::string_view ssh_target,
                                                               std::string_view original_url, std::uint16_t port,
                                                               std::string_view status, std::string_view detail);

}  // namespace talix::machines::commands

namespace talix::workspace {
struct Machine;
}

namespace talix::machines::commands {

// Publishes the dashboard through Tailscale Serve on the machine, unless the
// page already answers from here: reads the machine's Tailscale status over
// ssh, runs `tailscale serve` for the page's port and checks the Serve URL.
// What the user must set up is a route, not an error; errors are a URL that
// cannot be routed, "Remote Tailscale is not installed." and the ssh
// runner's own.
[[nodiscard]] Result<DashboardRoute> resolve_dashboard_route_with_tailscale(std::string_view ssh_target,
                                                                           std::string_view original_url);
// Grants the remote user the operator role with sudo, the machine's stored
// password written to sudo's standard input (never into a route, proof or
// error), then resolves as above with the grant's lines before its proof.
[[nodiscard]] Result<DashboardRoute> grant_tailscale_operator_and_resolve(const workspace::Machine& machine,
                                                                         std::string_view ssh_target,
                                                                         std::string_view original_url);

}  // namespace talix::machines::commands
