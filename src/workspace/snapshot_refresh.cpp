#include "workspace/snapshot_refresh.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/thread.h"
#include "workspace/database.h"

namespace talix::workspace {
namespace {

using Clock = std::chrono::steady_clock;

class Refresher {
public:
    void ask(const std::filesystem::path& root) {
        const std::lock_guard lock(m_mutex);
        if (m_stopped) return;
        m_due.try_emplace(root.lexically_normal(), Clock::now() + SNAPSHOT_REFRESH_DELAY);
        if (!m_thread.joinable())
            m_thread = start_named_thread("snapshot-refresh", [this](std::stop_token stop) { run(stop); });
        m_changed.notify_all();
    }

    void wait_for_all() {
        std::unique_lock lock(m_mutex);
        const std::uint64_t asked = m_done + m_due.size() + (m_running ? 1 : 0);
        if (!m_due.empty()) {
            // Due at once: the waiter wants them run, not delayed.
            for (auto& [root, at] : m_due) at = Clock::now();
            m_changed.notify_all();
        }
        m_changed.wait(lock, [&] { return m_done >= asked; });
    }

    void stop() {
        std::jthread thread;
        {
            const std::lock_guard lock(m_mutex);
            m_stopped = true;
            // Dropped, and counted as done so that a waiter is let go.
            m_done += m_due.size();
            m_due.clear();
            thread = std::move(m_thread);
            m_changed.notify_all();
        }
        // Outside the lock: a refresh under way finishes first.
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
        }
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(m_mutex);
        while (!stop.stop_requested()) {
            if (m_due.empty()) {
                m_changed.wait(lock, stop, [&] { return !m_due.empty(); });
                continue;
            }
            auto first = m_due.begin();
            for (auto it = m_due.begin(); it != m_due.end(); ++it)
                if (it->second < first->second) first = it;
            if (Clock::now() < first->second) {
                const auto at = first->second;
                m_changed.wait_until(lock, stop, at, [&] { return m_due.empty() || earliest() < at; });
                continue;
            }
            const std::filesystem::path root = first->first;
            m_due.erase(first);
            m_running = true;
            lock.unlock();
            (void)refresh_snapshot_files(root);
            lock.lock();
            m_running = false;
            ++m_done;
            m_changed.notify_all();
        }
    }

    Clock::time_point earliest() const {
        auto at = Clock::time_point::max();
        for (const auto& [root, due] : m_due) at = std::min(at, due);
        return at;
    }

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::map<std::filesystem::path, Clock::time_point> m_due;
    bool m_running = false;
    bool m_stopped = false;
    std::uint64_t m_done = 0;
    // Last: stopped and joined before the members it uses go (a refresh
    // under way is finished first; one only due is dropped).
    std::jthread m_thread;
};

Refresher& refresher() {
    static Refresher instance;
    return instance;
}

}  // namespace

void refresh_snapshot_files_soon(const std::filesystem::path& root) { refresher().ask(root); }

void wait_for_snapshot_refreshes() { refresher().wait_for_all(); }

void stop_snapshot_refreshes() { refresher().stop(); }

}  // namespace talix::workspace
