// What the phone-run runtime agents do when the active account changes: the
// previous account's unfinished turns are cancelled and their processes
// stopped. The account authority calls it inside the account-changing
// transaction, under the transition lock, on that transaction's connection.
#pragma once

#include <string_view>

namespace talix::storage {
class Connection;
}

namespace talix::runtime_agents {

// Cancels the phone-run turns of `previous_owner_account_ref`, which has just
// stopped being the active account. Reports its own failures; returns nothing.
void cancel_for_account_change(storage::Connection& database, std::string_view previous_owner_account_ref);

}  // namespace talix::runtime_agents
