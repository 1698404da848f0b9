// Readers of the `tailscale` program's two JSON outputs (the node's status
// and its Serve configuration) and the rule that decides whether a Serve
// proxy target is this desktop's continuity listener. The outputs are
// outside input: every reader gives a value or one sentence. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::ondova::transport {

// From `tailscale status --json`.
struct OndovaTailscaleIdentity {
    std::vector<std::string> tailscale_ips;  // "Self"."TailscaleIPs", non-empty texts in order
    std::optional<std::string> dns_name;     // "Self"."DNSName" without trailing dots
    bool running = false;                    // "BackendState" is "Running" in any ASCII case

    friend bool operator==(const OndovaTailscaleIdentity&, const OndovaTailscaleIdentity&) = default;
};

// What `tailscale serve status --json` says about this node's HTTPS site.
enum class OndovaServeState {
    no_serve_config,     // nothing is served at all
    route_to_listener,   // the site on port 443 proxies "/" to this listener and nothing else
    other_configuration, // anything else
};

[[nodiscard]] Result<OndovaTailscaleIdentity> parse_tailscale_identity(std::string_view status_output);

[[nodiscard]] Result<OndovaServeState> parse_tailscale_serve_status(std::string_view serve_output,
                                                                    std::string_view dns_name,
                                                                    std::uint16_t listener_port);

// The loopback port this node's HTTPS site proxies "/" to, when the site on
// port 443 holds exactly that one route and its target passes
// is_pairing_listener_target for that port; none otherwise (no route, other
// handlers, another kind of target, unreadable output).
[[nodiscard]] std::optional<std::uint16_t> tailscale_serve_route_port(std::string_view serve_output,
                                                                      std::string_view dns_name);

// Whether a Serve proxy target names the loopback listener on `listener_port`
// over plain HTTP: "127.0.0.1:<port>", "localhost:<port>", "[::1]:<port>", or
// an http URL whose host is loopback (any IPv4 form of 127.0.0.0/8, ::1,
// localhost), whose port is the listener's, with no user, path, query or
// fragment.
[[nodiscard]] bool is_pairing_listener_target(std::string_view target, std::uint16_t listener_port);

}  // namespace talix::ondova::transport
