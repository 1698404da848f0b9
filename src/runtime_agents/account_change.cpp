#include "runtime_agents/account_change.h"

#include <cstdio>

#include "runtime_agents/runner.h"
#include "runtime_agents/store.h"

namespace talix::runtime_agents {

inline constexpr std::string_view ACCOUNT_CHANGED_TURN_MESSAGE =
    "The TALIX OS account on this computer changed, so this turn was stopped.";

void cancel_for_account_change(storage::Connection& database, std::string_view previous_owner_account_ref) {
    auto cancelled =
        store::cancel_turns_for_account(database, previous_owner_account_ref, ACCOUNT_CHANGED_TURN_MESSAGE);
    if (cancelled)
        runner::stop_turns(previous_owner_account_ref, *cancelled);
    else
        std::fputs("runtime agent turns could not be cancelled for an account change\n", stderr);
    runner::notify_events();
}

}  // namespace talix::runtime_agents
