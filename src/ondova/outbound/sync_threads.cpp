#include "ondova/outbound/sync_threads.h"

#include <condition_variable>
#include <cstdlib>
#include <stdlib.h>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/process_end.h"
#include "base/thread.h"
#include "net/curl_setup.h"
#include "ondova/outbound.h"

namespace talix::ondova::outbound {
namespace {

// One started thread: `done` is set under the registry's lock as the last
// thing its body does, so a done thread joins at once.
struct SyncThread {
    std::jthread thread;
    bool done = false;
};

// Never destroyed: a thread left running past the exit grace still finds it.
struct SyncThreads {
    std::mutex lock;
    std::condition_variable changed;
    std::list<SyncThread> threads;
    bool stopping = false;
};

SyncThreads& sync_threads() {
    static auto* const threads = new SyncThreads();
    return *threads;
}

// Moves the finished threads out of `threads` (the caller holds the lock and
// joins them after letting it go).
std::list<SyncThread> take_finished(SyncThreads& threads) {
    std::list<SyncThread> finished;
    for (auto it = threads.threads.begin(); it != threads.threads.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), threads.threads, it);
        it = next;
    }
    return finished;
}

void arrange_stop_at_exit() {
    // Handlers registered at exit run in the reverse order: making sure
    // libcurl (and with it the TLS library) is initialised first puts this
    // stop before whatever they registered. A thread still running past the
    // grace would go on beneath the static destructors that follow, so the
    // process then ends here, with the status it was given.
    static const bool arranged = [] {
        net::ensure_curl_initialized();
        return ::on_exit(
                   [](int status, void*) {
                       if (!stop_peer_sync_threads(PEER_SYNC_EXIT_GRACE)) end_process_now(status);
                   },
                   nullptr) == 0;
    }();
    static_cast<void>(arranged);
}

}  // namespace

bool start_sync_thread(std::string_view name, std::function<void()> body) {
    arrange_stop_at_exit();
    SyncThreads& threads = sync_threads();
    std::list<SyncThread> finished;
    {
        std::lock_guard guard(threads.lock);
        if (threads.stopping) return false;
        finished = take_finished(threads);
        SyncThread& entry = threads.threads.emplace_back();
        try {
            // The entry stays in the list until its thread is done and joined.
            entry.thread = start_named_thread(std::string(name), [body = std::move(body), &entry] {
                try {
                    if (body) body();
                } catch (...) {
                }
                SyncThreads& own = sync_threads();
                std::lock_guard done_guard(own.lock);
                entry.done = true;
                own.changed.notify_all();
            });
        } catch (const std::system_error&) {
            threads.threads.pop_back();
            return false;
        }
    }
    return true;  // `finished` joins here, outside the lock
}

bool sync_pause(std::chrono::milliseconds pause) {
    SyncThreads& threads = sync_threads();
    std::unique_lock guard(threads.lock);
    return !threads.changed.wait_for(guard, pause, [&] { return threads.stopping; });
}

bool sync_threads_stopping() {
    SyncThreads& threads = sync_threads();
    std::lock_guard guard(threads.lock);
    return threads.stopping;
}

bool stop_peer_sync_threads(std::chrono::milliseconds grace) {
    SyncThreads& threads = sync_threads();
    std::list<SyncThread> finished;
    bool all_done = false;
    {
        std::unique_lock guard(threads.lock);
        threads.stopping = true;
        threads.changed.notify_all();
        const auto none_running = [&] {
            for (const SyncThread& each : threads.threads)
                if (!each.done) return false;
            return true;
        };
        all_done = threads.changed.wait_for(guard, grace, none_running);
        finished = take_finished(threads);
        // What is still running past the grace is let go: its entry stays
        // for it to mark done.
        for (SyncThread& each : threads.threads)
            if (each.thread.joinable()) each.thread.detach();
    }
    return all_done;
}

}  // namespace talix::ondova::outbound
