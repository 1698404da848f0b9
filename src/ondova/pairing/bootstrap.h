// Creation of a pairing bootstrap for the signed-in account: the phone's
// base URL, a fresh single-use setup code valid ten minutes whose SHA-256
// alone is stored, the phone-link summary marked "pairing", and the clear
// code kept in the setup-code cache. Runs on the caller's thread and
// connection; the "for_server" form takes the account transition lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/server_info.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::pairing {

inline constexpr std::string_view PAIRING_STATUS_SENTENCE =
    "Pairing bootstrap active. The setup code is single-use and expires in 10 minutes.";
inline constexpr std::string_view QR_TRANSPORT_MISSING =
    "pairing_qr_transport_required: TALIX OS cannot create a phone pairing QR because no advertised Tailscale or "
    "LAN HTTPS discovery base is available. Enable Tailscale Serve or configure TALIX_CONTINUITY_LAN_HTTPS_URLS, "
    "then refresh pairing.";
inline constexpr std::string_view QR_TRANSPORT_UNVERIFIED =
    "pairing_qr_transport_required: the HTTPS continuity transport has not completed live readiness verification";

// The normalised base URL (scheme, user information, host and port) of an
// HTTPS URL whose host is not loopback, unspecified or a localhost name.
[[nodiscard]] std::optional<std::string> phone_reachable_https_base_url(std::string_view text);

// The base URL the QR carries: the first ready "lan" or "tailscale"
// transport over TLS with a phone-reachable base URL.
[[nodiscard]] Result<std::string> canonical_primary_url(const listener::OndovaPairingServerInfo& server);

// The new session JSON (see session.h). The caller holds the transition lock.
[[nodiscard]] Result<json::Ordered> create_ondova_pairing_session_for_authority_with_store(
    storage::Connection& db, const listener::OndovaPairingServerInfo& server, identity::OndovaSigningKeyStore& store,
    const accounts::authority::ActiveAccountAuthority& authority);

// Takes the transition lock, captures the active account and creates the
// session with the OS keyring store.
[[nodiscard]] Result<json::Ordered> create_ondova_pairing_session_for_server(
    storage::Connection& db, const listener::OndovaPairingServerInfo& server);

}  // namespace talix::ondova::pairing
