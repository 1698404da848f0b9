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
      m_post_to_main(std::move(post_to_main)) {}

PoolExecutor::~PoolExecutor() { shutdown(); }

void PoolExecutor::run_blocking(Task task) { submit_or_drop(*m_blocking, std::move(task)); }

void PoolExecutor::run_async(Task task) { submit_or_drop(*m_async, std::move(task)); }

void PoolExecutor::run_serial(Task task) { submit_or_drop(*m_serial, std::move(task)); }

void PoolExecutor::post_to_main(Task task) {
    if (m_post_to_main) m_post_to_main(std::move(task));
}

void PoolExecutor::shutdown() {
    // Tasks still draining post their answers through m_post_to_main, which
    // stays alive until the destructor body has finished.
    m_async->shutdown(WorkerPool::Shutdown::Drain);
    m_serial->shutdown(WorkerPool::Shutdown::Drain);
    m_blocking->shutdown(WorkerPool::Shutdown::Drain);
}

}  // namespace talix::dispatcher
