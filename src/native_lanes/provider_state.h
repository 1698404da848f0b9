// What a lane would run on: the provider state of an account for a provider
// (or TALIX Core's choice), a credential kind and a model; the labels lane
// messages use; the seven routes a lane may switch to; the offline model
// list of a route not connected yet; and the route TALIX Core itself is on.
// On the caller's connection and thread; no lock of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/types/provider_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::native_lanes {

using ruvek::model_catalog::ProviderModel;
using ruvek::types::RuvekProviderState;

struct LaneRouteOption {
    std::string kind;
    std::string provider_id;
    std::string label;
    bool connected = false;
    bool ready = false;
    std::string state;  // "ready", "connected_unverified" or "not_connected"
    std::string message;
};

void to_json(json::Ordered& out, const LaneRouteOption& option);

struct CoreRouteSummary {
    std::string kind;  // "none", "runtime", "oauth" or "api_key"
    std::string provider_id;
    std::string provider_label;
    std::string model_id;
    std::string configured_model_id;
    bool model_available = false;
    std::string note;
    std::string summary;
};

void to_json(json::Ordered& out, const CoreRouteSummary& summary);

// The state of `provider_id` (none: TALIX Core's choice) for the account: a
// runtime with its model proof, a vault entry (verified for execution), an
// entry only the fallback read finds (configured, never available), or the
// unconfigured state.
[[nodiscard]] Result<RuvekProviderState> lane_provider_state(storage::Connection& db,
                                                             std::string_view owner_account_ref,
                                                             const std::optional<std::string>& provider_id,
                                                             const std::optional<std::string>& credential_kind,
                                                             std::string_view model_id);

[[nodiscard]] RuvekProviderState unconfigured_provider(std::string_view model_id);

// "OpenAI", "OpenRouter", "Grok / xAI", "Codex", "Claude Code"; "TALIX Core"
// for anything else (exact match).
[[nodiscard]] std::string provider_label(std::string_view provider_id);
// A provider as a sentence names it: the label above for the routes' own
// providers, the Key vault catalog's name for another provider it knows
// ("anthropic" reads "Anthropic"), else the text as stored (a key's own
// label).
[[nodiscard]] std::string provider_display_name(std::string_view provider);
// "Follow TALIX Core", "Local runtime", "Provider sign-in", "API key";
// "Saved provider connection" for anything else.
[[nodiscard]] std::string route_label(std::string_view route_kind);
// Where a provider route of `route_kind` is connected, as the start of a
// sentence: "Sign in to OpenAI under Providers" for a sign-in, "Add it in
// Key vault" for an API key.
[[nodiscard]] std::string where_to_connect(std::string_view route_kind, std::string_view provider_label);
[[nodiscard]] std::string lower_ascii(std::string_view text);

// A JSON array of the models, each in its declared key order.
[[nodiscard]] json::Ordered model_list_json(const std::vector<ProviderModel>& models);

[[nodiscard]] std::vector<ProviderModel> route_catalog(std::string_view provider_id, std::string_view route_kind);

[[nodiscard]] Result<std::vector<LaneRouteOption>> route_options(storage::Connection& db,
                                                                 std::string_view owner_account_ref);

// The model saved in TALIX Core's runtime settings ("" without a row).
[[nodiscard]] Result<std::string> ruvek_model(storage::Connection& db, std::string_view owner_account_ref);

[[nodiscard]] Result<std::pair<CoreRouteSummary, std::vector<ProviderModel>>> core_route_summary(
    storage::Connection& db, std::string_view owner_account_ref);

}  // namespace talix::native_lanes
