// Executor: where the dispatcher runs asynchronous and serial-worker commands
// and how their answers reach the main thread. The shell supplies one for the
// life of the process (a PoolExecutor whose main-thread poster goes through
// the GLib main context) and shuts it down at exit; tests post to a queue
// they drain themselves. Every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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
};

// The serial command worker's thread name (the pool adds "-1").
inline constexpr std::string_view SERIAL_WORKER_NAME = "talix-serial";

// Executor on worker pools of its own ("talix-block-N" for blocking work,
// "talix-async-N" for the runtime's tasks, one "talix-serial-1" thread for the
// serial command worker) and a main-thread poster supplied by its owner.
class PoolExecutor final : public Executor {
public:
    struct Options {
        std::size_t blocking_threads = 16;
        std::size_t async_threads = 4;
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

    // Stops accepting work, runs what was already accepted and joins the
    // workers. Tasks offered afterwards are destroyed unrun. Must not be called
    // from one of this executor's workers. Every outside wait of a serial
    // command has its own deadline, so the drain ends.
    void shutdown();

private:
    std::unique_ptr<WorkerPool> m_blocking;
    std::unique_ptr<WorkerPool> m_async;
    std::unique_ptr<WorkerPool> m_serial;
    MainPoster m_post_to_main;
};

}  // namespace talix::dispatcher
