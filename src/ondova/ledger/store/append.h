// The ledger append of a phone's signed push: checks the message, answers an
// identical retry from its stored receipt, and otherwise appends the events
// to the signed-in account's ledger in one immediate transaction: each event
// ends replayed, accepted (possibly as a new baseline), a conflict, or a gap
// that stops the push. The receipt is stored sealed, and a terminal one also
// becomes the answer for the Idempotency-Key. On any failure nothing of the
// ledger, gap, conflict, receipt, manifest or idempotency tables or of the
// sync state changes (a discarded non-terminal idempotency row excepted).
// The caller's thread and connection, with no transaction open on it; the
// verifier is borrowed for the call.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/store/idempotency.h"
#include "ondova/ledger/validation.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::ledger {

// "receipt.continuity." and the first 24 digits of the SHA-256 of
// "{device}:{key}:{request hash}".
[[nodiscard]] std::string continuity_append_receipt_id(std::string_view trusted_device_id,
                                                       std::string_view idempotency_key,
                                                       std::string_view request_hash);

// A known event at its stream's lowest stored sequence (a baseline) is held
// to the previousEventHash stored with it rather than to the chain rule,
// which has no predecessor to compare with there; a retried push that
// adopted a baseline is then replayed instead of failing.
[[nodiscard]] Result<ContinuityAppendReceipt> append_continuity_push_for_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityPush& push,
    const ContinuityAuthContext& auth, ContinuityTrustedDeviceVerifier& verifier, std::string_view idempotency_key,
    const accounts::authority::ActiveAccountAuthority& authority);

// A caller's own refusal of a push that its checks have passed, run before
// anything is stored (and before a stored receipt answers a repeat): an
// error ends the append with that text, nothing written.
using ContinuityPushScreen = std::function<Result<void>(const ContinuityPush&)>;

// The same with the push's canonical text and request hash made already (as
// continuity_push_canonical makes them), for a route that needed them first,
// and the route's screen, when given, run once the ledger's own checks held.
// Called inside the caller's transaction (a request's commit), the events
// are written straight into it, under no savepoint of their own: SQLite
// keeps a copy of every page each statement changes for as long as an outer
// savepoint is open, and for a push of 500 into a large ledger that came to
// some 45 MB written to a temporary file. An append that fails once it has
// begun to write rolls that transaction back whole, so that nothing of
// the push is kept: the caller then finds the connection outside any
// transaction and writes again what it had written before the append.
// Outside a transaction the append is its own, as below.
[[nodiscard]] Result<ContinuityAppendReceipt> append_continuity_push_for_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityPush& push,
    const ContinuityAuthContext& auth, ContinuityTrustedDeviceVerifier& verifier, std::string_view idempotency_key,
    const accounts::authority::ActiveAccountAuthority& authority, const ContinuityPushCanonical& canonical,
    const ContinuityPushScreen* screen = nullptr);

// The same with the transaction time given (UTC, whole seconds, "Z").
[[nodiscard]] Result<ContinuityAppendReceipt> append_continuity_push_at(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityPush& push,
    const ContinuityAuthContext& auth, ContinuityTrustedDeviceVerifier& verifier, std::string_view idempotency_key,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view now);

}  // namespace talix::ondova::ledger
