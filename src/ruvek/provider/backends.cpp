#include "ruvek/provider/backends.h"

#include "base/json.h"

namespace talix::ruvek::provider {

Result<std::shared_ptr<LocalProviderBackend>> open_local_provider_backend() {
    return fail("The built-in local model is not available in this build.");
}

Result<std::shared_ptr<RuntimeProviderBackend>> open_runtime_provider_backend(std::string_view provider_id,
                                                                              const std::optional<std::string>& binding) {
    if (!binding) return fail("Runtime account binding is missing");
    auto snapshot = json::parse_strict(*binding);
    if (!snapshot || !snapshot->is_object() || !snapshot->contains("runtime_id") || !(*snapshot)["runtime_id"].is_string())
        return fail("Runtime account binding is malformed");
    const std::string runtime = (*snapshot)["runtime_id"].get<std::string>();
    const bool matches = (provider_id == "codex-runtime" && runtime == "codex") ||
                         (provider_id == "claude-code-runtime" && runtime == "claude-code");
    if (!matches) return fail("Runtime provider binding does not match");
    return fail("Coding-agent runtime providers are not available in this build.");
}

}  // namespace talix::ruvek::provider
