// When a phone bridge row may still be acted on: the trusted device session
// behind a phone request, the conversation's current binding, and the four
// validity checks of a remote turn (generation, trust, binding, activation).
// Reads only; the caller's thread, connection and transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::ledger {
struct ContinuityAuthContext;
}

namespace talix::ondova::velmarr_bridge {

// The current trusted device session behind a phone request.
struct VelmarrTrustBinding {
    std::string trusted_session_id;
    std::string trust_id;
    std::string device_id;
    std::string issued_at;
    std::int64_t trust_revision = 0;
};

// The session of `auth` must exist for the account, be live (device
// "trusted", neither revoked, expiry later than now) and belong to the
// device that authenticated the request.
[[nodiscard]] Result<VelmarrTrustBinding> load_current_velmarr_trust(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const ledger::ContinuityAuthContext& auth);

// The desktop session of the conversation's binding, which must be live
// for this trust and account generation.
[[nodiscard]] Result<std::string> require_current_velmarr_binding(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const VelmarrTrustBinding& trust, std::string_view conversation_id);

struct VelmarrTurnValidity {
    bool generation_current = false;
    bool trust_current = false;
    bool binding_current = false;
    bool activation_accepted = false;
    friend bool operator==(const VelmarrTurnValidity&, const VelmarrTurnValidity&) = default;
};

// None when the account has no turn with that request id in `expected_state`.
[[nodiscard]] Result<std::optional<VelmarrTurnValidity>> load_velmarr_turn_validity(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, std::string_view request_id,
    std::string_view now, std::string_view expected_state);

}  // namespace talix::ondova::velmarr_bridge
