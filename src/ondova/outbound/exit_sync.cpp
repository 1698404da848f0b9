#include "ondova/outbound.h"

#include <memory>
#include <string>
#include <thread>

#include "ondova/outbound/sync_threads.h"

namespace talix::ondova::outbound {

ExitSynchronizer::ExitSynchronizer(std::function<void()> body) : m_body(std::move(body)) {}

bool ExitSynchronizer::run(std::chrono::milliseconds wait) {
    if (m_started.exchange(true)) return false;
    // The thread may outlive this object and the wait: it owns a copy of the
    // body and shares only the completion flag. A failed last sync is not
    // reported; the exit goes on.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const bool started = start_sync_thread(EXIT_SYNC_THREAD, [body = m_body, finished] {
        try {
            if (body) body();
        } catch (...) {
        }
        finished->store(true, std::memory_order_release);
    });
    if (!started) return true;  // no thread: nothing to wait for
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!finished->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(EXIT_SYNC_POLL);
    return true;
}

}  // namespace talix::ondova::outbound
