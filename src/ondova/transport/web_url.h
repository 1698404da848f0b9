// URLs of the "http" and "https" schemes parsed as the WHATWG URL Standard
// parses them without a base: tabs and newlines dropped, "\" as "/", any
// run of slashes before the authority, hosts as domains (ASCII lower case),
// IPv4 addresses in every number form ("127.1", "0x7f.0.0.1",
// "2130706433") or bracketed IPv6 addresses, default ports dropped and dot
// segments resolved. Hosts that are not ASCII after percent-decoding are
// refused rather than mapped, so such a URL never names this machine by
// accident. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talix::ondova::transport {

struct WebUrl {
    std::string scheme;  // "http" or "https"
    std::string username;
    std::string password;
    std::string host;  // serialized: a domain, dotted IPv4, or "[...]" IPv6
    std::optional<std::uint32_t> ipv4;
    std::optional<std::array<std::uint16_t, 8>> ipv6;
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;                   // at least "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// None when the text is not a URL of either scheme.
[[nodiscard]] std::optional<WebUrl> parse_web_url(std::string_view text);

// The serialization ("href") of a parsed URL; parsing it gives it back.
[[nodiscard]] std::string serialize_web_url(const WebUrl& url);

}  // namespace talix::ondova::transport
