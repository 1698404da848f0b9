// The continuity listener's interface command, the Tailscale Serve setup. It
// runs on the continuity-transport lane: it waits on Tailscale and HTTPS
// proofs for many seconds, and two setups must not interleave.
#pragma once

#include <string_view>

#include "dispatcher/command.h"

namespace talix::ondova::listener {

inline constexpr std::string_view TRANSPORT_LANE = "continuity-transport";

dispatcher::CommandTable command_table();

}  // namespace talix::ondova::listener
