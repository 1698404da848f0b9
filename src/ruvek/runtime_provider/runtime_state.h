// The provider state of the command-line runtime an account selected as the
// assistant's core provider. On the caller's connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/types/provider_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view RUNTIME_NOT_DISCOVERED = "Runtime has not been discovered for this account";

// The state (method "runtime") of the account's chosen runtime, or of the
// runtime named by `provider_id` ("codex-runtime", "claude-code-runtime");
// none without a choice, or for any other provider id. The runtime snapshot
// the runtime client is built from travels in the state's credential_ref.
// "Runtime provider belongs to a different account" when another account is
// signed in; "Runtime has not been discovered for this account" without a
// provider row; "Runtime binding is malformed".
[[nodiscard]] Result<std::optional<types::RuvekProviderState>> runtime_provider_state(
    storage::Connection& db, std::string_view owner_account_ref, const std::optional<std::string>& provider_id);

}  // namespace talix::ruvek::runtime_provider
