#include <cstdlib>
#include <string>

#include "ruvek/provider/client.h"
#include "ruvek/provider/route.h"

namespace talix::ruvek::provider {
namespace {

// The value of a setting, or empty when it is absent or empty.
std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Replaces `endpoint` by the setting's origin followed by the route's path
// when the setting names an origin.
void override_origin(std::string& endpoint, const char* url_setting, std::string_view path) {
    std::string origin = setting(url_setting);
    while (origin.ends_with('/')) origin.pop_back();
    if (!origin.empty()) endpoint = origin + std::string(path);
}

}  // namespace

ProviderEndpoints provider_endpoints_from_settings(std::string_view provider, std::string_view method) {
    ProviderEndpoints endpoints;
    override_origin(endpoints.openai, "TALIX_OPENAI_API_URL", "/v1");
    override_origin(endpoints.openrouter, "TALIX_OPENROUTER_API_URL", "/api/v1");
    override_origin(endpoints.grok, "TALIX_XAI_API_URL", "/v1");
    override_origin(endpoints.anthropic, "TALIX_ANTHROPIC_API_URL", "/v1");
    override_origin(endpoints.gemini, "TALIX_GEMINI_API_URL", "/v1beta");
    override_origin(endpoints.chatgpt_backend, "TALIX_CHATGPT_BACKEND_URL", "/backend-api/codex");

    // The extra authority belongs to one service: a run never trusts the
    // authority of another provider's setting.
    auto route = ProviderRoute::from_provider(provider);
    if (!route) return endpoints;
    const char* ca_setting = nullptr;
    switch (route->kind) {
        case RouteKind::openai:
            ca_setting = method == "oauth" ? "TALIX_CHATGPT_BACKEND_CA_FILE" : "TALIX_OPENAI_API_CA_FILE";
            break;
        case RouteKind::openrouter: ca_setting = "TALIX_OPENROUTER_API_CA_FILE"; break;
        case RouteKind::grok: ca_setting = "TALIX_XAI_API_CA_FILE"; break;
        case RouteKind::anthropic: ca_setting = "TALIX_ANTHROPIC_API_CA_FILE"; break;
        case RouteKind::gemini: ca_setting = "TALIX_GEMINI_API_CA_FILE"; break;
        // The user's own server has no setting: its address is saved with it.
        case RouteKind::openai_compatible: return endpoints;
    }
    endpoints.extra_ca_file = setting(ca_setting);
    return endpoints;
}

}  // namespace talix::ruvek::provider
