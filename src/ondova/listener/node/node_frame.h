// The node route frame: the steps every node route takes around its own
// operation once its request checks have passed. Open the workspace
// database, take the account-authority transition lock, read the active
// authority, authorize the node key for the route's one scope, find the
// installed memory state when the route needs it, run the operation,
// re-check the authority, record the key's receipt with its last-use stamp
// under one commit and reply with "ok" and "receiptId" added. The
// transition lock is released when the frame returns, so work a route does
// after it (the status route's usage snapshot) never holds it. On the
// connection's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "vault/node_key_auth.h"

namespace talix::storage {
class Connection;
}
namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::ondova::listener::node {

inline constexpr std::string_view MEMORY_UNAVAILABLE = "node_repair_required: canonical memory state is unavailable";

// What the operation sees: the request's connection, the captured
// authority, the authenticated key and (for memory routes) the memory state.
struct NodeFrameContext {
    storage::Connection& db;
    const accounts::authority::ActiveAccountAuthority& authority;
    const vault::AuthenticatedNodeAgentKey& key;
    memory::commands::MemoryCommandState* memory = nullptr;
};

// The operation's reply members (without "ok" and "receiptId") and the
// receipt it earns.
struct NodeOperationOutcome {
    std::uint16_t status = 200;
    json::Value reply = json::Value::object();
    std::string action;
    std::string result;
    std::string detail;
};

using NodeOperation = std::function<Result<NodeOperationOutcome>(NodeFrameContext&)>;

struct NodeFrameOptions {
    std::string_view scope;
    bool needs_memory = true;
};

// The frame around `operation`.
[[nodiscard]] Result<RouteReply> run_node_route_frame(const HeaderMap& headers, const NodeFrameOptions& options,
                                                      const NodeOperation& operation);

// The memory state the memory bridge installed at start-up, or
// MEMORY_UNAVAILABLE.
[[nodiscard]] Result<std::shared_ptr<memory::commands::MemoryCommandState>> installed_node_memory();

}  // namespace talix::ondova::listener::node
