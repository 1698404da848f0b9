// The message dispatch's entry points for the rest of the link: the phone's
// signed pull of its agents' dispatches (the continuity listener's route)
// and the request for a desktop drain (the peer-sync trigger). Both are in
// ondova/message_dispatch/. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
struct CommitMark;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}

namespace talix::ondova::message_dispatch {

inline constexpr std::string_view DISPATCH_PROTOCOL_ID = "talix.message-dispatch.v1";
inline constexpr std::string_view PULL_PROTOCOL_MISMATCH = "invalid_dispatch_request: protocol/account mismatch";
inline constexpr std::string_view PULL_AGENT_LIST_REQUIRED = "invalid_dispatch_request: agent list required";
inline constexpr std::string_view PULL_TOO_MANY_RECEIPTS = "invalid_dispatch_request: too many receipts";
inline constexpr std::string_view RECEIPT_LACKS_REQUEST = "Dispatch receipt lacks requestId";
inline constexpr std::string_view RECEIPT_STATE_INVALID = "Dispatch receipt state invalid";
inline constexpr std::size_t PULL_MAX_AGENTS = 256;
inline constexpr std::size_t PULL_MAX_RECEIPTS = 32;
inline constexpr std::size_t PULL_MAX_READ = 100;
inline constexpr std::size_t PULL_MAX_RETURNED = 16;

// The phone `requesting_device_id` names its agents and reports receipts;
// the body is checked before the database is touched, then the receipts and
// the hand-over run in one immediate transaction, and the reply
// {"accountRef", "protocolId", "requestId" (the body's, null when absent),
// "requestingDeviceId", "requests", "responderDeviceId", "signature",
// "streamIds"} is signed with the installation key over its canonical JSON.
[[nodiscard]] Result<json::Value> pull_message_dispatch_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view requesting_device_id, const json::Value& body);
// The same with the continuity data keys given.
[[nodiscard]] Result<json::Value> pull_message_dispatch_for_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view requesting_device_id,
    const json::Value& body);

// Asks the message-execution thread for a drain pass (starting it unless
// one is scheduled) and returns at once; "Could not start agent message
// execution." when the thread cannot be started.
[[nodiscard]] Result<void> process_desktop_message_dispatch();

// Whether the last drain pass found nothing waiting in the database SQLite
// names `file`, at its commit mark `mark` (storage/commit_mark.h), read
// before the pass's reads: while the mark stays, a pass would find nothing
// again. No when the last pass found work, failed, or could not run.
[[nodiscard]] bool drain_found_nothing_at(const std::string& file, const storage::CommitMark& mark);

}  // namespace talix::ondova::message_dispatch
