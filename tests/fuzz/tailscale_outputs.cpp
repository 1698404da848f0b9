// Fuzzes what the `tailscale` program prints and what its Serve
// configuration names as a proxy target: the first byte picks the status
// reader, the Serve status reader (with the port of its lone route) or the
// target rule with its URL parser.
// Readers give a value or one of their sentences; a parsed URL serializes
// to a text that parses to the same serialization.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ondova/transport/tailscale_status.h"
#include "ondova/transport/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::transport;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            const auto identity = parse_tailscale_identity(text);
            if (identity) {
                fuzz::check(!identity->dns_name || (!identity->dns_name->empty() && !identity->dns_name->ends_with('.')),
                            "a DNS name is never blank and has no trailing dot");
                for (const auto& ip : identity->tailscale_ips) fuzz::check(!ip.empty(), "no blank address");
            } else {
                fuzz::check(identity.error() == "tailscale_status_unreadable: Tailscale returned invalid status JSON",
                            "the status sentence");
            }
            break;
        }
        case 1: {
            const auto state = parse_tailscale_serve_status(text, "desk.tail1.ts.net.", 1456);
            if (!state) {
                fuzz::check(state.error().starts_with("tailscale_serve_status_unreadable: "), "a Serve status sentence");
            }
            // The port a lone route names is the one the status reader
            // accepts as the listener's.
            if (const auto port = tailscale_serve_route_port(text, "desk.tail1.ts.net.")) {
                const auto routed = parse_tailscale_serve_status(text, "desk.tail1.ts.net.", *port);
                fuzz::check(routed && *routed == OndovaServeState::route_to_listener, "the route names its port");
            }
            break;
        }
        default: {
            const bool listener = is_pairing_listener_target(text, 1456);
            if (const auto url = parse_web_url(text)) {
                const std::string href = serialize_web_url(*url);
                const auto again = parse_web_url(href);
                fuzz::check(again.has_value() && serialize_web_url(*again) == href, "a serialized URL parses to itself");
                if (url->path == "/" && !url->query && !url->fragment) {
                    fuzz::check(is_pairing_listener_target(href, 1456) == listener,
                                "the rule answers the same for the serialized URL");
                }
            }
            break;
        }
    }
    return 0;
}
