// The assistant-provider setup of the signed-in account (ProviderSetupState),
// the `provider` section of the state document and the content of
// vault/provider.json. Provider setup is not built yet: nothing stores a
// setup, so every load answers the default record of the account the
// workspace shows. Values are plain; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::providers {

inline constexpr const char* PROVIDER_NOT_CONFIGURED = "not_configured";

struct ProviderSetupState {
    bool configured = false;
    std::string provider;
    std::string method;
    std::optional<std::int64_t> owner_account_id;
    std::optional<std::string> credential_ref;
    std::optional<std::string> oauth_auth_url;
    std::optional<std::string> oauth_redirect_uri;
    std::vector<std::string> oauth_scopes;
    std::optional<std::string> oauth_error;
    // Runtime values of a sign-in in progress; never stored.
    bool oauth_listener_ready = false;
    std::optional<std::uint64_t> oauth_expires_at_epoch_ms;
    std::string status;
    bool assistant_available = false;
    // 0 only for a default that was never stored.
    std::int64_t state_revision = 0;
    std::string updated_at;

    friend bool operator==(const ProviderSetupState&, const ProviderSetupState&) = default;
};

// The fifteen members in declaration order (camelCase), every one written,
// absent values as null.
void to_json(json::Ordered& out, const ProviderSetupState& state);

// No setup and no owner (signed out), updated now.
[[nodiscard]] ProviderSetupState default_provider_state();
// The same, owned by `account_id`.
[[nodiscard]] ProviderSetupState default_provider_state_for_account(std::int64_t account_id);

// The setup of the account the workspace's account state names: the
// signed-out default when nobody is signed in, otherwise that account's
// default. Reads only; errors are SQLite's text.
[[nodiscard]] Result<ProviderSetupState> load_provider_state(storage::Connection& db);

}  // namespace talix::providers
