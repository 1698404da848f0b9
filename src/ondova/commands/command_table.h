// The phone link's interface commands in one table, with their argument keys
// and where each runs. Commands that wait on the continuity listener's first
// start, Tailscale or the phone's doorbell run in a lane named for that
// resource, never on the main thread; the member and summary commands rely
// on SQLite transactions and run on the blocking pool. Built once at start-up.
#pragma once

#include <string_view>

#include "dispatcher/command.h"

namespace talix::ondova::commands {

// Pairing changes of the signed-in account: new sessions, forced repairs and
// removals of trusted phones, in the order asked.
inline constexpr std::string_view PAIRING_LANE = "ondova-pairing";
// The reads that wait for the continuity listener to be running (its first
// start runs Tailscale and HTTPS proofs for many seconds).
inline constexpr std::string_view LISTENER_LANE = "continuity-listener";
// Tailscale Serve's setup: two setups never interleave.
inline constexpr std::string_view TRANSPORT_LANE = "continuity-transport";
// The phone's doorbell: one sync request at a time.
inline constexpr std::string_view DOORBELL_LANE = "ondova-doorbell";
// The continuity ledger's repairs.
inline constexpr std::string_view CONTINUITY_LEDGER_LANE = "continuity-ledger";
// The export folder: one export at a time, in the order asked.
inline constexpr std::string_view EXPORT_LANE = "ondova-export";
// The messages writes: new conversations, sends, re-queues and execution
// retries, in the order asked (a send stays behind the one before it).
inline constexpr std::string_view MESSAGES_LANE = "ondova-messages";

dispatcher::CommandTable command_table();

}  // namespace talix::ondova::commands
