// WorkerPool: up to a fixed number of named threads that run submitted tasks
// in submission order. A worker is started only when a task finds no idle one,
// so a pool that is never busy holds no threads. The pool owns its threads and
// queued tasks; submit() may be called from any thread, shutdown() and the
// destructor from any thread except the pool's own workers (a worker cannot
// join itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talix {

class WorkerPool {
public:
    enum class Shutdown {
        // Run every task already queued, then stop.
        Drain,
        // Drop the tasks still queued; each of their futures then reports
        // std::future_error (broken_promise). Tasks already running finish.
        Cancel,
    };

    // A pool of at most `thread_count` workers (at least one), named
    // "<name>-<n>" in the order they start.
    WorkerPool(std::string name, std::size_t thread_count);
    // Shuts down with Shutdown::Drain.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues fn() and gives the future of its result. An exception thrown by
    // the task is caught on the worker and stored in the future. Refused with
    // an error once shutdown has begun, so no task is ever silently dropped.
    template <class F>
    [[nodiscard]] Result<std::future<std::invoke_result_t<std::decay_t<F>&>>> submit(F&& fn) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        std::packaged_task<R()> task(std::forward<F>(fn));
        std::future<R> future = task.get_future();
        if (!enqueue(Task(std::move(task)))) return fail("worker pool is shut down");
        return future;
    }

    // Stops accepting tasks, then drains or cancels the queue and joins the
    // workers. Later calls do nothing.
    void shutdown(Shutdown mode = Shutdown::Drain);

    // The most workers the pool runs.
    std::size_t thread_count() const noexcept { return m_limit; }
    // The workers started so far.
    std::size_t started_thread_count();

private:
    using Task = std::move_only_function<void()>;

    bool enqueue(Task task);
    void run_worker();
    // Starts one more worker; m_mutex is held.
    void start_worker();

    // Serialises concurrent shutdown() calls around the joins.
    std::mutex m_shutdown_mutex;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;
    bool m_accepting = true;
    bool m_stopping = false;
    std::string m_name;
    std::size_t m_limit = 1;
    // Workers waiting for a task.
    std::size_t m_idle = 0;
    // Grows under m_mutex while accepting; joined by shutdown() once it has
    // stopped accepting, when nothing adds to it any more.
    std::vector<std::jthread> m_threads;
};

}  // namespace talix
