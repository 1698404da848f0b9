#include "base/worker_pool.h"

#include <fmt/format.h>

#include "base/thread.h"

namespace talix {

WorkerPool::WorkerPool(std::string name, std::size_t thread_count)
    : m_name(std::move(name)), m_limit(thread_count == 0 ? 1 : thread_count) {}

WorkerPool::~WorkerPool() { shutdown(Shutdown::Drain); }

bool WorkerPool::enqueue(Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting) return false;
        m_queue.push_back(std::move(task));
        // Each idle worker takes one queued task; a task beyond them gets a
        // new worker while the pool is below its size.
        if (m_queue.size() > m_idle && m_threads.size() < m_limit) start_worker();
    }
    m_wake.notify_one();
    return true;
}

void WorkerPool::start_worker() {
    m_threads.push_back(
        start_named_thread(fmt::format("{}-{}", m_name, m_threads.size() + 1), [this] { run_worker(); }));
}

std::size_t WorkerPool::started_thread_count() {
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

void WorkerPool::shutdown(Shutdown mode) {
    std::lock_guard shutdown_lock(m_shutdown_mutex);
    std::deque<Task> cancelled;
    {
        std::lock_guard lock(m_mutex);
        m_accepting = false;
        m_stopping = true;
        if (mode == Shutdown::Cancel) cancelled.swap(m_queue);
    }
    m_wake.notify_all();
    // Destroying the dropped tasks outside the lock breaks their promises.
    cancelled.clear();
    for (auto& thread : m_threads)
        if (thread.joinable()) thread.join();
}

void WorkerPool::run_worker() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            ++m_idle;
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            --m_idle;
            // Workers leave only when the queue is empty, so a drain runs
            // every task accepted before shutdown.
            if (m_queue.empty()) return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // packaged_task stores the task's exception in its future; nothing
        // escapes to the worker loop.
        task();
    }
}

}  // namespace talix
