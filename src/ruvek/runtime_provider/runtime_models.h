// The models a coding-agent runtime provider ("claude-code-runtime",
// "codex-runtime") offers, as the installed tool reports them now. Blocks for
// a whole checked discovery; a blocking worker only. The stored catalog of an
// account is runtime_store.h's runtime_models.
#pragma once

#include <string_view>
#include <vector>

#include "ruvek/model_catalog/provider_model.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view CLAUDE_CODE_RUNTIME = "claude-code-runtime";
inline constexpr std::string_view CODEX_RUNTIME = "codex-runtime";

// True for the provider ids that name a command-line runtime.
[[nodiscard]] bool is_runtime_provider(std::string_view provider);

// The models checked discovery finds for the installed tool; empty when the
// tool is missing, signed out or refused.
[[nodiscard]] std::vector<model_catalog::ProviderModel> runtime_models(std::string_view provider);

}  // namespace talix::ruvek::runtime_provider
