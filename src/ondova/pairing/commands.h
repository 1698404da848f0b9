// The pairing's interface commands: clearing the phone link's last peer
// error, which answers on the thread that delivers invocations (one short
// database write), and removing a trusted phone, which waits for the account
// transition lock and the database write lock and so runs in the pairing's
// lane.
#pragma once

#include <string_view>

#include "dispatcher/command.h"

namespace talix::ondova::pairing {

// The trusted phones of the signed-in account: their removals in order.
inline constexpr std::string_view PAIRING_LANE = "ondova-pairing";

dispatcher::CommandTable command_table();

}  // namespace talix::ondova::pairing
