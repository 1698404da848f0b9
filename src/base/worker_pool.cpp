#include "base/worker_pool.h"

#include <fmt/format.h>

#include "base/thread.h"

namespace talix {

WorkerPool::WorkerPool(std::string name, std::size_t thread_count) {
    if (thread_count == 0) thread_count = 1;
    m_threads.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i)
        m_threads.push_back(start_named_thread(fmt::format("{}-{}", name, i + 1), [this] { run_worker(); }));
}

WorkerPool::~WorkerPool() { shutdown(Shutdown::Drain); }

bool WorkerPool::enqueue(Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting) return false;
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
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
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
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
