#include "native_lanes/snapshot.h"

#include <fmt/format.h>

#include "ruvek/model_catalog/selection.h"
#include "native_lanes/text.h"
#include "storage/sqlite.h"
#include "vault/lane_provider.h"

namespace talix::native_lanes {

namespace {



bool explicit_provider(std::string_view provider_id) {
    const std::string id = trimmed(provider_id);
    return !id.empty() && lower_ascii(id) != INHERIT;
}

// What serves a lane in place of a Key vault key whose secret is gone, as
// the end of a sentence.
std::string serving_key(const RuvekProviderState& state) {
    if (state.key_source == "setup") return "the key saved in provider setup";
    if (state.key_label) return fmt::format("the key “{}” from Key vault", *state.key_label);
    return fmt::format("{} as set up", provider_display_name(state.provider));
}

// The readiness of a lane whose best Key vault key is gone from this
// computer, or `readiness` unchanged when no key is missing: a lane nothing
// else serves says so and where to fix it; one served by another key names
// the missing key beside its own message.
LaneReadiness with_missing_key(LaneReadiness readiness, std::string_view name, const RuvekProviderState& state) {
    if (!state.missing_key) return readiness;
    if (!state.configured)
        return {"not_connected", false,
                fmt::format("The key “{}” in Key vault is missing from this computer, so {} cannot run. Delete that "
                            "entry in Key vault and add the key again, or choose another route here.",
                            *state.missing_key, name)};
    if (ruvek::types::is_ready_for_execution(state))
        readiness.message += fmt::format(" The key “{}” in Key vault is missing from this computer, so {} uses {}.",
                                         *state.missing_key, name, serving_key(state));
    else
        readiness.message += fmt::format(" The key “{}” in Key vault is missing from this computer.", *state.missing_key);
    return readiness;
}


}  // namespace

void to_json(json::Ordered& out, const NativeLaneSnapshot& s) {
    out = json::Ordered::object();
    out["lane"] = std::string(lane_text(s.lane));
    out["settings"] = json::Ordered(s.settings);
    out["provider"] = json::Ordered(s.provider);
    out["models"] = model_list_json(s.models);
    out["grokSelectable"] = true;
    out["grokConnected"] = s.grok_connected;
    out["executionReady"] = s.readiness.ready;
    out["readiness"] = s.readiness.readiness;
    out["readinessMessage"] = s.readiness.message;
    out["inheritRuvek"] = s.inherit_ruvek;
    out["routeKind"] = s.settings.route_kind;
    json::Ordered routes = json::Ordered::array();
    for (const auto& route : s.routes) routes.push_back(json::Ordered(route));
    out["routes"] = std::move(routes);
    out["coreRoute"] = json::Ordered(s.core_route);
    out["coreModels"] = model_list_json(s.core_models);
    out["modelOverride"] = s.model_override;
    out["resolvedRoute"] = s.resolved_route;
    out["executionCheck"] = s.execution_check ? json::Ordered(*s.execution_check) : json::Ordered(nullptr);
}

void to_json(json::Ordered& out, const NativeLanesSnapshot& s) {
    out = json::Ordered::object();
    out["node"] = json::Ordered(s.node);
    out["zurirorer"] = json::Ordered(s.zurirorer);
}

namespace {

LaneReadiness readiness_of_state(NativeLane lane, const NativeLaneSettings& settings, const RuvekProviderState& state,
                                 std::string_view model) {
    const std::string_view name = lane_display_name(lane);
    if (!state.configured) {
        std::string message;
        if (settings.route_kind == ROUTE_RUNTIME)
            message = fmt::format(
                "{} is not set up on this computer, so {} cannot run. Install and sign in to it, set it up under TALIX "
                "Core, or choose another route here.",
                provider_label(settings.provider_id), name);
        else if (explicit_provider(settings.provider_id))
            message = fmt::format(
                "No {} {} is connected for this account, so {} cannot run. {}, or choose Follow TALIX Core to use "
                "the route TALIX Core is already on.",
                provider_label(settings.provider_id), lower_ascii(route_label(settings.route_kind)), name,
                where_to_connect(settings.route_kind, provider_label(settings.provider_id)));
        else
            message = fmt::format(
                "{} has no connected execution provider. Sign in to one under Providers, add its key in Key vault, or "
                "set up TALIX Core on a coding-agent tool above.",
                name);
        return {"not_connected", false, std::move(message)};
    }
    if (!ruvek::types::is_ready_for_execution(state)) {
        if (state.method == ROUTE_RUNTIME)
            return {"not_authorized", false,
                    fmt::format("{} is connected to {}, but this model has not yet produced a successful inference on "
                                "this computer. Run Test connection here; a successful live response activates it for "
                                "execution.",
                                name, provider_label(state.provider))};
        return {"not_authorized", false,
                fmt::format("{} is connected to {}, but that connection is not verified for execution yet. Run Test "
                            "connection here to verify it.",
                            name, provider_display_name(state.provider))};
    }
    if (!blank(model))
        return {"ready", true,
                fmt::format("{} is configured on {} · {}. Run Test connection to verify a live response.", name,
                            provider_display_name(state.provider), model)};
    return {"model_missing", false,
            fmt::format("{} has no execution model selected. Open Settings and choose a model.", name)};
}

}  // namespace

LaneReadiness lane_readiness(NativeLane lane, const NativeLaneSettings& settings, const RuvekProviderState& state,
                             std::string_view model) {
    return with_missing_key(readiness_of_state(lane, settings, state, model), lane_display_name(lane), state);
}

Result<NativeLaneSnapshot> lane_snapshot(storage::Connection& db, std::string_view owner, NativeLane lane) {
    NativeLaneSnapshot out;
    out.lane = lane;
    LaneExecution execution = TRY(resolve_lane_execution(db, owner, lane));
    const auto& state = execution.provider_state;
    if (state.method == ROUTE_RUNTIME || ruvek::types::is_ready_for_execution(state))
        out.models = TRY(ruvek::model_catalog::list_models_for_provider(db, owner, state));
    else if (!execution.follows_core)
        out.models = route_catalog(execution.settings.provider_id, execution.settings.route_kind);
    auto grok = vault::resolve_lane_provider_with_kind(db, owner, std::string("grok"), std::nullopt,
                                                       vault::os_secret_presence(db));
    out.grok_connected = grok && grok->has_value();
    out.readiness = lane_readiness(lane, execution.settings, state, execution.model);
    auto core = TRY(core_route_summary(db, owner));
    out.core_route = std::move(core.first);
    out.core_models = std::move(core.second);
    out.routes = TRY(route_options(db, owner));
    if (execution.follows_core) {
        out.model_override = trimmed(execution.settings.model_id);
        out.resolved_route = fmt::format("Follows TALIX Core: {}", out.core_route.summary);
        if (!out.model_override.empty()) out.resolved_route += fmt::format(" (override: {})", out.model_override);
    } else if (state.configured) {
        out.resolved_route = fmt::format("{} · {} · {}", route_label(execution.settings.route_kind),
                                         provider_display_name(state.provider),
                                         execution.model.empty() ? "no model" : execution.model);
    } else {
        out.resolved_route = fmt::format("{} · {} · not connected", route_label(execution.settings.route_kind),
                                         provider_label(execution.settings.provider_id));
    }
    const std::string hash = TRY(execution_binding_hash(db, owner, lane, execution));
    const auto stored = TRY(db.query_one(
        "SELECT result_json FROM native_lane_execution_checks WHERE owner_account_ref = ?1 AND lane = ?2 "
        "AND binding_hash = ?3",
        [](const storage::Statement& row) { return row.column_text(0); }, owner, lane_text(lane), hash));
    if (stored) out.execution_check = TRY(read_execution_check(*stored));
    out.inherit_ruvek = execution.follows_core;
    out.settings = std::move(execution.settings);
    out.provider = std::move(execution.provider_state);
    return out;
}

Result<NativeLanesSnapshot> lanes_snapshot(storage::Connection& db, std::string_view owner) {
    NativeLanesSnapshot out;
    out.node = TRY(lane_snapshot(db, owner, NativeLane::node));
    out.zurirorer = TRY(lane_snapshot(db, owner, NativeLane::zurirorer));
    return out;
}

}  // namespace talix::native_lanes
