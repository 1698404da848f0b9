#include "ondova/transport/https_urls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/unicode.h"
#include "base/unique_fd.h"
#include "ondova/transport/web_url.h"

namespace talix::ondova::transport {

namespace {

std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

constexpr std::array<std::uint16_t, 8> IPV6_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::uint32_t EMULATOR_HOST = (10u << 24) | (0u << 16) | (2u << 8) | 2u;

}  // namespace

std::optional<std::string> normalize_https_url(std::string_view text) {
    auto url = parse_web_url(unicode::trim_whitespace(text));
    if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
    // A base URL never needs credentials; one that holds them would carry
    // them into every advertised transport and pairing payload.
    if (!url->username.empty() || !url->password.empty()) return std::nullopt;
    if (url->ipv4 && ((*url->ipv4 >> 24) == 127 || *url->ipv4 == EMULATOR_HOST)) return std::nullopt;
    if (url->ipv6 && *url->ipv6 == IPV6_LOOPBACK) return std::nullopt;
    if (!url->ipv4 && !url->ipv6 && unicode::equals_ignoring_ascii_case(url->host, "localhost")) return std::nullopt;
    url->path = "/";
    url->query.reset();
    url->fragment.reset();
    std::string serialized = serialize_web_url(*url);
    while (!serialized.empty() && serialized.back() == '/') serialized.pop_back();
    return serialized;
}

std::vector<std::string> configured_https_urls(std::string_view variable) {
    const char* value = std::getenv(std::string(variable).c_str());
    std::vector<std::string> urls;
    if (value == nullptr) return urls;
    std::string_view rest(value);
    while (urls.size() < MAX_CONFIGURED_URLS) {
        const std::size_t comma = rest.find(',');
        if (auto url = normalize_https_url(rest.substr(0, comma))) urls.push_back(std::move(*url));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return urls;
}

bool tailscale_url_matches_state(std::string_view url, const std::optional<std::string>& dns_name,
                                 const std::vector<std::string>& ips) {
    const auto parsed = parse_web_url(unicode::trim_whitespace(url));
    if (!parsed || parsed->host.empty()) return false;
    const std::string_view host = without_brackets(parsed->host);
    if (dns_name && unicode::equals_ignoring_ascii_case(*dns_name, host)) return true;
    return std::any_of(ips.begin(), ips.end(), [&](const std::string& ip) {
        return unicode::equals_ignoring_ascii_case(without_brackets(ip), host);
    });
}

void push_unique_string(std::vector<std::string>& list, std::string_view text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

std::vector<identity::OndovaAdvertisedTransport> ranked_ondova_transports(
    std::vector<identity::OndovaAdvertisedTransport> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    return candidates;
}

std::optional<std::string> probe_lan_address() {
    UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(53);
    ::inet_pton(AF_INET, "1.1.1.1", &target.sin_addr);
    // A UDP connect only picks the route; no packet leaves.
    if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    if (local.ss_family != AF_INET) return std::nullopt;
    const std::uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr);
    const bool loopback = (ip >> 24) == 127;
    const bool link_local = (ip >> 16) == ((169u << 8) | 254u);
    const bool tailscale_range = (ip >> 22) == ((100u << 2) | (64u >> 6));
    if (loopback || link_local || tailscale_range || ip == 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
    return std::string(text);
}

bool is_loopback_ip_text(std::string_view text) {
    const std::string host(without_brackets(text));
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace talix::ondova::transport
