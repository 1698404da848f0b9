// The two read-only account commands of the account screen: the connection
// check (is the signed-in account's stored session still accepted by the
// account service?) and the sign-in hint (which e-mail address to pre-fill).
// AccountConnectionCommands is the managed state the dispatcher hands both
// commands; the start-up sequence builds it once with the bindings below and
// it is immutable afterwards, so any thread may use it. The check waits on
// the network on a thread of its own and defers its answer; the hint reads
// the database.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "accounts/service/corvantis_client.h"
#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "dispatcher/command.h"
#include "storage/sqlite.h"

namespace talix::accounts::service {

inline constexpr std::string_view COMMANDS_DISABLED =
    "TALIX OS account commands are disabled because this process does not own the single-instance authority guard.";
inline constexpr std::string_view CHECK_UNAVAILABLE = "Account connection check is unavailable.";
inline constexpr std::string_view HINT_UNREADABLE = "Could not read the previous sign-in identity.";

inline constexpr std::string_view SIGNED_OUT_MESSAGE =
    "Sign in to your Corvantis account to use Velmarr and account services. Your local files are preserved.";
inline constexpr std::string_view CREDENTIAL_UNAVAILABLE_MESSAGE =
    "A saved account exists, but its session credential is unavailable. Reconnect and sign in again.";
inline constexpr std::string_view SESSION_EXPIRED_MESSAGE =
    "Your Corvantis session has expired or was revoked. Reconnect and sign in again to restore account services.";
inline constexpr std::string_view CONNECTED_MESSAGE =
    "Corvantis account session verified. Runtime sign-ins are checked separately in Velmarr settings.";
// A session renewal the account service did not answer (it stalled, or the
// program was closing).
inline constexpr std::string_view RENEWAL_UNANSWERED = "The Corvantis account service did not answer the session renewal.";
inline constexpr std::string_view UNAVAILABLE_MESSAGE =
    "Corvantis could not verify this session right now. Check your connection and try again.";
// The session is in the keyring, which is locked: unlocking it is all it
// takes, so this is not said as a session that has to be signed in again.
inline constexpr std::string_view KEYRING_LOCKED_MESSAGE =
    "This computer's keyring is locked, so TALIX OS could not read your saved Corvantis session. The session is "
    "still there: unlock the keyring when the desktop asks, then check again.";

// The connection check's answer; JSON members status, message, checkedAt.
struct AccountConnection {
    std::string status;      // "signed_out", "reconnect_required", "connected" or "unavailable"
    std::string message;     // the fixed sentence of the status (and its cause)
    std::string checked_at;  // RFC 3339 UTC, whole seconds, "Z"
};
void to_json(json::Ordered& out, const AccountConnection& connection);

// The answer for a probe status, stamped now: 2xx connected, 401
// reconnect_required (expired or revoked), anything else unavailable.
AccountConnection response_status(long status);

// The signed-in account's stored access token as the check reads it: the
// token, or none and whether that is because the keyring is locked.
struct BoundAccessToken {
    std::optional<SecretString> token;
    bool keyring_locked = false;
};

// The parts of the account state the sign-in hint reads.
struct SignInHintAccountState {
    bool signed_in = false;
    std::optional<std::string> email;
};

// What the commands need from the rest of the system. Every member must be
// set; the production bindings are made by the start-up sequence.
struct AccountConnectionBindings {
    // ACCOUNT_COMMANDS_ENABLED.
    std::function<bool()> commands_enabled;
    std::function<ServiceSettings()> service_settings;
    // Resolves the workspace, opens its database and reads the active
    // account authority (none when nobody is signed in).
    std::function<Result<std::optional<accounts::authority::ActiveAccountAuthority>>()> current_authority;
    // Fails with the authority's own sentence when the account or its
    // revision moved since `captured`.
    std::function<Result<void>(const accounts::authority::ActiveAccountAuthority& captured)> assert_unchanged;
    // The signed-in account's stored access token, trimmed; none when there
    // is no usable one, saying so when the keyring was locked.
    std::function<BoundAccessToken()> bound_access_token;
    // Refreshes the signed-in session after the service refused `refused`;
    // the new access token, none when the service would not renew it, or an
    // error when the service did not answer.
    std::function<Result<std::optional<SecretString>>(const SecretString& refused)> refresh_bound_access_token;
    // Resolves the workspace and opens its database.
    std::function<Result<storage::Connection>()> open_database;
    // Loads the account state from that database.
    std::function<Result<SignInHintAccountState>(storage::Connection& database)> load_account_state;
};

// The managed state of both commands.
class AccountConnectionCommands {
public:
    explicit AccountConnectionCommands(AccountConnectionBindings bindings) : m_bindings(std::move(bindings)) {}
    const AccountConnectionBindings& bindings() const { return m_bindings; }

private:
    AccountConnectionBindings m_bindings;
};

// The connection check. Errors only for a clear flag, an unreadable
// workspace or authority, a client that cannot be built, and an authority
// that changed during the check; every service or transport problem is an
// answer.
[[nodiscard]] Result<AccountConnection> check(const AccountConnectionBindings& bindings);

// The e-mail address to pre-fill in the sign-in form, or none.
[[nodiscard]] Result<std::optional<std::string>> read_account_sign_in_hint(const AccountConnectionBindings& bindings);

// The hint from an open database and the loaded account state: the state's
// e-mail while signed in, otherwise the target of the latest reconnect
// receipt when it looks like an e-mail address.
[[nodiscard]] Result<std::optional<std::string>> sign_in_hint_from(storage::Connection& database,
                                                                   const SignInHintAccountState& state);

// The thread a connection check waits on the account service from.
inline constexpr std::string_view CHECK_THREAD_NAME = "account-check";

// Command functions: check_account_connection and read_account_sign_in_hint.
// The check answers through `done` from a thread of its own, which waits on
// the service (within the probe's time-out), so no command thread waits.
void check_account_connection_command(std::shared_ptr<const AccountConnectionCommands> commands,
                                      dispatcher::Completion done);
[[nodiscard]] Result<std::optional<std::string>> read_account_sign_in_hint_command(
    const AccountConnectionCommands& commands);

// Both commands, taking AccountConnectionCommands from managed state.
dispatcher::CommandTable command_table();

}  // namespace talix::accounts::service
