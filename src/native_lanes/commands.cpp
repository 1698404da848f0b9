#include "native_lanes/commands.h"

#include <chrono>
#include <exception>
#include <variant>

#include "common/rfc3339.h"
#include "native_lanes/catalog_refresh.h"
#include "native_lanes/connection_test.h"
#include "native_lanes/frame.h"
#include "native_lanes/observation.h"
#include "native_lanes/provider_state.h"
#include "native_lanes/snapshot.h"
#include "ruvek/model_catalog/model_cache.h"
#include "ruvek/model_catalog/selection.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::native_lanes {

namespace {

constexpr std::chrono::seconds CATALOG_MAX_AGE{86400};


// Whether a cache written at `cached_at` (none: never) is due for renewal.
bool catalog_stale(const std::optional<std::string>& cached_at) {
    if (!cached_at) return true;
    auto when = common::parse_rfc3339(*cached_at);
    if (!when) return true;
    const auto age = std::chrono::system_clock::now() - *when;
    return age < std::chrono::seconds(0) || age >= CATALOG_MAX_AGE;
}

// What the first framed step of the listing decided.
struct ListedNow {
    json::Ordered models;
};
struct RefreshFirst {
    std::string owner;
    RuvekProviderState state;
};
using ListingStep = std::variant<ListedNow, RefreshFirst>;

Result<ListingStep> list_or_defer(storage::Connection& db, std::string_view owner, const std::string& provider_raw,
                                  const std::optional<std::string>& route_kind, bool refresh) {
    const std::string provider = TRY(normalize_provider_id(provider_raw));
    if (provider == "claude-code-runtime" || provider == "codex-runtime")
        return ListingStep(ListedNow{model_list_json(TRY(ruvek::runtime_provider::runtime_models(db, owner, provider)))});
    if (provider == INHERIT) return ListingStep(ListedNow{model_list_json(TRY(core_route_summary(db, owner)).second)});
    const std::string route = TRY(normalize_route_kind(provider, route_kind));
    std::optional<std::string> kind;
    if (route == ROUTE_API_KEY || route == ROUTE_OAUTH) kind = route;
    const auto state = TRY(lane_provider_state(db, owner, provider, kind, ""));
    if (!state.configured) return ListingStep(ListedNow{model_list_json(route_catalog(provider, route))});
    if (refresh) return ListingStep(RefreshFirst{std::string(owner), state});
    auto cached_at = ruvek::model_catalog::provider_models_cached_at(db, owner, state.provider, state.method);
    if (cached_at && catalog_stale(*cached_at)) spawn_background_catalog_refresh(owner, state);
    return ListingStep(ListedNow{model_list_json(TRY(ruvek::model_catalog::list_models_for_provider(db, owner, state)))});
}

}  // namespace

Result<json::Ordered> read_native_lanes_snapshot() {
    return run_in_account_frame([](storage::Connection& db, std::string_view owner) -> Result<json::Ordered> {
        return json::Ordered(TRY(lanes_snapshot(db, owner)));
    }, workspace::WorkspaceUse::reading);
}

Result<json::Ordered> update_native_lane_settings(NativeLaneSettingsUpdate input) {
    return run_in_account_frame([&](storage::Connection& db, std::string_view owner) -> Result<json::Ordered> {
        TRY(save_lane_settings(db, owner, input));
        return json::Ordered(TRY(lane_snapshot(db, owner, input.lane)));
    });
}

Result<json::Ordered> read_native_lane_provider_models(std::string provider_id, std::optional<std::string> route_kind,
                                                       std::optional<bool> refresh) {
    std::optional<ListingStep> step;
    auto listed = run_in_account_frame([&](storage::Connection& db, std::string_view owner) -> Result<json::Ordered> {
        step.emplace(TRY(list_or_defer(db, owner, provider_id, route_kind, refresh.value_or(false))));
        return json::Ordered(nullptr);
    });
    TRY(listed);
    if (auto* now_listed = std::get_if<ListedNow>(&*step)) return std::move(now_listed->models);

    // A refresh the user asked for: the provider is asked with no lock held,
    // the cache written under the lock, then the list read in a new frame.
    const auto& deferred = std::get<RefreshFirst>(*step);
    const auto root = TRY(initialized_workspace_root());
    TRY(refresh_provider_model_catalog_fenced(root, deferred.owner, deferred.state));
    return run_in_account_frame([&](storage::Connection& db, std::string_view owner) -> Result<json::Ordered> {
        if (owner != deferred.owner) return fail(std::string(accounts::authority::AUTHORITY_CHANGED));
        return model_list_json(TRY(ruvek::model_catalog::list_models_for_provider(db, owner, deferred.state)));
    });
}

Result<json::Ordered> test_native_lane_execution(NativeLane lane) {
    try {
        return json::Ordered(TRY(test_lane_execution(lane)));
    } catch (const std::exception&) {
        return fail(std::string(TEST_COULD_NOT_FINISH));
    }
}

Result<json::Ordered> read_zurirorer_observation_prompt_command(std::string work_id) {
    return json::Ordered(TRY(read_zurirorer_observation_prompt(work_id)));
}

Result<json::Ordered> run_zurirorer_observation_command(std::string work_id) {
    return json::Ordered(TRY(run_zurirorer_observation(work_id)));
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    using dispatcher::optional_arg;
    dispatcher::CommandTable table;
    // Both ask the keyring whether the lanes' vault keys are still there.
    table.push_back(command<&read_native_lanes_snapshot>("read_native_lanes_snapshot", on_blocking_pool));
    table.push_back(command<&update_native_lane_settings>("update_native_lane_settings", on_blocking_pool,
                                                          arg<NativeLaneSettingsUpdate>("input")));
    // A listing may wait on a provider's model discovery.
    table.push_back(command<&read_native_lane_provider_models>(
        "read_native_lane_provider_models", on_lane(NATIVE_LANES_LANE), arg<std::string>("providerId"),
        optional_arg<std::string>("routeKind"), optional_arg<bool>("refresh")));
    table.push_back(command<&test_native_lane_execution>("test_native_lane_execution", arg<NativeLane>("lane")));
    table.push_back(command<&read_zurirorer_observation_prompt_command>("read_zurirorer_observation_prompt",
                                                                        arg<std::string>("workId")));
    // An observation waits on the lane's provider for its whole reply.
    table.push_back(command<&run_zurirorer_observation_command>(
        "run_zurirorer_observation", on_lane(NATIVE_LANES_LANE), arg<std::string>("workId")));
    return table;
}

}  // namespace talix::native_lanes
