// How a Velmarr dispatch ends: the provider path (claim, one call of the
// persona's provider with the conversation so far, the outcome recorded at
// once) and the recording of a finished turn as Velmarr's signed reply in the
// same phone conversation with the dispatch "completed" or "failed". The
// caller's thread and connection. Lock order: the provider path takes the
// account-authority transition lock for its claim and again for its
// recording, so its caller holds neither; the recording itself takes no lock
// and runs in an immediate transaction of its own, so its caller holds no
// transaction on the connection (it may hold the transition lock).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmarr/state/store.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::identity {
struct OndovaInstallationIdentity;
struct OndovaSigningKey;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}
namespace talix::ondova::messages {
struct OndovaMessagesOutboxItem;
}
namespace talix::ruvek::integration {
class RuvekCommandState;
}
namespace talix::velmarr {
class VelmarrRuntime;
struct VelmarrTerminalResult;
}

namespace talix::ondova::message_dispatch {

inline constexpr std::string_view DISPATCH_REQUEST_MISSING = "Dispatch request missing";
inline constexpr std::string_view DISPATCH_CONVERSATION_MISSING = "Dispatch conversation missing";
inline constexpr std::string_view DISPATCH_MESSAGE_MISSING = "Dispatch message missing";
inline constexpr std::string_view DISPATCH_MESSAGE_NOT_IN_CONVERSATION = "Dispatch message is not in its conversation";
inline constexpr std::string_view DISPATCH_MESSAGE_UNAVAILABLE = "Dispatch message unavailable";
inline constexpr std::string_view REPLY_KEY_PREFIX = "dispatch.reply.";

// "dispatch.reply." and the SHA-256 hex of the request id: the reply's
// idempotency key and the doorbell seed.
[[nodiscard]] std::string dispatch_reply_key(std::string_view request_id);
// "message." and the SHA-256 hex of "dispatch.reply:" and the request id.
[[nodiscard]] std::string dispatch_reply_message_id(std::string_view request_id);

// Whether the outbound queue refused a reply by its own input, size or
// membership rules (a refusal that the same reply meets on every pass),
// rather than by a database or authority failure.
[[nodiscard]] bool queue_refused_by_its_rules(std::string_view error);

// Records the result of a dispatched turn: nothing when no dispatch of the
// account matches its request, session, runtime and model while "assigned"
// or "accepted"; otherwise the reply queued (status "complete") and the
// dispatch "completed", or no reply and "failed", in one immediate
// transaction. A reply the queue refuses by its rules leaves the dispatch
// "failed" too; database and authority errors roll back.
[[nodiscard]] Result<void> persist_message_dispatch_terminal(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority,
    const identity::OndovaInstallationIdentity& installation, const identity::OndovaSigningKey& signing_key,
    const velmarr::VelmarrTerminalResult& result);
// The same with the production keyring behind a cache of its own.
[[nodiscard]] Result<void> persist_message_dispatch_terminal(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const identity::OndovaInstallationIdentity& installation, const identity::OndovaSigningKey& signing_key,
    const velmarr::VelmarrTerminalResult& result);

// The provider path of one dispatch with `ruvek` (nothing while it is
// null): checks the message, builds the history, claims the dispatch (a
// lost claim is success), calls the provider and records the outcome; a
// failed call leaves the route's worded sentence as the detail. Rings the
// phone's doorbell afterwards. Blocking for the length of the call.
[[nodiscard]] Result<void> execute_provider_dispatch(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                     const accounts::authority::ActiveAccountAuthority& authority,
                                                     const identity::OndovaInstallationIdentity& installation,
                                                     velmarr::VelmarrRuntime& runtime,
                                                     ruvek::integration::RuvekCommandState* ruvek,
                                                     const messages::OndovaMessagesOutboxItem& item,
                                                     const velmarr::VelmarrExecutionSelection& selection);
// The same with the installed Ruvek state and the production keyring.
[[nodiscard]] Result<void> execute_provider_dispatch(storage::Connection& db,
                                                     const accounts::authority::ActiveAccountAuthority& authority,
                                                     const identity::OndovaInstallationIdentity& installation,
                                                     velmarr::VelmarrRuntime& runtime,
                                                     const messages::OndovaMessagesOutboxItem& item,
                                                     const velmarr::VelmarrExecutionSelection& selection);

}  // namespace talix::ondova::message_dispatch
