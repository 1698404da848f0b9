// The three commands that change the signed-in account: sign_in_account
// (log in at the account service, escrow the new server session, move every
// account-scoped subsystem onto the account and commit), sign_out_account
// and reconnect_account (retire the account's work, reset the account to
// signed out, delete the local session secret and queue the server-side
// revocation). All three block on the keyring, the database, the network
// (sign-in only) and subsystem clean-up, so the dispatcher runs them in the
// account lane, in the order sent. AccountTransitionCommands is their managed state,
// immutable once built; any thread may use it.
//
// Locks: the account-authority transition lock is held only in short windows
// around local work (sign-in: the capture, the commit and the fenced publish;
// sign-out: the reset and the secret deletion, then the outcome recording;
// reconnect: the reset and the secret deletion). No lock is held and no
// transaction is open while the login or the rollback request runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "accounts/service/corvantis_client.h"
#include "accounts/sign_in/account_runtimes.h"
#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "dispatcher/record_codec.h"
#include "workspace/app_state.h"

namespace talix::dispatcher {
class StateRegistry;
}

namespace talix::accounts::sign_in {

inline constexpr std::string_view CREDENTIALS_REQUIRED = "Email/username and password are required.";
inline constexpr std::string_view NO_STABLE_ACCOUNT_ID =
    "Corvantis sign-in did not return a stable account identifier. Sign in again.";
inline constexpr std::string_view LOGIN_JOB_LABEL = "Corvantis sign-in";
inline constexpr std::string_view ROLLBACK_JOB_LABEL = "Corvantis sign-in rollback";
inline constexpr std::string_view SIGNED_IN_MESSAGE = "Corvantis account signed in. Your TALIX OS workspace is ready.";
inline constexpr std::string_view SIGN_IN_ACTION = "Corvantis Account Sign In";
inline constexpr std::string_view RECONNECT_ACTION = "Reconnect Corvantis Account";
inline constexpr std::string_view PENDING_PROVIDER_UNPROVEN =
    "Account reconnect could not prove the pending provider owner.";
inline constexpr std::string_view SIGN_OUT_OWNER_MISSING = "Signed-out provider cleanup has no exact account owner";
inline constexpr std::string_view SIGN_OUT_OTHER_ACCOUNT =
    "account_authority_changed: sign-out completed, but another account became active";
inline constexpr std::string_view FRONT_DOOR_FAILED =
    "Account sign-in succeeded, but the Project and Feature Front Door could not be initialized: ";
inline constexpr std::string_view POST_SIGN_IN_STATE_CHANGED =
    "account_authority_changed: post-sign-in state no longer belongs to the captured account";

// The sign-in form: what the user typed. The password is sent as typed.
struct AccountInput {
    std::string handle;
    std::string password;
};
const dispatcher::RecordTable& record_table(const AccountInput*);
void from_json(const json::Value& value, AccountInput& out);

// What the commands need from the running system; every member is set.
struct AccountTransitionBindings {
    // ACCOUNT_COMMANDS_ENABLED.
    std::function<bool()> commands_enabled;
    std::function<service::ServiceSettings()> service_settings;
    AccountRuntimes runtimes;
};

class AccountTransitionCommands {
public:
    explicit AccountTransitionCommands(AccountTransitionBindings bindings) : m_bindings(std::move(bindings)) {}
    const AccountTransitionBindings& bindings() const { return m_bindings; }

private:
    AccountTransitionBindings m_bindings;
};

// The state document after the change, or the error sentence. No sentence
// carries a token or the password.
[[nodiscard]] Result<workspace::AppState> sign_in_account(const AccountTransitionBindings& bindings,
                                                          const AccountInput& input);
[[nodiscard]] Result<workspace::AppState> sign_out_account(const AccountTransitionBindings& bindings);
[[nodiscard]] Result<workspace::AppState> reconnect_account(const AccountTransitionBindings& bindings);

// The command functions, taking AccountTransitionCommands from managed state.
[[nodiscard]] Result<workspace::AppState> sign_in_account_command(const AccountInput& input,
                                                                  const AccountTransitionCommands& commands);
[[nodiscard]] Result<workspace::AppState> sign_out_account_command(const AccountTransitionCommands& commands);
[[nodiscard]] Result<workspace::AppState> reconnect_account_command(const AccountTransitionCommands& commands);

// The three commands, each in the account lane.
dispatcher::CommandTable command_table();

// Registers AccountTransitionCommands bound to the running system; false when
// one is registered already.
bool manage_production_state(const std::shared_ptr<dispatcher::StateRegistry>& states,
                             std::function<bool()> commands_enabled);

}  // namespace talix::accounts::sign_in
