// One pass of the remote-turn coordinator for the active account: answer
// the phone's activations, export stored terminal results, then settle or
// claim the oldest queued turn and hand it to the Velmarr runtime. At most
// eight units of work and one hand-off a pass; the pass's connection is
// closed before the runtime is called. The coordinator's worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "base/result.h"
#include "ondova/velmarr_bridge/signed_events.h"
#include "velmarr/phone_turns.h"

namespace talix::velmarr {
class VelmarrRuntime;
}

namespace talix::ondova::velmarr_bridge {

inline constexpr std::size_t PASS_ITERATIONS = 8;
inline constexpr std::string_view NOBODY_SIGNED_IN =
    "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";

// What a pass keeps between the claim and the hand-off.
struct VelmarrRemoteClaim {
    accounts::authority::ActiveAccountAuthority authority;
    std::string request_id;
    std::string conversation_id;
    std::string message_id;
    std::string talix_session_id;
    std::string lifecycle_id;
    std::string source_device_id;
    std::string text;
    velmarr::VelmarrContinuitySeat seat;
};

// Ends a claimed turn the runtime refused: 'blocked' with the message.
[[nodiscard]] Result<void> fail_claimed_velmarr_remote_turn(storage::Connection& db, const VelmarrRemoteClaim& claim,
                                                            const VelmarrSigner& signer, std::string_view message);

// True when more work may be waiting and another pass should follow now.
[[nodiscard]] Result<bool> run_one_velmarr_remote_turn(const std::shared_ptr<velmarr::VelmarrRuntime>& runtime);

}  // namespace talix::ondova::velmarr_bridge
