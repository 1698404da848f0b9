#include "ondova/outbound.h"

#include <memory>
#include <string>
#include <thread>

#include "base/thread.h"

namespace talix::ondova::outbound {

ExitSynchronizer::ExitSynchronizer(std::function<void()> body) : m_body(std::move(body)) {}

bool ExitSynchronizer::run(std::chrono::milliseconds wait) {
    if (m_started.exchange(true)) return false;
    // The thread may outlive this object and the wait: it owns a copy of the
    // body and shares only the completion flag.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        std::jthread worker = start_named_thread(std::string(EXIT_SYNC_THREAD), [body = m_body, finished] {
            try {
                if (body) body();
            } catch (...) {
                // A failed last sync is not reported; the exit goes on.
            }
            finished->store(true, std::memory_order_release);
        });
        worker.detach();
    } catch (...) {
        return true;  // no thread: nothing to wait for
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!finished->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(EXIT_SYNC_POLL);
    return true;
}

}  // namespace talix::ondova::outbound
