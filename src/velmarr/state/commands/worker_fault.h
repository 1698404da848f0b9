// The failure seam of Velmarr's asynchronous command workers: each worker
// passes it, with its command's name, before its operation. Unset it does
// nothing; a test sets a fault that throws, to check how a command answers
// a worker that ended abnormally and that the next call works. Any thread.
#pragma once

#include <functional>
#include <string_view>

namespace talix::velmarr::commands {

using WorkerFault = std::function<void(std::string_view command)>;

// Replaces the fault (empty: none).
void set_worker_fault(WorkerFault fault);

// Calls the fault, if one is set, with `command`; what it throws goes to the
// worker's caller.
void pass_worker_fault(std::string_view command);

}  // namespace talix::velmarr::commands
