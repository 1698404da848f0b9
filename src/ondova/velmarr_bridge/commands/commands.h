// The interface commands of the phone bridge: the phone's live Velmarr
// conversations, connecting one to a local Velmarr session and
// disconnecting it, each over a connection of its own to the workspace
// database; and the local connection the message dispatch shares. The
// blocking pool (transactions and the authority checks keep them safe).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::storage {
class Connection;
}
namespace talix::velmarr {
class VelmarrRuntime;
}

namespace talix::ondova::velmarr_bridge {

struct VelmarrLocalThreadBinding {
    std::string binding_id;
    std::string conversation_id;
    std::string session_id;
};

// Captures the authority, checks the conversation (commands/conversations.h)
// and has the runtime connect the session.
[[nodiscard]] Result<VelmarrLocalThreadBinding> bind_existing_velmarr_conversation_locally(
    storage::Connection& db, velmarr::VelmarrRuntime& runtime, std::string_view conversation_id,
    std::string_view session_id);

// Array of {"conversationId","title","arrivedAt","deviceId","deviceLabel","sessionId"}.
[[nodiscard]] Result<json::Ordered> list_ondova_velmarr_conversations();
// {"bindingId","conversationId","sessionId"}.
[[nodiscard]] Result<json::Ordered> bind_existing_ondova_velmarr_conversation(
    std::shared_ptr<velmarr::VelmarrRuntime> runtime, std::string conversation_id, std::string session_id);
// null.
[[nodiscard]] Result<json::Ordered> unbind_ondova_velmarr_conversation(std::string conversation_id,
                                                                       std::string session_id);

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::ondova::velmarr_bridge
