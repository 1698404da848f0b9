// Outbound synchronisation with the paired phone: the process-wide doorbell
// that asks the phone to sync, and the last synchronisation on exit. The sync
// itself is not built yet (the doorbell keeps nothing and the exit sync has
// nothing to send), but the exit sync's contract is: it runs once per process,
// on its own thread, and the caller waits for it at most 750 ms.
// Any thread may call these.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::ondova::outbound {

// Builds the production doorbell for this installation and installs it in
// its process-wide slot.
[[nodiscard]] Result<void> install_production_peer_sync_doorbell(std::string_view device_id);

// Rings the installed doorbell for `notification` on a short-lived thread
// and returns at once; what the ring finds stays on that thread.
void notify_peer_outbox_enqueued(std::string notification);

inline constexpr std::chrono::milliseconds EXIT_SYNC_WAIT{750};
inline constexpr std::chrono::milliseconds EXIT_SYNC_POLL{10};
inline constexpr std::string_view EXIT_SYNC_THREAD = "ondova-exit-sync";

// A synchronisation that runs at most once in its owner's life. The first
// run() starts the body on the thread "ondova-exit-sync" and waits until it
// ends or `wait` has passed (checking every EXIT_SYNC_POLL), then leaves it
// running; later calls return at once. Nothing is reported: a body that
// throws, or a thread that cannot start, only ends the attempt.
class ExitSynchronizer {
public:
    explicit ExitSynchronizer(std::function<void()> body);
    ExitSynchronizer(const ExitSynchronizer&) = delete;
    ExitSynchronizer& operator=(const ExitSynchronizer&) = delete;

    // True when this call made the one attempt.
    bool run(std::chrono::milliseconds wait = EXIT_SYNC_WAIT);

private:
    std::function<void()> m_body;
    std::atomic<bool> m_started{false};
};

// The process's last synchronisation with the phone: the first call runs it
// (see ExitSynchronizer), later calls do nothing. The exit handler calls it on
// both exit events.
void synchronize_on_exit();

}  // namespace talix::ondova::outbound
