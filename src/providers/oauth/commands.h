// The interface commands of provider OAuth, which wait on the keyring, the
// database and the token endpoint and so run off the main thread: completing a sign-in from a pasted code or callback URL,
// following a pending sign-in (poll and finalise) and cancelling it, and
// refreshing the
// recovery state of a sign-in, and opening the pending sign-in in the in-app
// window or the default browser.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "dispatcher/command.h"
#include "dispatcher/record_codec.h"
#include "workspace/app_state.h"

namespace talix::providers::oauth {

// Argument "input" of `complete_provider_oauth`.
struct OAuthCompleteInput {
    std::string code_or_callback;
};
const dispatcher::RecordTable& record_table(const OAuthCompleteInput*);
// The command reader: a mismatch throws with the reader's message.
void from_json(const json::Value& value, OAuthCompleteInput& out);

[[nodiscard]] Result<workspace::AppState> complete_provider_oauth_command(const OAuthCompleteInput& input);
[[nodiscard]] Result<workspace::AppState> refresh_provider_recovery_state_command();
[[nodiscard]] Result<json::Ordered> poll_provider_oauth_callback_command();
[[nodiscard]] Result<workspace::AppState> finalize_provider_oauth_callback_command();
// Cancels the pending attempt, then closes the sign-in window whatever the
// outcome.
[[nodiscard]] Result<workspace::AppState> cancel_provider_oauth(dispatcher::AppHandle& app);

// Open the pending sign-in in the in-app window or the default browser; the
// reply is the poll's.
[[nodiscard]] Result<json::Ordered> open_provider_oauth_authorization_command(
    std::shared_ptr<dispatcher::AppHandle> app);
[[nodiscard]] Result<json::Ordered> open_provider_oauth_in_browser_command(std::shared_ptr<dispatcher::AppHandle> app);

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::providers::oauth
