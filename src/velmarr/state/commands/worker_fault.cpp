#include "velmarr/state/commands/worker_fault.h"

#include <memory>
#include <mutex>
#include <utility>

namespace talix::velmarr::commands {
namespace {

std::mutex g_fault_mutex;
std::shared_ptr<const WorkerFault> g_fault;  // guarded by g_fault_mutex

}  // namespace

void set_worker_fault(WorkerFault fault) {
    auto held = fault ? std::make_shared<const WorkerFault>(std::move(fault)) : nullptr;
    std::lock_guard lock(g_fault_mutex);
    g_fault = std::move(held);
}

void pass_worker_fault(std::string_view command) {
    std::shared_ptr<const WorkerFault> fault;
    {
        std::lock_guard lock(g_fault_mutex);
        fault = g_fault;
    }
    // Called outside the lock, so a fault may itself replace the fault.
    if (fault) (*fault)(command);
}

}  // namespace talix::velmarr::commands
