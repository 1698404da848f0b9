#include "ondova/messages/command_session.h"

#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::messages {

Result<storage::Connection> open_messages_workspace(workspace::WorkspaceUse use) {
    const auto first = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_for(first, use));
    const auto root = TRY(workspace::workspace_root());
    return workspace::open_database(root);
}

Result<accounts::authority::ActiveAccountAuthority> signed_in_authority(storage::Connection& db) {
    auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    return std::move(*current);
}

}  // namespace talix::ondova::messages
