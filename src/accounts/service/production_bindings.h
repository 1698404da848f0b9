// The account commands' bindings to the running system: the workspace
// database resolved at every call, the durable account authority, and the
// session secret in the OS keyring. The bindings keep no state between calls,
// so any thread may use them; the refresh binding serialises itself on the
// account authority transition lock.
#pragma once

#include <functional>

#include "accounts/service/account_connection.h"

namespace talix::dispatcher {
class StateRegistry;
}

namespace talix::accounts::service {

// The signed-in account's stored access token, trimmed; none when no session
// is stored, its token is blank, or the keyring cannot be read.
[[nodiscard]] std::optional<SecretString> stored_access_token();
// The same, saying when the keyring could not be read because it is locked.
[[nodiscard]] BoundAccessToken read_stored_access_token();

// Renews the stored session after the service refused `refused` (one
// renewal at a time, its request under no lock): when the stored token is no
// longer `refused` (another caller renewed it meanwhile) the stored one is
// returned as is; otherwise the session is renewed and the new record stored
// before its access token is returned. None when the service refused the
// renewal (the account turns to "reconnect_required" first) or nobody is
// signed in; RENEWAL_UNANSWERED when the service did not answer (or the
// program is closing), which says nothing about the session.
[[nodiscard]] Result<std::optional<SecretString>> refresh_stored_access_token(const ServiceSettings& settings,
                                                                              const SecretString& refused);

// Every binding wired to the running system. `commands_enabled` reads the
// process-wide account-commands flag (kept as a function so this module does
// not depend on the shell).
[[nodiscard]] AccountConnectionBindings production_bindings(std::function<bool()> commands_enabled);

// Registers AccountConnectionCommands with the production bindings. Call
// before the first command can be dispatched; false when the registry
// already holds one.
bool manage_production_state(dispatcher::StateRegistry& states, std::function<bool()> commands_enabled);

}  // namespace talix::accounts::service
