#include "ruvek/runtime_provider/runtime_client.h"

#include "base/json.h"
#include "ruvek/runtime_provider/runtime_models.h"

namespace talix::ruvek::runtime_provider {

Result<std::shared_ptr<RuntimeProviderClient>> RuntimeProviderClient::from_snapshot(
    std::string_view provider_id, const std::optional<std::string>& binding) {
    if (!binding) return fail("Runtime account binding is missing");
    auto snapshot = json::parse_strict(*binding);
    if (!snapshot || !snapshot->is_object()) return fail("Runtime account binding is malformed");
    auto runtime = snapshot->find("runtime_id");
    if (runtime == snapshot->end() || !runtime->is_string()) return fail("Runtime account binding is malformed");
    const std::string id = runtime->get<std::string>();
    const bool matches = (provider_id == CODEX_RUNTIME && id == "codex") ||
                         (provider_id == CLAUDE_CODE_RUNTIME && id == "claude-code");
    if (!matches) return fail("Runtime provider binding does not match");
    return fail("Coding-agent runtime providers are not available in this build.");
}

}  // namespace talix::ruvek::runtime_provider
