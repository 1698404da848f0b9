#include "ruvek/runtime_provider/runtime_models.h"

#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/runtime_provider/records.h"

namespace talix::ruvek::runtime_provider {

bool is_runtime_provider(std::string_view provider) {
    return provider == CLAUDE_CODE_RUNTIME || provider == CODEX_RUNTIME;
}

std::vector<model_catalog::ProviderModel> runtime_models(std::string_view provider) {
    auto runtime = runtime_id_of(provider);
    if (!runtime) return {};
    auto models = discovered_runtime_models(*runtime);
    return models ? std::move(*models) : std::vector<model_catalog::ProviderModel>();
}

}  // namespace talix::ruvek::runtime_provider
