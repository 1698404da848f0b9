#include "ondova/listener/request_origin.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "base/unicode.h"
#include "ondova/transport/https_urls.h"
#include "ondova/transport/web_url.h"

namespace talix::ondova::listener {

namespace {

// The host part of a Host value, brackets and port removed, lower case.
std::string host_without_port(std::string_view value) {
    value = unicode::trim_whitespace(value);
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return {};
        return unicode::ascii_lower(value.substr(1, close - 1));
    }
    const std::size_t colon = value.find(':');
    // A second colon without brackets is no host[:port] form.
    if (colon != std::string_view::npos && value.find(':', colon + 1) != std::string_view::npos) return {};
    std::string host = unicode::ascii_lower(value.substr(0, colon));
    // A fully qualified name may end in one dot.
    if (host.ends_with('.')) host.pop_back();
    return host;
}

std::string url_host(std::string_view url) {
    const auto parsed = transport::parse_web_url(url);
    if (!parsed) return {};
    return host_without_port(parsed->host);
}

constexpr std::size_t NOTED_HOSTS = 8;

std::mutex g_noted_mutex;
std::deque<std::string> g_noted_hosts;

bool noted(const std::string& host) {
    std::lock_guard lock(g_noted_mutex);
    return std::find(g_noted_hosts.begin(), g_noted_hosts.end(), host) != g_noted_hosts.end();
}

bool is_loopback_name(std::string_view host) {
    return host == "localhost" || host.ends_with(".localhost") || transport::is_loopback_ip_text(host);
}

}  // namespace

void note_continuity_transport_host(std::string_view base_url) {
    std::string host = url_host(base_url);
    if (host.empty() || noted(host)) return;
    std::lock_guard lock(g_noted_mutex);
    g_noted_hosts.push_back(std::move(host));
    while (g_noted_hosts.size() > NOTED_HOSTS) g_noted_hosts.pop_front();
}

bool continuity_host_is_served(const OndovaPairingServerInfo& server, std::string_view value) {
    const std::string host = host_without_port(value);
    if (host.empty()) return false;
    if (is_loopback_name(host)) return true;
    const auto matches = [&](std::string_view url) { return !url.empty() && url_host(url) == host; };
    if (matches(server.server_url) || matches(server.localhost_url) || matches(server.emulator_url)) return true;
    for (const auto& url : server.lan_urls)
        if (matches(url)) return true;
    for (const auto& url : server.all_urls)
        if (matches(url)) return true;
    for (const auto& transport : server.transports)
        if (matches(transport.base_url)) return true;
    if (noted(host)) return true;
    for (const auto variable : {transport::LAN_HTTPS_URLS_VARIABLE, transport::TAILSCALE_HTTPS_URL_VARIABLE})
        for (const auto& url : transport::configured_https_urls(variable))
            if (matches(url)) return true;
    // A listener bound to one address of its own answers under it.
    if (server.bind_host == "0.0.0.0" || server.bind_host == "::") return false;
    return !server.bind_host.empty() && host_without_port(server.bind_host.find(':') != std::string::npos
                                                              ? "[" + server.bind_host + "]"
                                                              : server.bind_host) == host;
}

Result<void> screen_continuity_request_origin(const OndovaPairingServerInfo& server, const HeaderMap& headers) {
    if (headers.contains("origin")) return fail(std::string(ORIGIN_REFUSED));
    const auto host = headers.find("host");
    if (host != headers.end() && !continuity_host_is_served(server, host->second)) return fail(std::string(HOST_REFUSED));
    return {};
}

}  // namespace talix::ondova::listener
