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

// The selected runtime's state (method "runtime"), optionally only when it
// is `runtime_id`; none when the account selected no core runtime. Runtime
// selections are not kept yet, so this answers none for every account.
[[nodiscard]] Result<std::optional<types::RuvekProviderState>> runtime_provider_state(
    storage::Connection& db, std::string_view owner_account_ref, const std::optional<std::string>& runtime_id);

}  // namespace talix::ruvek::runtime_provider
