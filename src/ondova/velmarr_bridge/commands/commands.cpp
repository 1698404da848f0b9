#include "ondova/velmarr_bridge/commands/commands.h"

#include "accounts/account_authority.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/velmarr_bridge/conversations.h"
#include "storage/sqlite.h"
#include "velmarr/phone_turns.h"
#include "velmarr/runtime.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::velmarr_bridge {

namespace bridge_commands_detail {

// A command that only reads brings the workspace up without writing.
Result<storage::Connection> open_bridge_database(workspace::WorkspaceUse use = workspace::WorkspaceUse::writing) {
    TRY(workspace::initialize_workspace_for(TRY(workspace::workspace_root()), use));
    return workspace::open_database(TRY(workspace::workspace_root()));
}

Result<accounts::authority::ActiveAccountAuthority> captured(storage::Connection& db) {
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    return *authority;
}

}  // namespace bridge_commands_detail

using namespace bridge_commands_detail;

Result<VelmarrLocalThreadBinding> bind_existing_velmarr_conversation_locally(storage::Connection& db,
                                                                             velmarr::VelmarrRuntime& runtime,
                                                                             std::string_view conversation_id,
                                                                             std::string_view session_id) {
    const auto authority = TRY(captured(db));
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    TRY(check_local_velmarr_binding(db, keys, authority, conversation_id, session_id));
    std::string binding_id = TRY(
        velmarr::bind_continuity_conversation_for_active_account(runtime, db, authority, session_id, conversation_id));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return VelmarrLocalThreadBinding{std::move(binding_id), std::string(conversation_id), std::string(session_id)};
}

Result<json::Ordered> list_ondova_velmarr_conversations() {
    auto db = TRY(open_bridge_database(workspace::WorkspaceUse::reading));
    const auto authority = TRY(captured(db));
    json::Ordered out = json::Ordered::array();
    for (const auto& conversation : TRY(list_velmarr_conversations(db, authority))) out.push_back(to_ordered(conversation));
    // Those whose phone was removed stay listed, read-only, after the live ones.
    for (const auto& conversation : TRY(list_ended_velmarr_conversations(db, authority)))
        out.push_back(to_ordered(conversation));
    return out;
}

Result<json::Ordered> bind_existing_ondova_velmarr_conversation(std::shared_ptr<velmarr::VelmarrRuntime> runtime,
                                                                std::string conversation_id, std::string session_id) {
    auto db = TRY(open_bridge_database());
    TRY(captured(db));
    const auto bound = TRY(bind_existing_velmarr_conversation_locally(db, *runtime, conversation_id, session_id));
    json::Ordered out = json::Ordered::object();
    out["bindingId"] = bound.binding_id;
    out["conversationId"] = bound.conversation_id;
    out["sessionId"] = bound.session_id;
    return out;
}

Result<json::Ordered> unbind_ondova_velmarr_conversation(std::string conversation_id, std::string session_id) {
    auto db = TRY(open_bridge_database());
    const auto authority = TRY(captured(db));
    TRY(unbind_velmarr_conversation(db, authority, conversation_id, session_id));
    return json::Ordered(nullptr);
}

dispatcher::CommandTable command_table() {
    using namespace dispatcher;
    return {
        command<&list_ondova_velmarr_conversations>("list_ondova_velmarr_conversations", on_blocking_pool),
        command<&bind_existing_ondova_velmarr_conversation>(
            "bind_existing_ondova_velmarr_conversation", on_blocking_pool,
            state<velmarr::VelmarrRuntime>("runtime"), arg<std::string>("conversationId"),
            arg<std::string>("sessionId")),
        command<&unbind_ondova_velmarr_conversation>("unbind_ondova_velmarr_conversation", on_blocking_pool,
                                                     arg<std::string>("conversationId"),
                                                     arg<std::string>("sessionId")),
    };
}

}  // namespace talix::ondova::velmarr_bridge
