// The continuity listener: one TCP listener per process, bound on first use
// to TALIX_CONTINUITY_BIND_HOST (a literal IP, 127.0.0.1 by default) on port
// 1456 or, when that port cannot be had, on one the system picks. It keeps
// the process-wide published OndovaPairingServerInfo behind a mutex, accepts
// and reads requests on a named thread of its own and serves each whole
// request on a small pool with the record as copied then (intake.h: the
// deadlines and the room kept for new connections).
//
// Any thread may call these functions. The record's lock is the innermost
// lock of the process: it is held only to copy or replace the record, never
// across binding, probing, proving or serving. A first start holds a start
// lock from its bind to its publish (the first record runs Tailscale's
// status, up to 8 s); a caller that finds nothing published waits on it and
// then copies that record. No other lock is taken under the start lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

inline constexpr std::uint16_t CONTINUITY_PORT = 1456;
inline constexpr std::string_view BIND_HOST_VARIABLE = "TALIX_CONTINUITY_BIND_HOST";

inline constexpr std::string_view BIND_HOST_NOT_LITERAL =
    "transport_repair_required: TALIX_CONTINUITY_BIND_HOST must be a literal IPv4 or IPv6 address; remove it to use "
    "the secure 127.0.0.1 default.";
inline constexpr std::string_view RECORD_LOCK_POISONED =
    "transport_state_unavailable: pairing server state lock is poisoned";

// First call: binds, publishes the first record, starts the accept thread
// and refreshes the record (which runs Tailscale and HTTPS proofs, so it can
// take many seconds). Later calls: a copy of the published record.
[[nodiscard]] Result<OndovaPairingServerInfo> ensure_ondova_pairing_server();

// Runs ensure_ondova_pairing_server on a named thread of its own and
// returns at once; the outcome is read later through the record (a failed
// start leaves nothing published, so the next caller tries again).
void start_ondova_pairing_server_in_background();

// A copy of the published record; only once it is published.
[[nodiscard]] Result<OndovaPairingServerInfo> ondova_pairing_server_snapshot();

// Whether the record has been published in this process.
[[nodiscard]] bool ondova_pairing_server_published();

// Replaces the published record whole (the refresh's two publishes).
[[nodiscard]] Result<void> replace_ondova_pairing_server_info(const OndovaPairingServerInfo& info);

// Connections being read or served right now.
[[nodiscard]] std::size_t active_ondova_connections();

}  // namespace talix::ondova::listener
