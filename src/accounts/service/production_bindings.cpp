#include "accounts/service/production_bindings.h"

#include <memory>
#include <utility>

#include "base/unicode.h"
#include "accounts/account_session_secret.h"
#include "accounts/account_state.h"
#include "accounts/service/session_refresh.h"
#include "keyring/credential_store_error.h"
#include "workspace/database.h"
#include "dispatcher/state_registry.h"
#include "workspace/workspace_root.h"

namespace talix::accounts::service {
namespace {

std::optional<SecretString> usable(const SecretString& token) {
    const auto trimmed = unicode::trim_whitespace(token.reveal());
    if (trimmed.empty()) return std::nullopt;
    return SecretString(trimmed);
}

Result<storage::Connection> open_workspace_database() {
    auto root = TRY(workspace::workspace_root());
    return talix::workspace::open_database(root);
}

// The stored session only when it is the signed-in account's, stored under
// this profile's name: a record that another account's sign-in left there
// must never be presented to the service as this account's.
Result<std::optional<accounts::session::AccountSessionSecret>> bound_session() {
    auto session = TRY(accounts::session::load_account_session_optional());
    if (!session) return std::nullopt;
    auto database = TRY(open_workspace_database());
    const auto state = TRY(load_account_state(database));
    const bool bound = state.signed_in && state.account_id == session->account_id &&
                       state.session_credential_id == accounts::session::account_session_credential_id();
    if (!bound) return std::nullopt;
    return session;
}

}  // namespace

BoundAccessToken read_stored_access_token() {
    auto session = bound_session();
    if (!session)
        return BoundAccessToken{.token = std::nullopt,
                                .keyring_locked = keyring::names_no_storage_access(session.error())};
    if (!session->has_value()) return {};
    return BoundAccessToken{.token = usable((*session)->access_token), .keyring_locked = false};
}

std::optional<SecretString> stored_access_token() { return read_stored_access_token().token; }

Result<std::optional<SecretString>> refresh_stored_access_token(const ServiceSettings& settings,
                                                                const SecretString& refused) {
    {
        // Only the signed-in account's own record is ever renewed here.
        auto loaded = bound_session();
        if (!loaded || !loaded->has_value()) return std::optional<SecretString>();
    }
    std::optional<accounts::session::AccountSessionSecret> renewed;
    switch (renew_account_session_after_unauthorized(settings, refused, renewed, true)) {
    case SessionRefreshOutcome::refreshed:
    case SessionRefreshOutcome::current:
        if (!renewed) return std::optional<SecretString>();
        return usable(renewed->access_token);
    case SessionRefreshOutcome::unavailable:
        return fail(std::string(RENEWAL_UNANSWERED));
    case SessionRefreshOutcome::refused:
    case SessionRefreshOutcome::not_bound:
        break;
    }
    return std::optional<SecretString>();
}

AccountConnectionBindings production_bindings(std::function<bool()> commands_enabled) {
    AccountConnectionBindings bindings;
    bindings.commands_enabled = std::move(commands_enabled);
    bindings.service_settings = [] { return service_settings_from_environment(); };
    bindings.current_authority = []() -> Result<std::optional<accounts::authority::ActiveAccountAuthority>> {
        auto database = TRY(open_workspace_database());
        return accounts::authority::current(database);
    };
    bindings.assert_unchanged = [](const accounts::authority::ActiveAccountAuthority& captured) -> Result<void> {
        auto database = TRY(open_workspace_database());
        return accounts::authority::assert_unchanged(database, captured);
    };
    bindings.bound_access_token = [] { return read_stored_access_token(); };
    bindings.refresh_bound_access_token = [](const SecretString& refused) {
        return refresh_stored_access_token(service_settings_from_environment(), refused);
    };
    bindings.open_database = [] { return open_workspace_database(); };
    bindings.load_account_state = [](storage::Connection& database) -> Result<SignInHintAccountState> {
        auto state = TRY(load_account_state(database));
        return SignInHintAccountState{.signed_in = state.signed_in, .email = std::move(state.email)};
    };
    return bindings;
}

bool manage_production_state(dispatcher::StateRegistry& states, std::function<bool()> commands_enabled) {
    return states.manage(std::make_shared<AccountConnectionCommands>(production_bindings(std::move(commands_enabled))));
}

}  // namespace talix::accounts::service
