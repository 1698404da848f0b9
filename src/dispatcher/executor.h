// Executor: where the dispatcher runs blocking-pool, asynchronous and lane
// commands and how their answers reach the main thread. The shell supplies
// one for the life of the process (a PoolExecutor whose main-thread poster
// goes through the GLib main context) and shuts it down at exit; tests post
// to a queue they drain themselves. Every operation may be called from any
// thread.
#pragma once

#include <cstddef>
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
    // Runs a task in the lane `lane`: tasks of one lane one at a time in the
    // order they were handed over, lanes side by side.
    virtual void run_in_lane(std::string_view lane, Task task) = 0;
    // Runs a task on the main (event-loop) thread.
    virtual void post_to_main(Task task) = 0;
};

// The full name of the thread that runs the lane `lane`.
std::string lane_thread_name(std::string_view lane);

// Executor on worker pools of its own ("talix-block-N" for blocking work,
// "talix-async-N" for the runtime's tasks), one thread per lane
// ("lane-<name>-1", started when the lane is first used) and a main-thread
// poster supplied by its owner.
class PoolExecutor final : public Executor {
public:
    struct Options {
        std::size_t blocking_threads = 16;
        std::size_t async_threads = 4;
    };
    using MainPoster = std::function<void(Task)>;

    PoolExecutor(Options options, MainPoster post_to_main);
    // Shuts down (see shutdown).
    ~PoolExecutor() override;
    PoolExecutor(const PoolExecutor&) = delete;
    PoolExecutor& operator=(const PoolExecutor&) = delete;

    void run_blocking(Task task) override;
    void run_async(Task task) override;
    void run_in_lane(std::string_view lane, Task task) override;
    void post_to_main(Task task) override;

    // Stops accepting work, runs what was already accepted (every lane's
    // queue to its end) and joins the workers. Tasks offered afterwards are
    // destroyed unrun, so their calls are answered with the unanswered
    // sentence. Must not be called from one of this executor's workers. Every
    // outside wait of a command has its own deadline, so the drain ends.
    // Later calls do nothing.
    void shutdown();

private:
    std::unique_ptr<WorkerPool> m_blocking;
    std::unique_ptr<WorkerPool> m_async;
    MainPoster m_post_to_main;

    std::mutex m_lanes_mutex;
    // Entries are added on first use and only taken out by shutdown.
    std::map<std::string, std::unique_ptr<WorkerPool>, std::less<>> m_lanes;
    bool m_lanes_open = true;
};

}  // namespace talix::dispatcher
