// The credential source the Ruvek command state gives the provider clients
// of runs: the provider OAuth token payload lives in the workspace's
// encrypted token storage, every other provider credential in the OS
// keyring, behind one interface. Stateless besides the workspace root; any
// thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "ruvek/provider/credential_source.h"

namespace talix::ruvek::integration {

class TalixProviderCredentialSource final : public provider::RuvekCredentialSource {
public:
    explicit TalixProviderCredentialSource(std::filesystem::path workspace_root)
        : m_workspace_root(std::move(workspace_root)) {}

    // Exactly "TALIX_OS_PROVIDER_OAUTH_TOKEN" (case included) goes to the
    // token storage; any other service to the keyring. Errors pass unchanged.
    Result<SecretString> load(std::string_view service, std::string_view account) override;
    Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;

private:
    std::filesystem::path m_workspace_root;
    provider::OsKeyringCredentialSource m_keyring;
};

}  // namespace talix::ruvek::integration
