#include "ruvek/model_catalog/selection.h"

#include <algorithm>

#include "base/unicode.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/model_catalog/local_models.h"
#include "ruvek/model_catalog/model_cache.h"
#include "ruvek/runtime_provider/runtime_models.h"
#include "ruvek/runtime_provider/runtime_store.h"

namespace talix::ruvek::model_catalog {

Result<std::vector<ProviderModel>> list_models_for_provider(storage::Connection& db, std::string_view account_ref,
                                                            const types::RuvekProviderState& state) {
    if (runtime_provider::is_runtime_provider(state.provider))
        return runtime_provider::runtime_models(db, account_ref, state.provider);
    // The built-in model runs what the model folder holds, the same for the
    // picker and the settings check.
    if (state.provider == LOCAL_PROVIDER && state.method == LOCAL_PROVIDER) return local_models();
    auto models = models_for_auth_mode(state.provider, state.method);
    auto cached = TRY(cached_provider_models(db, account_ref, state.provider, state.method));
    models.insert(models.end(), std::make_move_iterator(cached.begin()), std::make_move_iterator(cached.end()));
    return dedupe_provider_models(std::move(models));
}

Result<void> validate_model_selection(const types::RuvekProviderState& state, const std::vector<ProviderModel>& models,
                                      std::string_view model_id, bool allow_custom) {
    const std::string_view model = unicode::trim_whitespace(model_id);
    if (model.empty()) return fail("Choose a Ruvek model before saving.");
    for (const auto& m : models)
        if (m.selectable && m.model_id == model && m.supports(state.method)) return {};
    if (allow_custom) return {};
    return fail("'" + std::string(model) + "' is not available for " + state.provider + " with " + state.method +
                " authentication. Choose a listed model, or enable Advanced custom model ID to save an unlisted "
                "model.");
}

bool proven_by_provider_check(const ProviderModel& model) {
    return model.origin && *model.origin == ORIGIN_PROVIDER_CHECK;
}

std::optional<std::string> route_model_replacement(const types::RuvekProviderState& state,
                                                   const std::vector<ProviderModel>& models, std::string_view model_id,
                                                   const std::vector<std::string>& other_sources) {
    const std::string_view model = unicode::trim_whitespace(model_id);
    auto offered = [&](std::string_view id) {
        for (const auto& m : models)
            if (m.selectable && m.execution_ready && m.model_id == id && m.supports(state.method)) return true;
        return false;
    };
    if (validate_model_selection(state, models, model, false)) return std::nullopt;
    bool built_in = false;
    for (const char* provider : {"openai", "openrouter", "grok", "anthropic", "gemini"})
        for (const auto& entry : static_provider_models(provider))
            if (entry.model_id == model) built_in = true;
    // A model server answers only for the models it lists, and a model of
    // a source no longer in use is never sent to this one.
    const bool server_route = unicode::ascii_lower(state.provider) == SERVER_ROUTE_PROVIDER;
    const bool elsewhere = std::find(other_sources.begin(), other_sources.end(), model) != other_sources.end();
    if (!built_in && !server_route && !elsewhere) return std::nullopt;
    // The model the provider check's test prompt ran on comes first: the
    // built-in list names what the provider usually offers, not what this
    // endpoint answered.
    for (const auto& m : models)
        if (m.selectable && m.supports(state.method) && proven_by_provider_check(m)) return m.model_id;
    for (const auto& preferred : models_for_auth_mode(state.provider, state.method))
        if (offered(preferred.model_id)) return preferred.model_id;
    for (const auto& m : models)
        if (offered(m.model_id)) return m.model_id;
    // A server's list is what it serves, checked or not.
    if (server_route)
        for (const auto& m : models)
            if (m.selectable && m.supports(state.method)) return m.model_id;
    return std::nullopt;
}

}  // namespace talix::ruvek::model_catalog
