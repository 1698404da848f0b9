#include "memory/runtime_import/command_table.h"

#include "memory/commands/state.h"
#include "memory/runtime_import/candidate_import.h"
#include "memory/runtime_import/discovery.h"

namespace talix::memory::runtime_import {
namespace {

using dispatcher::arg;
using dispatcher::command;
using dispatcher::on_blocking_pool;
using dispatcher::on_lane;
namespace lanes = dispatcher::lanes;
using dispatcher::state;

Result<RuntimeMemoryScanResult> discover_command(commands::MemoryCommandState& memory) {
    return discover_runtime_memory(memory);
}

Result<RuntimeMemoryImportReport> import_command(commands::MemoryCommandState& memory,
                                                 const RuntimeMemoryImportRequest& request) {
    return import_runtime_memory_candidates(memory, request);
}

}  // namespace

dispatcher::CommandTable command_table() {
    return {
        command<&discover_command>("discover_runtime_memory", on_blocking_pool,
                                   state<commands::MemoryCommandState>("state")),
        command<&import_command>("import_runtime_memory_candidates", on_lane(lanes::RUNTIME_IMPORT),
                                 state<commands::MemoryCommandState>("state"),
                                 arg<RuntimeMemoryImportRequest>("request")),
    };
}

}  // namespace talix::memory::runtime_import
