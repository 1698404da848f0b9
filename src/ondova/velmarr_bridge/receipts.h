// The desktop's answers to the phone's activation requests: a signed
// "velmarr.activation.receipted" event in the stream of the request, built
// from the request's sealed copy, and the receipt recorded on the activation
// row; and the two steps of the remote-turn coordinator's pass that reject
// the oldest stale request and accept the oldest current one, each in its
// own immediate transaction followed by the doorbell. The caller's thread
// and connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/velmarr_bridge/signed_events.h"

namespace talix::ondova::velmarr_bridge {

inline constexpr std::string_view STALE_ACTIVATION_REASON =
    "Activation rejected because its account generation, binding, or trusted session is no longer current";
inline constexpr std::size_t RECEIPT_REASON_BYTES = 400;

// Inside the caller's transaction; never commits. The receipt id, none for
// an activation rejected without a receipt (a row without its sealed
// identity), or an error sentence.
[[nodiscard]] Result<std::optional<std::string>> materialize_velmarr_activation_receipt_with_status(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view activation_id, const VelmarrSigner& signer, std::string_view status,
    const std::optional<std::string>& reason);

// How the two coordinator steps ring the phone after their commit (the
// production doorbell unless a test listens itself).
using VelmarrDoorbell = void (*)(std::string event_id);

// Rejects the oldest 'requested' activation that is no longer current;
// whether one was handled.
[[nodiscard]] Result<bool> terminalize_one_stale_velmarr_activation_with_notify(storage::Connection& db,
                                                                               const VelmarrSigner& signer,
                                                                               VelmarrDoorbell doorbell = nullptr);
// Accepts the oldest 'requested' activation that is current.
[[nodiscard]] Result<bool> materialize_one_pending_velmarr_activation_with_notify(storage::Connection& db,
                                                                                 const VelmarrSigner& signer,
                                                                                 VelmarrDoorbell doorbell = nullptr);

}  // namespace talix::ondova::velmarr_bridge
