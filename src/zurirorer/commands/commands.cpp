#include "zurirorer/commands/commands.h"

#include <functional>
#include <string_view>

#include "accounts/account_authority.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"
#include "zurirorer/work_snapshot.h"

namespace talix::zurirorer::commands {

namespace {

using LedgerWork = std::function<Result<json::Ordered>(storage::Connection& db, std::string_view owner_account_ref)>;

// The frame both commands share. The transition lock is held from before
// the database is opened until the answer is ready, so no sign-in, sign-out
// or reconnect can change the account in between; an append commits before
// the closing check, so a failed check leaves it recorded (a retry with the
// same key returns it).
// A read brings the workspace up for reading, so a full disk never
// refuses it.
Result<json::Ordered> in_account_frame(const LedgerWork& work,
                                       workspace::WorkspaceUse use = workspace::WorkspaceUse::writing) {
    const auto first_root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_for(first_root, use));
    const auto root = TRY(workspace::workspace_root());
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    const auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    auto result = work(db, current->owner_account_ref);
    TRY(accounts::authority::assert_unchanged(db, *current));
    return result;
}

}  // namespace

Result<json::Ordered> append_zurirorer_work_event(AppendWorkEventRequest request) {
    return in_account_frame([&](storage::Connection& db, std::string_view owner) -> Result<json::Ordered> {
        const std::string actor = TRY(validate_identifier("actorId", request.actor_id));
        return json::Ordered(
            TRY(append_work_event(db, owner, request, EventAuthorityKind::runtime_observer, actor)));
    });
}

Result<json::Ordered> read_zurirorer_work_snapshot(std::string work_id) {
    return in_account_frame([&](storage::Connection& db, std::string_view owner) -> Result<json::Ordered> {
        return json::Ordered(TRY(read_work_snapshot(db, owner, work_id)));
    }, workspace::WorkspaceUse::reading);
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    table.push_back(command<&append_zurirorer_work_event>("append_zurirorer_work_event", on_blocking_pool,
                                                          arg<AppendWorkEventRequest>("request")));
    table.push_back(command<&read_zurirorer_work_snapshot>("read_zurirorer_work_snapshot", on_blocking_pool,
                                                           arg<std::string>("workId")));
    return table;
}

}  // namespace talix::zurirorer::commands
