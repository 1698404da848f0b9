#include "memory/commands/command_table.h"

#include <cstdint>
#include <optional>
#include <string>

#include "dispatcher/record_codec.h"
#include "memory/commands/continuity.h"
#include "memory/commands/records.h"

namespace talix::memory::commands {
namespace {

using dispatcher::arg;
using dispatcher::command;
using dispatcher::on_serial_worker;
using dispatcher::optional_arg;
using dispatcher::state;

// The trace, continuity and backup values are records of their own
// modules; their replies are written here in declared key order.
Result<json::Ordered> injection_trace_reply(MemoryCommandState& memory) {
    const auto trace = TRY(read_memory_injection_trace(memory));
    if (!trace) return json::Ordered(nullptr);
    return dispatcher::to_ordered(*trace);
}

Result<json::Ordered> continuity_events_reply(MemoryCommandState& memory) {
    const auto events = TRY(read_memory_continuity_events(memory));
    json::Ordered out = json::Ordered::array();
    for (const auto& event : events) out.push_back(dispatcher::to_ordered(event));
    return out;
}

Result<json::Ordered> export_backup_reply(MemoryCommandState& memory, const std::string& path,
                                          const std::string& app_version) {
    return dispatcher::to_ordered(TRY(export_memory_node_backup(memory, path, app_version)));
}

Result<json::Ordered> import_backup_reply(MemoryCommandState& memory, const std::string& path) {
    return dispatcher::to_ordered(TRY(import_memory_node_backup(memory, path)));
}

}  // namespace

dispatcher::CommandTable command_table() {
    return {
        command<&read_memory_records>("read_memory_records", on_serial_worker, state<MemoryCommandState>("state"),
                                      optional_arg<bool>("includeTombstones")),
        command<&write_memory_record>("write_memory_record", on_serial_worker, state<MemoryCommandState>("state"),
                                      arg<types::MemoryRecordMutation>("mutation")),
        command<&read_memory_conflicts>("read_memory_conflicts", on_serial_worker,
                                        state<MemoryCommandState>("state")),
        command<&set_memory_agent_share>("set_memory_agent_share", on_serial_worker,
                                         state<MemoryCommandState>("state"),
                                         arg<types::MemoryPolicyMutationRequest>("request")),
        command<&read_memory_agent_share>("read_memory_agent_share", on_serial_worker,
                                          state<MemoryCommandState>("state")),
        command<&retrieve_memory_bundle>("retrieve_memory_bundle", on_serial_worker,
                                         state<MemoryCommandState>("state"),
                                         arg<types::MemoryRetrievalRequest>("request")),
        command<&enqueue_memory_cognition>("enqueue_memory_cognition", on_serial_worker,
                                           state<MemoryCommandState>("state"),
                                           arg<types::CognitionJobRequest>("request")),
        command<&run_memory_cognition>("run_memory_cognition", on_serial_worker, state<MemoryCommandState>("state"),
                                       optional_arg<std::uint64_t>("limit")),
        command<&injection_trace_reply>("read_memory_injection_trace", on_serial_worker,
                                        state<MemoryCommandState>("state")),
        command<&continuity_events_reply>("read_memory_continuity_events", on_serial_worker,
                                          state<MemoryCommandState>("state")),
        command<&export_backup_reply>("export_memory_node_backup", on_serial_worker,
                                      state<MemoryCommandState>("state"), arg<std::string>("path"),
                                      arg<std::string>("appVersion")),
        command<&import_backup_reply>("import_memory_node_backup", on_serial_worker,
                                      state<MemoryCommandState>("state"), arg<std::string>("path")),
    };
}

}  // namespace talix::memory::commands
