// The threads the outbound sync starts (the start-up loop, the one-shot
// rings, the exit sync) belong to one process-wide registry, so that the
// process can tell them to stop and wait for them before what they use (the
// TLS library, the doorbell, the databases) is torn down. Any thread may call
// these.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace talix::ondova::outbound {

// Starts `body` on a thread named `name` kept in the registry; false when
// stopping has begun or no thread could be made (nothing runs then). A body
// that throws only ends its thread. The first call also arranges that a
// call of exit() stops the registry (see stop_peer_sync_threads) before the
// exit handlers of what it initialises here (libcurl, the TLS library).
bool start_sync_thread(std::string_view name, std::function<void()> body);

// Waits `pause`, or less once stopping has begun: true when the pause ran
// out, false when the registry is stopping.
bool sync_pause(std::chrono::milliseconds pause);

// Whether stopping has begun.
bool sync_threads_stopping();

}  // namespace talix::ondova::outbound
