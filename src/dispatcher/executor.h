// Executor: where the dispatcher runs asynchronous, serial-worker and lane
// commands and how their answers reach the main thread. The shell supplies one for the
// life of the process (a PoolExecutor whose main-thread poster goes through
// the GLib main context) and shuts it down at exit; tests post to a queue
// they drain themselves. Every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace talix {
class WorkerPool;
}

namespace talix::dispatcher {

using Task = std::move_only_function<void()>;

// Each operation either runs the task exactly once, later, or destroys it
// unrun (after shutdown). A destroyed call rejects through its Reply, so an
// Executor never leaves the interface waiting. An Executor's destructor must
// finish or destroy every task it accepted before it returns.
class Executor {
public:
    virtual ~Executor() = default;

    // Runs blocking work on the pool of blocking workers.
    virtual void run_blocking(Task task) = 0;
    // Runs a task on the asynchronous runtime's own workers, apart from the
    // blocking pool, so a full blocking pool cannot hold these back.
    virtual void run_async(Task task) = 0;
    // Runs a task on the serial command worker: one thread, tasks one at a
    // time in the order they were handed over.
    virtual void run_serial(Task task) = 0;
    // Runs a task on the main (event-loop) thread.
    virtual void post_to_main(Task task) = 0;
    // Runs a task in the waiting lane `lane`: tasks of one lane one at a
    // time in the order they were handed over, lanes side by side. An
    // executor without lanes of its own runs them on its serial worker.
    virtual void run_in_lane(std::string_view lane, Task task) {
        (void)lane;
        run_serial(std::move(task));
    }
};

// The serial command worker's thread name (the pool adds "-1").
inline constexpr std::string_view SERIAL_WORKER_NAME = "talix-serial";

// The waiting lanes' pool (the pool adds "-N").
inline constexpr std::string_view WAITING_POOL_NAME = "talix-wait";

// Executor on worker pools of its own ("talix-block-N" for blocking work,
// "talix-async-N" for the runtime's tasks, one "talix-serial-1" thread for the
// serial command worker, "talix-wait-N" for the waiting lanes) and a
// main-thread poster supplied by its owner.
class PoolExecutor final : public Executor {
public:
    struct Options {
        std::size_t blocking_threads = 16;
        std::size_t async_threads = 4;
        // Lanes beyond this many wait for a thread; each lane uses at most one.
        std::size_t waiting_threads = 4;
    };
    using MainPoster = std::function<void(Task)>;

    PoolExecutor(Options options, MainPoster post_to_main);
    // Drains both pools (see shutdown).
    ~PoolExecutor() override;
    PoolExecutor(const PoolExecutor&) = delete;
    PoolExecutor& operator=(const PoolExecutor&) = delete;

    void run_blocking(Task task) override;
    void run_async(Task task) override;
    void run_serial(Task task) override;
    void post_to_main(Task task) override;
    void run_in_lane(std::string_view lane, Task task) override;

    // Stops accepting work, runs what was already accepted and joins the
    // workers. Tasks offered afterwards are destroyed unrun. Must not be called
    // from one of this executor's workers. Every outside wait of a serial or
    // lane command has its own deadline, so the drain ends.
    void shutdown();

private:
    struct Lane {
        std::deque<Task> queued;
        // A task of the lane is on the waiting pool (queued there or running).
        bool active = false;
    };

    // Hands the lane's next task to the waiting pool, or marks the lane idle.
    void start_next(const std::string& lane);
    // Marks the lane idle and destroys what it still holds (the pool refused).
    void abandon(const std::string& lane);

    std::unique_ptr<WorkerPool> m_blocking;
    std::unique_ptr<WorkerPool> m_async;
    std::unique_ptr<WorkerPool> m_serial;
    std::unique_ptr<WorkerPool> m_waiting;
    MainPoster m_post_to_main;

    std::mutex m_lanes_mutex;
    std::condition_variable m_lane_idle;
    std::map<std::string, Lane, std::less<>> m_lanes;
    bool m_lanes_open = true;
};

}  // namespace talix::dispatcher
