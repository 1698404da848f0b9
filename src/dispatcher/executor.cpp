#include "dispatcher/executor.h"

#include <string>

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

PoolExecutor::PoolExecutor(Options options, MainPoster post_to_main)
    : m_blocking(std::make_unique<WorkerPool>("talix-block", options.blocking_threads)),
      m_async(std::make_unique<WorkerPool>("talix-async", options.async_threads)),
      m_serial(std::make_unique<WorkerPool>(std::string(SERIAL_WORKER_NAME), 1)),
      m_waiting(std::make_unique<WorkerPool>(std::string(WAITING_POOL_NAME), options.waiting_threads)),
      m_post_to_main(std::move(post_to_main)) {}

PoolExecutor::~PoolExecutor() { shutdown(); }

void PoolExecutor::run_blocking(Task task) { submit_or_drop(*m_blocking, std::move(task)); }

void PoolExecutor::run_async(Task task) { submit_or_drop(*m_async, std::move(task)); }

void PoolExecutor::run_serial(Task task) { submit_or_drop(*m_serial, std::move(task)); }

void PoolExecutor::post_to_main(Task task) {
    if (m_post_to_main) m_post_to_main(std::move(task));
}

void PoolExecutor::run_in_lane(std::string_view lane, Task task) {
    const std::string* idle_lane = nullptr;
    {
        std::lock_guard lock(m_lanes_mutex);
        if (m_lanes_open) {
            auto found = m_lanes.find(lane);
            if (found == m_lanes.end()) found = m_lanes.emplace(std::string(lane), Lane{}).first;
            found->second.queued.push_back(std::move(task));
            if (found->second.active) return;
            found->second.active = true;
            idle_lane = &found->first;
        }
    }
    // Refused after shutdown: the task is destroyed here, outside the lock,
    // and its Reply rejects.
    if (idle_lane) start_next(*idle_lane);
}

void PoolExecutor::start_next(const std::string& lane) {
    Task next;
    // The map's own key: entries are never erased, so the step may keep it.
    const std::string* key = nullptr;
    {
        std::lock_guard lock(m_lanes_mutex);
        const auto found = m_lanes.find(lane);
        key = &found->first;
        Lane& state = found->second;
        if (state.queued.empty()) {
            state.active = false;
            m_lane_idle.notify_all();
            return;
        }
        next = std::move(state.queued.front());
        state.queued.pop_front();
    }
    // The step hands the lane on when its task ends, even when the task
    // throws, so one task can never stop its lane.
    struct HandOn {
        PoolExecutor* executor;
        const std::string* lane;
        ~HandOn() { executor->start_next(*lane); }
    };
    auto accepted = m_waiting->submit([this, key, next = std::move(next)]() mutable {
        HandOn hand_on{this, key};
        next();
    });
    if (!accepted) abandon(*key);
}

void PoolExecutor::abandon(const std::string& lane) {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(m_lanes_mutex);
        Lane& state = m_lanes.find(lane)->second;
        dropped.swap(state.queued);
        state.active = false;
    }
    m_lane_idle.notify_all();
    // Destroyed outside the lock: each Reply rejects.
    dropped.clear();
}

void PoolExecutor::shutdown() {
    // Tasks still draining post their answers through m_post_to_main, which
    // stays alive until the destructor body has finished. The serial worker
    // drains before the lanes close, since its commands may still hand work
    // to a lane; the lanes run dry before their pool stops, since each lane
    // task hands the next one to the pool.
    m_async->shutdown(WorkerPool::Shutdown::Drain);
    m_serial->shutdown(WorkerPool::Shutdown::Drain);
    {
        std::unique_lock lock(m_lanes_mutex);
        m_lanes_open = false;
        m_lane_idle.wait(lock, [this] {
            for (const auto& entry : m_lanes)
                if (entry.second.active) return false;
            return true;
        });
    }
    m_waiting->shutdown(WorkerPool::Shutdown::Drain);
    m_blocking->shutdown(WorkerPool::Shutdown::Drain);
}

}  // namespace talix::dispatcher
