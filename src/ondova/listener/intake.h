// The continuity listener's intake: one thread reads the requests of every
// accepted connection at once (non-blocking sockets under poll), each under
// deadlines for its head and its body, and hands each whole request to a
// small pool of serving threads that route it, write the reply and close
// (health checks to a thread of their own, so they never wait behind the
// signed routes queued on the account lock).
// A client that holds a connection open without finishing its request is
// cut off by its deadline, and when the intake is full the connection
// without a whole head making the least progress (bytes a second since its
// accept) makes room for a new one, so slow or idle connections cannot
// shut the phone out. A connection is read at least once and held for a
// short grace before it can be the one to give way: in a burst of connects
// larger than the intake, the phone's whole request, sent with its
// connect, is read rather than dropped behind the drippers accepted after
// it, and a phone starved of CPU between its connect and its head is not
// closed because drippers churning through the intake made it the oldest
// within a second. Meanwhile new connections wait in the backlog.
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

// How long a connection without its head is kept, when the intake is full,
// before it can give way (under the read time-out, which ends a silent one).
inline constexpr std::chrono::seconds EVICTION_GRACE{2};

// What the intake knows of one reading connection when choosing.
struct IntakeConnection {
    std::chrono::steady_clock::time_point accepted;
    std::uint64_t received = 0;  // bytes read so far
    bool head_found = false;
    bool polled = false;  // a poll has looked at it since its accept
};

// Which reading connection gives way to a new one when the intake is full,
// at `now`: among those without a whole head that were polled at least
// once (had their chance to send what had arrived) and are past the grace,
// the one with the fewest bytes a second since its accept, the older accept
// on a tie; none while a connection without its head is unpolled or in its
// grace (the new one waits in the backlog until then); when every one has
// its head, the oldest accept of all.
[[nodiscard]] std::optional<std::size_t> connection_to_evict(const std::vector<IntakeConnection>& connections,
                                                             std::chrono::steady_clock::time_point now);

using SharedServerInfo = Poisonable<OndovaPairingServerInfo>;

// Accepts on `listener` (made non-blocking here) and serves what arrives,
// forever. `record` is copied for each request when it is handed over.
void run_ondova_intake(UniqueFd listener, std::shared_ptr<SharedServerInfo> record);

// Connections being read or served right now.
[[nodiscard]] std::size_t ondova_intake_connections();

}  // namespace talix::ondova::listener
