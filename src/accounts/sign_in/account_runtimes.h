// What an account change asks of the subsystems that work on the signed-in
// account's behalf (Velmarr, Ruvek, the phone pairing, memory, the project
// front door, the agents' workspace folder). The account commands hold one
// AccountRuntimes; production_account_runtimes binds it to the managed states
// of the running system, and tests bind recording doubles. Each member may be
// called from the command worker; the retire, clear and activate members run
// under the account-authority transition lock and may take their subsystem's
// own locks inside it (the transition lock is always the outer one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/result.h"

namespace talix::dispatcher {
class StateRegistry;
}
namespace talix::storage {
class Connection;
}

namespace talix::accounts::sign_in {

struct AccountRuntimes {
    // Stops the account's Velmarr launches, child processes and background jobs.
    std::function<Result<void>(const authority::ActiveAccountAuthority&)> retire_velmarr_account;
    // Opens the account's Ruvek store (which checks its memory session) and
    // cancels its active runs.
    std::function<Result<void>(const authority::ActiveAccountAuthority&)> cancel_ruvek_runs;
    // Retires the account's phone-pairing authority on the caller's connection.
    std::function<Result<void>(storage::Connection&, const authority::ActiveAccountAuthority&)>
        retire_pairing_authority;
    // Unbinds memory from whatever account it serves.
    std::function<Result<void>()> clear_memory_account;
    // Binds memory to the account.
    std::function<Result<void>(std::int64_t account_id)> activate_memory_account;
    // Makes sure the signed-in account's project and feature front door exists.
    std::function<Result<void>()> ensure_project_front_door;
    // Publishes where coding-agent tools reach this desktop (the listener's
    // address under HOME), so a later start finds it written. Optional.
    std::function<void()> publish_tool_address;
    // Copies legacy memory written before accounts into the account's store.
    std::function<Result<void>(std::string_view owner_account_ref)> claim_legacy_memory;
    // Opens the account's Ruvek store and drops it again.
    std::function<Result<void>(const authority::ActiveAccountAuthority&)> open_ruvek_store;
    // Marks phone-started Velmarr turns left running as interrupted.
    std::function<Result<void>(storage::Connection&)> repair_velmarr_remote_turns;
};

// Every member bound to the running system. The managed states of memory,
// Ruvek and Velmarr are looked up in `states` at each call; a state that is
// not registered has nothing of the account to retire, clear or open, and
// its steps succeed.
AccountRuntimes production_account_runtimes(std::weak_ptr<dispatcher::StateRegistry> states);

}  // namespace talix::accounts::sign_in
