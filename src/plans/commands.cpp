#include "plans/commands.h"

#include <functional>

#include "accounts/account_authority.h"
#include "plans/store.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::plans {
namespace {

// The account frame around `work`, which gets the command's own connection
// and the owner account reference. A failure of `work` is the answer as it
// is; otherwise the authority is checked again, and a row written by `work`
// stays written when that check fails, whose error is then the answer.
// A read brings the workspace up for reading (a full disk never refuses
// it); a write initialises it.
template <class T>
Result<T> in_account_frame(const std::function<Result<T>(storage::Connection&, const std::string&)>& work,
                           workspace::WorkspaceUse use = workspace::WorkspaceUse::writing) {
    const auto first_root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_for(first_root, use));
    const auto root = TRY(workspace::workspace_root());
    const auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    auto result = work(db, authority->owner_account_ref);
    if (!result) return result;
    TRY(accounts::authority::assert_unchanged(db, *authority));
    return result;
}

}  // namespace

Result<std::vector<Plan>> plans_list() {
    return in_account_frame<std::vector<Plan>>(
        [](storage::Connection& db, const std::string& owner) { return list_for(db, owner); },
        workspace::WorkspaceUse::reading);
}

Result<std::optional<Plan>> plans_get(std::string plan_id) {
    return in_account_frame<std::optional<Plan>>(
        [&](storage::Connection& db, const std::string& owner) { return get_for(db, owner, plan_id); },
        workspace::WorkspaceUse::reading);
}

Result<Plan> plans_save(Plan plan) {
    return in_account_frame<Plan>(
        [&](storage::Connection& db, const std::string& owner) { return save_for(db, owner, std::move(plan)); });
}

Result<void> plans_delete(std::string plan_id) {
    return in_account_frame<void>([&](storage::Connection& db, const std::string& owner) -> Result<void> {
        TRY(ensure_plans_table(db));
        auto removed = db.execute("DELETE FROM plans WHERE owner_account_ref=?1 AND id=?2", owner, plan_id);
        if (!removed) return fail("Unable to delete plan: " + removed.error());
        return {};
    });
}

Result<Plan> plans_mark_picked_up(std::string plan_id, std::string coding_session_id) {
    return in_account_frame<Plan>([&](storage::Connection& db, const std::string& owner) -> Result<Plan> {
        std::optional<Plan> stored = TRY(get_for(db, owner, plan_id));
        if (!stored) return fail(std::string(PLAN_NO_LONGER_EXISTS));
        if (stored->status == "picked_up") {
            if (stored->picked_up_by == coding_session_id) return std::move(*stored);
            return fail(std::string(PLAN_PICKED_UP_ELSEWHERE));
        }
        stored->status = "picked_up";
        stored->picked_up_by = coding_session_id;
        stored->picked_up_at = plan_clock_now();
        return save_for(db, owner, std::move(*stored));
    });
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    table.push_back(command<&plans_list>("plans_list", on_blocking_pool));
    table.push_back(command<&plans_get>("plans_get", on_blocking_pool, arg<std::string>("planId")));
    table.push_back(command<&plans_save>("plans_save", on_blocking_pool, arg<Plan>("plan")));
    table.push_back(command<&plans_delete>("plans_delete", on_blocking_pool, arg<std::string>("planId")));
    table.push_back(command<&plans_mark_picked_up>("plans_mark_picked_up", on_blocking_pool, arg<std::string>("planId"),
                                                   arg<std::string>("codingSessionId")));
    return table;
}

}  // namespace talix::plans
