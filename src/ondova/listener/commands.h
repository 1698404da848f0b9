// The continuity listener's interface commands: reading the listener record
// (which starts the listener on first use) and the Tailscale Serve setup.
// The setup runs on the continuity-transport lane (it waits on Tailscale and
// HTTPS proofs for many seconds, and two setups must not interleave); the
// read, which only copies the record once the listener runs, on the
// blocking pool, so it never waits behind a setup.
#pragma once

#include <string_view>

#include "base/result.h"
#include "dispatcher/command.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

inline constexpr std::string_view TRANSPORT_LANE = "continuity-transport";

// The command `read_ondova_pairing_server`: the public record.
[[nodiscard]] Result<OndovaPairingServerPublic> read_ondova_pairing_server();

dispatcher::CommandTable command_table();

}  // namespace talix::ondova::listener
