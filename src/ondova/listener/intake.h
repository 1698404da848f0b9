// The continuity listener's intake: one thread reads the requests of every
// accepted connection at once (non-blocking sockets under poll), each under
// deadlines for its head and its body, and hands each whole request to a
// small pool of serving threads that route it, write the reply and close
// (health checks to a thread of their own, so they never wait behind the
// signed routes queued on the account lock).
// A client that holds a connection open without finishing its request is
// cut off by its deadline, and when the intake is full the oldest connection
// still without a whole head makes room for a new one, so slow or idle
// connections cannot shut the phone out. A connection is read at least once
// before it can be the one to give way: in a burst of connects larger than
// the intake, the phone's whole request, sent with its connect, is read
// rather than dropped behind the drippers accepted after it.
//
// run_ondova_intake runs on the listener's accept thread until the process
// ends; the pure deadline and eviction helpers may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/unique_fd.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

// Connections whose request is still being read.
inline constexpr std::size_t MAX_READING_CONNECTIONS = 64;
// Whole requests being served or waiting for a serving thread; past this a
// whole request is closed unanswered (each holds up to its route limit).
inline constexpr std::size_t MAX_SERVED_REQUESTS = 64;
// Threads serving the routes; GET /health has one more of its own.
inline constexpr std::size_t SERVING_THREADS = 4;
// From the accept to the head's CR LF CR LF.
inline constexpr std::chrono::seconds HEAD_DEADLINE{10};
// From the head to the end of the body: a fixed part and one second per
// BODY_MIN_RATE bytes declared, so a large upload on a slow link still fits.
inline constexpr std::chrono::seconds BODY_DEADLINE_BASE{10};
inline constexpr std::uint64_t BODY_MIN_RATE = 131'072;

// The time a body of `content_length` bytes may take once the head is in.
[[nodiscard]] std::chrono::milliseconds body_deadline_for(std::uint64_t content_length);

// Which reading connection gives way to a new one when the intake is full:
// the oldest accept among those without a whole head that were polled at
// least once (had their chance to send what had arrived); none while a
// connection without its head has not been polled yet (the new one waits
// in the backlog until it has been); when every one has its head, the
// oldest accept of all. `accepted`, `head_found` and `polled` are per
// connection, in the same order.
[[nodiscard]] std::optional<std::size_t> connection_to_evict(
    const std::vector<std::chrono::steady_clock::time_point>& accepted, const std::vector<bool>& head_found,
    const std::vector<bool>& polled);

using SharedServerInfo = Poisonable<OndovaPairingServerInfo>;

// Accepts on `listener` (made non-blocking here) and serves what arrives,
// forever. `record` is copied for each request when it is handed over.
void run_ondova_intake(UniqueFd listener, std::shared_ptr<SharedServerInfo> record);

// Connections being read or served right now.
[[nodiscard]] std::size_t ondova_intake_connections();

}  // namespace talix::ondova::listener
