#include "ruvek/runtime_provider/runtime_models.h"

namespace talix::ruvek::runtime_provider {

bool is_runtime_provider(std::string_view provider) {
    return provider == CLAUDE_CODE_RUNTIME || provider == CODEX_RUNTIME;
}

std::vector<model_catalog::ProviderModel> runtime_models(std::string_view /*provider*/) {
    return std::vector<model_catalog::ProviderModel>();
}

}  // namespace talix::ruvek::runtime_provider
