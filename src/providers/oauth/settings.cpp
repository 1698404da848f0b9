#include "providers/oauth/settings.h"

#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "providers/oauth/url.h"

namespace talix::providers::oauth {

namespace {

std::string setting(const char* name, std::string_view fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::string(fallback);
    const std::string_view trimmed = unicode::trim_whitespace(raw);
    if (trimmed.empty()) return std::string(fallback);
    return std::string(trimmed);
}

std::string origin(const char* name, std::string_view fallback) {
    std::string value = setting(name, fallback);
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

std::string host_of(const std::string& origin_text) {
    auto parsed = parse_absolute_url(origin_text);
    return parsed ? parsed->host : std::string();
}

std::optional<std::filesystem::path> path_setting(const char* name) {
    std::string value = setting(name, "");
    if (value.empty()) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::string openai_authorization_origin() { return origin("TALIX_OPENAI_OAUTH_URL", "https://auth.openai.com"); }
std::string xai_authorization_origin() { return origin("TALIX_XAI_OAUTH_URL", "https://auth.x.ai"); }
std::string openai_authorization_host() { return host_of(openai_authorization_origin()); }
std::string xai_authorization_host() { return host_of(xai_authorization_origin()); }

// The public client of the ChatGPT account sign-in; public by design (PKCE
// replaces a client secret).
std::string openai_oauth_client_id() { return setting("TALIX_OPENAI_OAUTH_CLIENT_ID", "app_EMoamEEZ73f0CkXaXp7hrann"); }

// No public client of xAI is registered for this program yet: the setting
// supplies it.
std::string xai_oauth_client_id() { return setting("TALIX_XAI_OAUTH_CLIENT_ID", ""); }

std::string xai_trusted_domain() {
    std::string domain = unicode::ascii_lower(setting("TALIX_XAI_TRUSTED_DOMAIN", "x.ai"));
    while (!domain.empty() && domain.front() == '.') domain.erase(domain.begin());
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    return domain;
}

std::optional<std::filesystem::path> openai_oauth_ca_file() { return path_setting("TALIX_OPENAI_OAUTH_CA_FILE"); }
std::optional<std::filesystem::path> xai_oauth_ca_file() { return path_setting("TALIX_XAI_OAUTH_CA_FILE"); }

}  // namespace talix::providers::oauth
