// Acknowledgement of served pages: the phone acknowledges, stream by stream,
// exactly the page it was last served. An identical repeat of an accepted
// acknowledgement succeeds without writing; otherwise, in one immediate
// transaction, the acknowledgement is held to the served page and to the
// stored stream, the device's acknowledged cursor moves, a sealed receipt is
// stored, the served cursor is forgotten and the outboxes learn what was
// delivered. The caller's thread and connection; the verifier is borrowed.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/validation.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::ledger {

// The replay test: true when an equal acknowledgement is stored under the
// ackId, false when none is, else the reuse refusal.
[[nodiscard]] Result<bool> continuity_ack_receipt_matches_for_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityAck& ack,
    const accounts::authority::ActiveAccountAuthority& authority);

// The stream's holes are counted from its lowest stored sequence (a stream
// adopted at a baseline above 1 holds nothing below it), so such a stream
// can be acknowledged; a hole above the lowest sequence is still refused.
[[nodiscard]] Result<void> acknowledge_continuity_stream_for_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityAck& ack,
    const ContinuityAuthContext& auth, ContinuityTrustedDeviceVerifier& verifier,
    const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::ledger
