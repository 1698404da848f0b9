#include "runtime_agents/account_change.h"

namespace talix::runtime_agents {

void cancel_for_account_change(storage::Connection&, std::string_view) {
    // No phone-run turn can be running yet, so there is nothing to cancel.
}

}  // namespace talix::runtime_agents
