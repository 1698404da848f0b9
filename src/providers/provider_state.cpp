#include "providers/provider_state.h"

#include "accounts/account_state.h"
#include "common/ids.h"

namespace talix::providers {

void to_json(json::Ordered& out, const ProviderSetupState& v) {
    out = json::Ordered::object();
    out["configured"] = v.configured;
    out["provider"] = v.provider;
    out["method"] = v.method;
    out["ownerAccountId"] = json::or_null(v.owner_account_id);
    out["credentialRef"] = json::or_null(v.credential_ref);
    out["oauthAuthUrl"] = json::or_null(v.oauth_auth_url);
    out["oauthRedirectUri"] = json::or_null(v.oauth_redirect_uri);
    out["oauthScopes"] = v.oauth_scopes;
    out["oauthError"] = json::or_null(v.oauth_error);
    out["oauthListenerReady"] = v.oauth_listener_ready;
    out["oauthExpiresAtEpochMs"] = json::or_null(v.oauth_expires_at_epoch_ms);
    out["status"] = v.status;
    out["assistantAvailable"] = v.assistant_available;
    out["stateRevision"] = v.state_revision;
    out["updatedAt"] = v.updated_at;
}

ProviderSetupState default_provider_state() {
    ProviderSetupState state;
    state.status = PROVIDER_NOT_CONFIGURED;
    state.updated_at = now_rfc3339();
    return state;
}

ProviderSetupState default_provider_state_for_account(std::int64_t account_id) {
    ProviderSetupState state = default_provider_state();
    state.owner_account_id = account_id;
    return state;
}

Result<ProviderSetupState> load_provider_state(storage::Connection& db) {
    // Only a positive account id can own a setup; anything else reads as
    // signed out here, and the authority checks of the same load report the
    // inconsistency.
    const accounts::AccountState account = TRY(accounts::load_account_state(db));
    if (account.signed_in && account.account_id && *account.account_id > 0)
        return default_provider_state_for_account(*account.account_id);
    return default_provider_state();
}

}  // namespace talix::providers
