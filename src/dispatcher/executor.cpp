#include "dispatcher/executor.h"

#include <string>
#include <utility>

#include "base/worker_pool.h"

namespace talix::dispatcher {
namespace {

void submit_or_drop(WorkerPool& pool, Task task) {
    // A refused submission destroys the task, and with it the call's Reply,
    // which then rejects; the future of an accepted one is not needed.
    auto accepted = pool.submit(std::move(task));
    (void)accepted;
}

}  // namespace

std::string lane_thread_name(std::string_view lane) { return "lane-" + std::string(lane) + "-1"; }

PoolExecutor::PoolExecutor(Options options, MainPoster post_to_main)
    : m_blocking(std::make_unique<WorkerPool>("talix-block", options.blocking_threads)),
      m_async(std::make_unique<WorkerPool>("talix-async", options.async_threads)),
      m_post_to_main(std::move(post_to_main)) {}

PoolExecutor::~PoolExecutor() { shutdown(); }

void PoolExecutor::run_blocking(Task task) { submit_or_drop(*m_blocking, std::move(task)); }

void PoolExecutor::run_async(Task task) { submit_or_drop(*m_async, std::move(task)); }

void PoolExecutor::post_to_main(Task task) {
    if (m_post_to_main) m_post_to_main(std::move(task));
}

void PoolExecutor::run_in_lane(std::string_view lane, Task task) {
    {
        std::lock_guard lock(m_lanes_mutex);
        if (m_lanes_open) {
            auto found = m_lanes.find(lane);
            if (found == m_lanes.end()) {
                // The pool names its one thread "lane-<name>-1".
                auto pool = std::make_unique<WorkerPool>("lane-" + std::string(lane), 1);
                found = m_lanes.emplace(std::string(lane), std::move(pool)).first;
            }
            // An open lane's pool is never shut down, so this is accepted;
            // the pool catches what the task throws and its thread goes on.
            submit_or_drop(*found->second, std::move(task));
            return;
        }
    }
    // Refused after shutdown: the task is destroyed here, outside the lock,
    // and its Reply rejects.
}

void PoolExecutor::shutdown() {
    // Tasks still draining post their answers through m_post_to_main, which
    // stays alive until the destructor body has finished. The lanes close
    // first and each runs its queue dry, side by side, while the pools still
    // take the blocking work their commands may start.
    std::map<std::string, std::unique_ptr<WorkerPool>, std::less<>> lanes;
    {
        std::lock_guard lock(m_lanes_mutex);
        m_lanes_open = false;
        lanes.swap(m_lanes);
    }
    for (auto& entry : lanes) entry.second->shutdown(WorkerPool::Shutdown::Drain);
    lanes.clear();
    m_async->shutdown(WorkerPool::Shutdown::Drain);
    m_blocking->shutdown(WorkerPool::Shutdown::Drain);
}

}  // namespace talix::dispatcher
