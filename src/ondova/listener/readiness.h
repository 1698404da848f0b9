// What the listener record says about reaching this desktop: the fixed local
// URLs, the LAN probe's address, Tailscale's addresses and HTTPS URL, the
// configured LAN HTTPS URLs, the transports proven over HTTPS to reach this
// very installation, and the one repair sentence. A refresh publishes the
// provisionally proven record before the final proofs, which reach this
// listener through the transport and read its /health. Blocking (Tailscale
// runs of up to 8 s, proofs of up to 3 s each); any thread but the main one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

inline constexpr std::string_view CA_FILE_VARIABLE = "TALIX_CONTINUITY_CA_FILE";
inline constexpr std::string_view PROOF_USER_AGENT = "TALIX-OS continuity-transport-proof";

inline constexpr std::string_view REPAIR_NO_ADDRESS =
    "No phone-reachable Tailscale or LAN address was detected. Connect this desktop to Tailscale or a LAN, then "
    "refresh pairing.";
inline constexpr std::string_view REPAIR_NO_TRANSPORT =
    "A phone-reachable address exists, but no configured HTTPS transport returned the exact TALIX installation "
    "identity. Configure or repair Tailscale Serve or TALIX_CONTINUITY_LAN_HTTPS_URLS before v1 discovery.";
inline constexpr std::string_view REPAIR_AWAITING_FINAL =
    "An HTTPS transport passed provisional identity proof and is awaiting final live readiness verification.";
inline constexpr std::string_view REPAIR_FINAL_FAILED =
    "HTTPS transport identity was provisional, but final live /health readiness proof failed. Pairing and QR "
    "creation remain blocked.";

// "Exposure warning: ... bound to {bind_host} ...": the repair sentence of
// every record of a listener bound to a non-loopback address, which serves
// plain HTTP to whatever network reaches that address.
[[nodiscard]] std::string exposure_warning(std::string_view bind_host);

// The record for a listener bound to (ip, port); with `prove_transports`
// only the candidates that pass the provisional proof are kept, without it
// none are. Never fails: a probe that fails leaves out what it would give.
[[nodiscard]] OndovaPairingServerInfo build_ondova_pairing_server_info_for_address(const std::string& ip,
                                                                                   std::uint16_t port,
                                                                                   bool prove_transports);

// GET {base}/health over HTTPS with normal certificate checks (plus the
// authorities of TALIX_CONTINUITY_CA_FILE), 3 s limits, and the reply
// compared with this installation's identity; the final proof also needs
// a 2xx status and a ready listener.
[[nodiscard]] bool verify_ondova_https_health(std::string_view base_url, bool final_proof);

// Rebuilds the record with proofs and publishes it twice (provisional, then
// final); starts the listener first when needed. One refresh publishes at a
// time, so a slower one never puts its record over a newer one's.
[[nodiscard]] Result<OndovaPairingServerInfo> refresh_ondova_pairing_server_info();

// How long a pairing code waits for a refresh under way; a refresh's
// Tailscale runs and its two rounds of proofs end well within it.
inline constexpr std::chrono::seconds READINESS_WAIT_LIMIT{30};

// The published record once no refresh is under way, waiting at most
// `limit` (then the record as it stands). Between its two publications a
// refresh's record says the final check is still running: a pairing code
// made from it would be refused though the check may pass a moment later.
[[nodiscard]] Result<OndovaPairingServerInfo> settled_ondova_pairing_server_info(std::chrono::milliseconds limit);

}  // namespace talix::ondova::listener
