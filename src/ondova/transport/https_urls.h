// The HTTPS base URLs under which the phone may reach the continuity
// listener: their normal form (no loopback or emulator host, no path, no
// trailing slash), the lists the environment configures, the match of a URL
// against Tailscale's names, the ranking of candidate transports, and the
// LAN address probe. Pure apart from reading the environment and the probe's
// socket; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondova/identity/documents.h"

namespace talix::ondova::transport {

inline constexpr std::string_view TAILSCALE_HTTPS_URL_VARIABLE = "TALIX_CONTINUITY_TAILSCALE_HTTPS_URL";
inline constexpr std::string_view LAN_HTTPS_URLS_VARIABLE = "TALIX_CONTINUITY_LAN_HTTPS_URLS";
inline constexpr std::size_t MAX_CONFIGURED_URLS = 4;
inline constexpr std::int64_t TAILSCALE_PRIORITY = 0;
inline constexpr std::int64_t LAN_PRIORITY = 10;

// "https://host[:port]" of an https URL whose host is not loopback,
// localhost or the emulator's 10.0.2.2 and that holds no user information;
// none otherwise.
[[nodiscard]] std::optional<std::string> normalize_https_url(std::string_view text);

// The first MAX_CONFIGURED_URLS normalized URLs of the comma-separated list
// in the variable (duplicates kept); empty when unset.
[[nodiscard]] std::vector<std::string> configured_https_urls(std::string_view variable);

// Whether the URL's host is the DNS name or one of the IP texts (ASCII case
// ignored, brackets stripped).
[[nodiscard]] bool tailscale_url_matches_state(std::string_view url, const std::optional<std::string>& dns_name,
                                               const std::vector<std::string>& ips);

void push_unique_string(std::vector<std::string>& list, std::string_view text);

// A stable sort by priority, lowest first.
[[nodiscard]] std::vector<identity::OndovaAdvertisedTransport> ranked_ondova_transports(
    std::vector<identity::OndovaAdvertisedTransport> candidates);

// The candidates that pass `check`, in order, checked one after another.
template <class Check>
[[nodiscard]] std::vector<identity::OndovaAdvertisedTransport> finalize_ondova_transport_candidates(
    const std::vector<identity::OndovaAdvertisedTransport>& candidates, Check&& check) {
    std::vector<identity::OndovaAdvertisedTransport> kept;
    for (const auto& candidate : candidates) {
        if (check(candidate.base_url)) kept.push_back(candidate);
    }
    return kept;
}

// The dotted IPv4 address of the interface this machine would use to reach
// the internet (a UDP socket connected to 1.1.1.1:53; nothing is sent), none
// when there is no such route or the address is loopback, link-local or in
// Tailscale's 100.64.0.0/10.
[[nodiscard]] std::optional<std::string> probe_lan_address();

// Whether a literal IP text ("127.0.0.1", "::1", brackets allowed) is a
// loopback address (127.0.0.0/8 or ::1); false for anything else.
[[nodiscard]] bool is_loopback_ip_text(std::string_view text);

}  // namespace talix::ondova::transport
