#include "ondova/listener/node/node_frame.h"

#include "memory/commands/state.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/memory_bridge.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener::node {

namespace authority = accounts::authority;

Result<std::shared_ptr<memory::commands::MemoryCommandState>> installed_node_memory() {
    auto memory = memory_bridge::installed_memory_continuity_state();
    if (!memory) return fail(std::string(MEMORY_UNAVAILABLE));
    return memory;
}

Result<RouteReply> run_node_route_frame(const HeaderMap& headers, const NodeFrameOptions& options,
                                        const NodeOperation& operation) {
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const auto lock = TRY(authority::transition());
    const auto account = TRY(authority::active(db));
    const auto key = TRY(authorize_node_request_for_receipt(db, account.owner_account_ref, headers, options.scope));
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    if (options.needs_memory) memory = TRY(installed_node_memory());
    NodeFrameContext context{db, account, key, memory.get()};
    auto outcome = TRY(operation(context));
    TRY(authority::assert_unchanged(db, account));
    // The key's last use is stamped with the receipt: one commit a request.
    auto receipt = TRY(vault::record_node_agent_key_use(db, key, outcome.action, outcome.result, outcome.detail));
    outcome.reply["ok"] = true;
    outcome.reply["receiptId"] = std::move(receipt);
    return RouteReply{outcome.status, std::move(outcome.reply)};
}

}  // namespace talix::ondova::listener::node
