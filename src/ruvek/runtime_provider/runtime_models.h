// The models a coding-agent runtime provider ("claude-code-runtime",
// "codex-runtime") offers the assistant. The runtime bindings that know them
// are not part of this build yet, so no runtime offers a model: the list a
// fresh workspace shows. Any thread.
#pragma once

#include <string_view>
#include <vector>

#include "ruvek/model_catalog/provider_model.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view CLAUDE_CODE_RUNTIME = "claude-code-runtime";
inline constexpr std::string_view CODEX_RUNTIME = "codex-runtime";

// True for the provider ids that name a command-line runtime.
[[nodiscard]] bool is_runtime_provider(std::string_view provider);

// The runtime's selectable models, in the runtime's order.
[[nodiscard]] std::vector<model_catalog::ProviderModel> runtime_models(std::string_view provider);

}  // namespace talix::ruvek::runtime_provider
