// Where provider clients load and store their credentials: API keys, and
// OAuth token payloads that a renewal rewrites. Implementations are
// callable from any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace talix::ruvek::provider {

// The keyring service of API keys.
inline constexpr std::string_view PROVIDER_SECRET_SERVICE = "TALIX_OS_PROVIDER_SECRET";
// The service under which the OAuth token payload is asked for.
inline constexpr std::string_view PROVIDER_OAUTH_TOKEN_SERVICE = "TALIX_OS_PROVIDER_OAUTH_TOKEN";

class RuvekCredentialSource {
public:
    virtual ~RuvekCredentialSource() = default;
    [[nodiscard]] virtual Result<SecretString> load(std::string_view service, std::string_view account) = 0;
    [[nodiscard]] virtual Result<void> store(std::string_view service, std::string_view account,
                                             std::string_view secret) = 0;
};

// The OS keyring entry (service, account). Carries no data.
class OsKeyringCredentialSource final : public RuvekCredentialSource {
public:
    // "Unable to initialize OS credential store", "Unable to open OS
    // credential store", "Unable to load the TALIX Core provider credential
    // from the OS credential store".
    Result<SecretString> load(std::string_view service, std::string_view account) override;
    // The two opening sentences above, or "Unable to update the TALIX Core
    // provider credential".
    Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
};

}  // namespace talix::ruvek::provider
