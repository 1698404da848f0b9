// What the assistant may be asked to run: the selectable models of a
// provider state and the check of a chosen model id. Runs on the caller's
// thread (the listing on its database connection).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/types/provider_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::model_catalog {

// For a command-line runtime provider, the runtime's models. For the
// built-in model, the local models (local_models.h). Otherwise the
// provider's built-in models for the state's method, then the discoveries
// cached for (account, provider, method) in the provider's order, each id
// once (a built-in entry wins over a cached one). A cache read error is
// returned.
[[nodiscard]] Result<std::vector<ProviderModel>> list_models_for_provider(storage::Connection& db,
                                                                          std::string_view account_ref,
                                                                          const types::RuvekProviderState& state);

// Accepts `model_id` (trimmed) when an entry of `models` is selectable, has
// exactly that id and supports the state's method, or else when
// `allow_custom` is set. Refusals: "Choose a Ruvek model before saving." for
// a blank id, otherwise "'<id>' is not available for <provider> with
// <method> authentication. Choose a listed model, or enable Advanced custom
// model ID to save an unlisted model.".
[[nodiscard]] Result<void> validate_model_selection(const types::RuvekProviderState& state,
                                                    const std::vector<ProviderModel>& models,
                                                    std::string_view model_id, bool allow_custom);

// Whether `model` is the discovered entry the provider check's test prompt
// was answered with (its origin ORIGIN_PROVIDER_CHECK).
[[nodiscard]] bool proven_by_provider_check(const ProviderModel& model);

// The provider name of an OpenAI-compatible server the user runs.
inline constexpr std::string_view SERVER_ROUTE_PROVIDER = "openai_compatible";

// The model a run of `state` should use instead of `model_id`, when
// `model_id` is not offered in `models` for the state's method but is a
// built-in model of some provider's list (a default or a choice carried over
// from another route, which this route would refuse or misread), is one of
// `other_sources` (the models of a source not in use), or the state is an
// OpenAI-compatible server (which answers only for what it lists): the
// selectable entry the provider check proved (proven_by_provider_check),
// else the first built-in model of the state's provider and method that
// `models` offers, else the first selectable, execution-ready entry of
// `models`, else, for a server, its first listed. Nothing when `model_id` is
// offered, is an id of no built-in list and no other source on a provider's
// route (a custom id the user saved on purpose), or no replacement is offered.
[[nodiscard]] std::optional<std::string> route_model_replacement(const types::RuvekProviderState& state,
                                                                 const std::vector<ProviderModel>& models,
                                                                 std::string_view model_id,
                                                                 const std::vector<std::string>& other_sources = {});

}  // namespace talix::ruvek::model_catalog
