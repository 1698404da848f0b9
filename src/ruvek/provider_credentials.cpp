#include "ruvek/provider_credentials.h"

#include <string>

#include "providers/oauth/records.h"

namespace talix::ruvek::integration {

Result<SecretString> TalixProviderCredentialSource::load(std::string_view service, std::string_view account) {
    if (service != provider::PROVIDER_OAUTH_TOKEN_SERVICE) return m_keyring.load(service, account);
    std::string payload = TRY(providers::oauth::load_provider_oauth_token_for_ruvek(m_workspace_root, account));
    return SecretString(std::move(payload));
}

Result<void> TalixProviderCredentialSource::store(std::string_view service, std::string_view account,
                                                  std::string_view secret) {
    if (service != provider::PROVIDER_OAUTH_TOKEN_SERVICE) return m_keyring.store(service, account, secret);
    return providers::oauth::store_provider_oauth_token_for_ruvek(m_workspace_root, account, secret);
}

}  // namespace talix::ruvek::integration
