#include "ondova/transport/tailscale_status.h"

#include <charconv>

#include "base/json.h"
#include "base/unicode.h"
#include "ondova/transport/web_url.h"

namespace talix::ondova::transport {

namespace {

std::string_view without_trailing(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

// A member of an object; null for anything else, as a missing member reads.
const json::Value& member(const json::Value& value, const char* name) {
    static const json::Value NONE;
    if (!value.is_object()) return NONE;
    const auto found = value.find(name);
    return found == value.end() ? NONE : *found;
}

}  // namespace

Result<OndovaTailscaleIdentity> parse_tailscale_identity(std::string_view status_output) {
    const auto parsed = json::parse_strict(status_output);
    if (!parsed) return fail("tailscale_status_unreadable: Tailscale returned invalid status JSON");
    OndovaTailscaleIdentity identity;
    const json::Value& state = member(*parsed, "BackendState");
    identity.running =
        state.is_string() && unicode::equals_ignoring_ascii_case(state.get_ref<const std::string&>(), "Running");
    const json::Value& self = member(*parsed, "Self");
    if (const json::Value& dns = member(self, "DNSName"); dns.is_string()) {
        const std::string_view name = without_trailing(dns.get_ref<const std::string&>(), '.');
        if (!name.empty()) identity.dns_name = std::string(name);
    }
    if (const json::Value& ips = member(self, "TailscaleIPs"); ips.is_array()) {
        for (const json::Value& ip : ips) {
            if (ip.is_string() && !ip.get_ref<const std::string&>().empty()) identity.tailscale_ips.push_back(ip);
        }
    }
    return identity;
}

Result<OndovaServeState> parse_tailscale_serve_status(std::string_view serve_output, std::string_view dns_name,
                                                      std::uint16_t listener_port) {
    if (!unicode::is_valid_utf8(serve_output)) {
        return fail("tailscale_serve_status_unreadable: status output was not UTF-8");
    }
    const std::string_view text = unicode::trim_whitespace(serve_output);
    if (unicode::equals_ignoring_ascii_case(text, "no serve config")) return OndovaServeState::no_serve_config;
    const auto parsed = json::parse_strict(text);
    if (!parsed) return fail("tailscale_serve_status_unreadable: Tailscale returned invalid Serve status JSON");
    if (!parsed->is_object()) return fail("tailscale_serve_status_unreadable: Serve status must be a JSON object");
    if (parsed->empty()) return OndovaServeState::no_serve_config;

    const std::string site = std::string(without_trailing(dns_name, '.')) + ":443";
    const json::Value& web = member(*parsed, "Web");
    if (!web.is_object()) return OndovaServeState::other_configuration;
    for (const auto& [name, entry] : web.items()) {
        if (!unicode::equals_ignoring_ascii_case(name, site)) continue;
        const json::Value& root = member(member(entry, "Handlers"), "/");
        if (!root.is_object() || root.size() != 1) return OndovaServeState::other_configuration;
        const json::Value& proxy = member(root, "Proxy");
        if (proxy.is_string() && is_pairing_listener_target(proxy.get_ref<const std::string&>(), listener_port)) {
            return OndovaServeState::route_to_listener;
        }
        return OndovaServeState::other_configuration;
    }
    return OndovaServeState::other_configuration;
}

std::optional<std::uint16_t> tailscale_serve_route_port(std::string_view serve_output, std::string_view dns_name) {
    if (!unicode::is_valid_utf8(serve_output)) return std::nullopt;
    const auto parsed = json::parse_strict(unicode::trim_whitespace(serve_output));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const std::string site = std::string(without_trailing(dns_name, '.')) + ":443";
    const json::Value& web = member(*parsed, "Web");
    if (!web.is_object()) return std::nullopt;
    for (const auto& [name, entry] : web.items()) {
        if (!unicode::equals_ignoring_ascii_case(name, site)) continue;
        const json::Value& handlers = member(entry, "Handlers");
        if (!handlers.is_object() || handlers.size() != 1) return std::nullopt;
        const json::Value& root = member(handlers, "/");
        if (!root.is_object() || root.size() != 1) return std::nullopt;
        const json::Value& proxy = member(root, "Proxy");
        if (!proxy.is_string()) return std::nullopt;
        const std::string_view target = without_trailing(unicode::trim_whitespace(proxy.get_ref<const std::string&>()), '/');
        const std::size_t colon = target.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        unsigned port = 0;
        const char* begin = target.data() + colon + 1;
        const char* end = target.data() + target.size();
        const auto [stop, error] = std::from_chars(begin, end, port);
        if (error != std::errc() || stop != end || port == 0 || port > 65535) return std::nullopt;
        if (!is_pairing_listener_target(target, static_cast<std::uint16_t>(port))) return std::nullopt;
        return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

bool is_pairing_listener_target(std::string_view target, std::uint16_t listener_port) {
    const std::string_view trimmed = without_trailing(unicode::trim_whitespace(target), '/');
    const std::string port = std::to_string(listener_port);
    for (const std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
        if (unicode::equals_ignoring_ascii_case(trimmed, std::string(host) + port)) return true;
    }
    const auto url = parse_web_url(trimmed);
    if (!url || url->scheme != "http") return false;
    const bool loopback = (url->ipv4 && (*url->ipv4 >> 24) == 127) ||
                          (url->ipv6 && *url->ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}) ||
                          (!url->ipv4 && !url->ipv6 && url->host == "localhost");
    return loopback && url->port.value_or(80) == listener_port && url->path == "/" && !url->query &&
           !url->fragment && url->username.empty() && url->password.empty();
}

}  // namespace talix::ondova::transport
