#include "native_lanes/connection_test.h"

#include "native_lanes/execution.h"
#include "native_lanes/frame.h"
#include "native_lanes/tier2_drain.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::native_lanes {

namespace {

struct Captured {
    accounts::authority::ActiveAccountAuthority authority;
    LaneExecution execution;
    std::string expected;
};

Result<Captured> capture(const std::filesystem::path& root, NativeLane lane) {
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    Captured out;
    out.authority = TRY(signed_in_authority(db));
    const std::string& owner = out.authority.owner_account_ref;
    out.execution = TRY(resolve_lane_execution(db, owner, lane));
    const auto& execution = out.execution;
    const auto readiness =
        lane_readiness(lane, execution.settings, execution.provider_state, execution.model);
    if (!readiness.ready) {
        bool listed = false;
        if (execution.provider_state.method == ROUTE_RUNTIME) {
            const auto models =
                TRY(ruvek::runtime_provider::runtime_models(db, owner, execution.provider_state.provider));
            for (const auto& model : models) listed = listed || model.model_id == execution.model;
        }
        if (!listed) return fail(readiness.message);
    }
    out.expected = TRY(execution_binding_hash(db, owner, lane));
    return out;
}

}  // namespace

Result<NativeLaneSnapshot> test_lane_execution(NativeLane lane) {
    const auto root = TRY(initialized_workspace_root());
    const Captured captured = TRY(capture(root, lane));
    const auto& state = captured.execution.provider_state;
    const ExecutionCheckContext context{root, captured.authority, lane, captured.expected};
    const auto verdict =
        TRY(prepare_and_complete_execution_check(state.provider, captured.execution.model, state, context));

    NativeLaneSnapshot snapshot;
    {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        const std::string& owner = captured.authority.owner_account_ref;
        TRY(assert_execution_binding_current(db, captured.authority, lane, captured.expected));
        if (verdict.succeeded && state.method == ROUTE_RUNTIME)
            TRY(ruvek::runtime_provider::mark_runtime_verified(db, owner, state.provider, captured.execution.model));
        const std::string current = TRY(execution_binding_hash(db, owner, lane));
        TRY(store_authorized_execution_check(db, captured.authority, lane, current, verdict));
        snapshot = TRY(lane_snapshot(db, owner, lane));
    }
    if (lane == NativeLane::node && verdict.succeeded)
        spawn_account_node_tier2_drain(captured.authority.owner_account_ref);
    return snapshot;
}

}  // namespace talix::native_lanes
