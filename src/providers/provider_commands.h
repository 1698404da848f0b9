// The provider step's commands: save an API key or start an OAuth sign-in,
// skip, choose the built-in model, verify the saved provider live, disconnect. Each follows the lease
// shape: capture under the account-authority transition lock, do keyring and
// network work without it, commit fenced under it, clean up what the change
// replaced without it, then reload the state document under it. They wait on
// the keyring or the network, so the table puts them in the dispatcher's
// provider-setup lane. The neighbour services they need come from the
// managed ProviderSetupServices, registered once at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dispatcher/command.h"
#include "providers/provider_verification.h"
#include "workspace/app_state.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::providers {

inline constexpr std::string_view CHOOSE_PROVIDER = "Choose an AI provider before saving assistant setup.";
inline constexpr std::string_view BAD_METHOD = "Provider method must be api_key or oauth.";
inline constexpr std::string_view API_KEY_REQUIRED = "Enter an API key or choose OAuth setup.";
inline constexpr std::string_view OAUTH_IN_PROGRESS =
    "OAuth authorization is in progress. Finish it or reconnect TALIX Core before continuing.";
inline constexpr std::string_view BUILTIN_NOT_READY =
    "The built-in model has not finished downloading, so it was not activated.";
inline constexpr std::string_view NO_CREDENTIAL_TO_CHECK =
    "Connect TALIX Core with a provider before running a provider check.";
inline constexpr std::string_view OAUTH_TOKEN_WITHOUT_ACCESS = "OAuth token payload did not include an access token.";

// The argument of "save_provider_setup": object or array of these eleven.
// `typed` trimmed of white space and, when it names a provider of the
// built-in model lists in any letter case ("OpenAI"), that provider's
// lower-case name; any other name as typed.
[[nodiscard]] std::string canonical_provider_name(std::string_view typed);

struct ProviderInput {
    std::string provider;
    // Required for every provider but "openai_compatible", which has one.
    std::string method;
    std::optional<std::string> api_key;
    std::optional<std::string> label;
    std::optional<std::string> oauth_auth_url;
    std::optional<std::string> oauth_token_url;
    std::optional<std::string> oauth_client_id;
    std::optional<std::string> oauth_client_secret;
    std::optional<std::string> oauth_scopes;
    std::optional<std::string> oauth_redirect_uri;
    // The server's base address, for "openai_compatible" only.
    std::optional<std::string> base_url;
};

// Reads the object or the array form; unknown keys are skipped.
void from_json(const json::Value& value, ProviderInput& out);

// What the commands use of neighbouring subsystems.
// The local model the chat would run on: the built-in one (its weights
// checked against the catalog's digest) or a file the user added.
struct ActiveLocalModel {
    std::string model_id;
    bool built_in = true;
};

struct ProviderSetupServices {
    // The local model that is installed and active, none when there is none.
    std::function<std::optional<ActiveLocalModel>(const std::filesystem::path& root)> active_local_model;
    // The check of an agent command-line runtime selected as the core
    // provider, none when no runtime is selected.
    std::function<Result<std::optional<ProviderCheckResult>>(const std::filesystem::path& root)>
        verify_active_runtime_provider;
    // Asks the provider sign-in window to close, when one is open.
    std::function<void(dispatcher::AppHandle& app)> close_provider_oauth_window;
};

// The services of the subsystems as built.
[[nodiscard]] ProviderSetupServices production_provider_setup_services();

[[nodiscard]] Result<workspace::AppState> save_provider_setup(const ProviderInput& input);
[[nodiscard]] Result<workspace::AppState> skip_provider_setup();
[[nodiscard]] Result<workspace::AppState> use_builtin_local_model(ProviderSetupServices& services);
[[nodiscard]] Result<ProviderCheckResult> verify_ruvek_provider(ProviderSetupServices& services);
// The check above; for an OpenAI-compatible server with `chosen_model`
// instead of the settings' model, which it becomes when the check passes.
[[nodiscard]] Result<ProviderCheckResult> verify_ruvek_provider_with_model(
    ProviderSetupServices& services, const std::optional<std::string>& chosen_model);
[[nodiscard]] Result<workspace::AppState> disconnect_provider(dispatcher::AppHandle& app,
                                                             ProviderSetupServices& services);

// The provider step's commands, in the provider-setup lane but for the
// list of saved servers.
[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::providers
