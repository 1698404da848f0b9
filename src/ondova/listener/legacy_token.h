// The earlier phone builds' credentials: a bearer token and a pairing nonce
// (from headers or the body) matched by their SHA-256 against the account's
// `ondova_devices` rows, and the seen stamp of the device they name. The
// caller's thread and connection; the callers hold the transition lock.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/http_request.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::listener {

// The bearer token: the "authorization" header's "Bearer " or "bearer "
// value trimmed when not empty, else the body's "token", else "syncToken".
// None when all three are missing.
[[nodiscard]] std::optional<std::string> legacy_bearer_token(const HeaderMap& headers, const json::Value& body);
// The pairing nonce: the "x-ondova-pairing-nonce" header trimmed when
// present (even when that leaves it empty), else the body's "nonce", else
// "pairingNonce".
[[nodiscard]] std::optional<std::string> legacy_pairing_nonce(const HeaderMap& headers, const json::Value& body);

// The id of the account's device whose token hash matches and whose nonce
// hash is the request's; the first matching row decides.
[[nodiscard]] Result<std::string> authorize_legacy_ondova_device_token_for_authority(
    storage::Connection& db, const HeaderMap& headers, const json::Value& body,
    const accounts::authority::ActiveAccountAuthority& authority);

// Stamps the device seen now and moves it to "sync_recent"; a revoked or
// absent device is left alone.
[[nodiscard]] Result<void> touch_ondova_device_seen_for_authority(
    storage::Connection& db, std::string_view device_id, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::listener
