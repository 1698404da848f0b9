// Who may talk to the continuity listener at all, decided from the head
// alone before any route runs: a request a web page sent (it carries an
// Origin header) is refused, and so is one whose Host names a server other
// than this listener (a DNS-rebinding page reaches the loopback port under
// its own domain name). Pure apart from reading the configured LAN and
// Tailscale URLs from the environment; any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ondova/listener/http_request.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

inline constexpr std::string_view ORIGIN_REFUSED =
    "forbidden_origin: the continuity listener does not answer requests sent by web pages";
inline constexpr std::string_view HOST_REFUSED =
    "misdirected_request: the Host header does not name this continuity listener";

// Whether `host` (a Host header's value: a name or IP, with or without a
// port, IPv6 in brackets) is loopback, the host of one of the record's URLs
// or advertised transports, of a configured LAN or Tailscale URL, or of a
// transport noted for its proof.
[[nodiscard]] bool continuity_host_is_served(const OndovaPairingServerInfo& server, std::string_view host);

// Adds the host of `base_url` to the hosts this listener answers under, for
// a transport being proven before any record lists it (a Tailscale Serve
// site passes its own name on as the Host). Keeps the last few.
void note_continuity_transport_host(std::string_view base_url);

// ORIGIN_REFUSED when an Origin header is present (whatever its value),
// HOST_REFUSED when a Host header names another server; nothing otherwise
// (a request without Host comes from no browser and passes).
[[nodiscard]] Result<void> screen_continuity_request_origin(const OndovaPairingServerInfo& server,
                                                            const HeaderMap& headers);

}  // namespace talix::ondova::listener
