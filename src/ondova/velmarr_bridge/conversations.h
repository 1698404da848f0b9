// The desktop side of a phone conversation's binding: the list of the
// phone's live Velmarr conversations, the live-binding test (the binding is
// the phone's, of this account generation, and its trusted session and
// device are live), whether Velmarr takes part in a conversation, the
// checks before a local session is connected, and the disconnect. Each
// takes the caller's connection and captured authority; the disconnect runs
// its own immediate transaction. The caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::velmarr_bridge {

inline constexpr std::string_view CONVERSATION_UNAVAILABLE =
    "The phone conversation is unavailable or its trusted session has expired.";
inline constexpr std::string_view DISCONNECT_REFUSED =
    "This phone conversation has a queued or running turn. Let it finish or interrupt it before disconnecting.";
inline constexpr std::string_view NO_LONGER_CONNECTED =
    "The phone conversation is no longer connected to this Coding session.";

struct OndovaVelmarrConversation {
    std::string conversation_id;
    std::string title;
    std::string arrived_at;
    std::string device_id;
    std::string device_label;
    std::optional<std::string> session_id;
    // The phone's trust ended (the phone was removed, or its trusted session
    // expired): the conversation is kept for reading and cannot go on until
    // the phone is paired again.
    bool ended = false;
};
// {"conversationId", "title", "arrivedAt", "deviceId", "deviceLabel", "sessionId"} in that order, and
// "ended": true after them for a conversation whose phone trust ended.
[[nodiscard]] json::Ordered to_ordered(const OndovaVelmarrConversation& conversation);

// The account's live bindings, most recently updated first.
[[nodiscard]] Result<std::vector<OndovaVelmarrConversation>> list_velmarr_conversations(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

// The account's phone bindings of this generation, not archived, that fail
// the live-binding test because the phone's trust ended, most recently
// updated first, each marked ended. Read from the stored binding, trust and
// session rows, so they stay listed across a restart.
[[nodiscard]] Result<std::vector<OndovaVelmarrConversation>> list_ended_velmarr_conversations(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

[[nodiscard]] Result<bool> trusted_ondova_velmarr_conversation_exists(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view conversation_id);

// True when a live participant is Velmarr itself or a contact of the agent
// "velmarr". Participants are opened with the continuity cipher.
[[nodiscard]] Result<bool> conversation_has_velmarr_participant(storage::Connection& db,
                                                                crypto::ContinuityKeyStore& keys,
                                                                std::string_view account_ref,
                                                                std::string_view conversation_id);

// Everything a local connection needs before the runtime binds: both ids are
// contract identifiers, a phone-sourced binding is live, the conversation
// row is canonical and authenticated, and Velmarr takes part.
[[nodiscard]] Result<void> check_local_velmarr_binding(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                       const accounts::authority::ActiveAccountAuthority& authority,
                                                       std::string_view conversation_id, std::string_view session_id);

// Clears the conversation's session while it names `session_id` and no
// remote turn of it is queued or running.
[[nodiscard]] Result<void> unbind_velmarr_conversation(storage::Connection& db,
                                                       const accounts::authority::ActiveAccountAuthority& authority,
                                                       std::string_view conversation_id, std::string_view session_id);

}  // namespace talix::ondova::velmarr_bridge
