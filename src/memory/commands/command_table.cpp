#include "memory/commands/command_table.h"

#include <cstdint>
#include <optional>
#include <string>

#include "dispatcher/record_codec.h"
#include "memory/commands/activity.h"
#include "memory/commands/brain_file_commands.h"
#include "memory/commands/continuity.h"
#include "memory/commands/earlier_skips.h"
#include "memory/commands/knowledge_import.h"
#include "memory/commands/records.h"
#include "memory/commands/sealed.h"
#include "memory/commands/wiki_commands.h"

namespace talix::memory::node_index {

// The graph index queries as command arguments (the strict readers of the
// query records).
static void from_json(const json::Value& value, NodeIndexQuery& query) {
    query = dispatcher::read_or_throw<NodeIndexQuery>(value);
}
static void from_json(const json::Value& value, NodeEdgeQuery& query) {
    query = dispatcher::read_or_throw<NodeEdgeQuery>(value);
}
static void from_json(const json::Value& value, NodeClusterQuery& query) {
    query = dispatcher::read_or_throw<NodeClusterQuery>(value);
}

}  // namespace talix::memory::node_index

namespace talix::memory::commands {
namespace {

using dispatcher::arg;
using dispatcher::command;
using dispatcher::on_blocking_pool;
using dispatcher::on_lane;
namespace lanes = dispatcher::lanes;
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

Result<json::Ordered> graph_page_reply(MemoryCommandState& memory,
                                       const std::optional<node_index::NodeIndexQuery>& query) {
    return dispatcher::to_ordered(TRY(read_node_graph_page(memory, query)));
}

Result<json::Ordered> edges_page_reply(MemoryCommandState& memory,
                                       const std::optional<node_index::NodeEdgeQuery>& query) {
    return dispatcher::to_ordered(TRY(read_node_edges_page(memory, query)));
}

Result<json::Ordered> clusters_reply(MemoryCommandState& memory,
                                     const std::optional<node_index::NodeClusterQuery>& query) {
    return dispatcher::to_ordered(TRY(read_node_clusters(memory, query)));
}

Result<json::Ordered> materialize_brain_file_reply(MemoryCommandState& memory, const std::string& account_ref,
                                                   const std::string& memory_id) {
    return dispatcher::to_ordered(TRY(materialize_brain_file(memory, account_ref, memory_id)));
}

Result<json::Ordered> brain_file_status_reply(const std::string& path) {
    return dispatcher::to_ordered(TRY(read_brain_file_status(path)));
}

Result<json::Ordered> open_in_editor_reply(MemoryCommandState& memory, const std::string& path,
                                           const std::optional<std::uint32_t>& line,
                                           const std::optional<std::string>& memory_id) {
    return dispatcher::to_ordered(TRY(open_in_editor(memory, path, line, memory_id)));
}

}  // namespace

dispatcher::CommandTable command_table() {
    return {
        command<&read_memory_records>("read_memory_records", on_blocking_pool, state<MemoryCommandState>("state"),
                                      optional_arg<bool>("includeTombstones")),
        command<&write_memory_record>("write_memory_record", on_blocking_pool, state<MemoryCommandState>("state"),
                                      arg<types::MemoryRecordMutation>("mutation")),
        command<&read_memory_conflicts>("read_memory_conflicts", on_blocking_pool,
                                        state<MemoryCommandState>("state")),
        command<&set_memory_agent_share>("set_memory_agent_share", on_blocking_pool,
                                         state<MemoryCommandState>("state"),
                                         arg<types::MemoryPolicyMutationRequest>("request")),
        command<&read_memory_agent_share>("read_memory_agent_share", on_blocking_pool,
                                          state<MemoryCommandState>("state")),
        command<&retrieve_memory_bundle>("retrieve_memory_bundle", on_blocking_pool,
                                         state<MemoryCommandState>("state"),
                                         arg<types::MemoryRetrievalRequest>("request")),
        command<&enqueue_memory_cognition>("enqueue_memory_cognition", on_lane(lanes::COGNITION),
                                           state<MemoryCommandState>("state"),
                                           arg<types::CognitionJobRequest>("request")),
        command<&run_memory_cognition>("run_memory_cognition", on_lane(lanes::COGNITION),
                                       state<MemoryCommandState>("state"),
                                       optional_arg<std::uint64_t>("limit")),
        command<&injection_trace_reply>("read_memory_injection_trace", on_blocking_pool,
                                        state<MemoryCommandState>("state")),
        command<&continuity_events_reply>("read_memory_continuity_events", on_blocking_pool,
                                          state<MemoryCommandState>("state")),
        command<&export_backup_reply>("export_memory_node_backup", on_lane(lanes::MEMORY_BACKUP),
                                      state<MemoryCommandState>("state"), arg<std::string>("path"),
                                      arg<std::string>("appVersion")),
        command<&import_backup_reply>("import_memory_node_backup", on_lane(lanes::MEMORY_BACKUP),
                                      state<MemoryCommandState>("state"), arg<std::string>("path")),
        command<&mark_record_sensitive>("mark_memory_record_sensitive", on_blocking_pool,
                                        state<MemoryCommandState>("state"), arg<std::string>("memoryId")),
        command<&list_sealed_records>("list_sealed_memory_records", on_blocking_pool,
                                      state<MemoryCommandState>("state")),
        command<&read_sensitive_fields>("read_sensitive_memory_fields", on_blocking_pool,
                                        state<MemoryCommandState>("state"), arg<std::string>("memoryId")),
        command<&unseal_record>("unseal_memory_record", on_blocking_pool, state<MemoryCommandState>("state"),
                                arg<std::string>("memoryId")),
        command<&read_default_wiki>("read_default_wiki", on_blocking_pool, state<MemoryCommandState>("state")),
        command<&read_wiki_versions>("read_wiki_versions", on_blocking_pool, state<MemoryCommandState>("state"),
                                     arg<std::string>("accountRef"), arg<std::string>("itemId")),
        command<&mutate_default_wiki>("mutate_default_wiki", on_blocking_pool, state<MemoryCommandState>("state"),
                                      arg<wiki::WikiMutation>("request")),
        command<&read_node_graph>("read_memory_node_graph", on_blocking_pool, state<MemoryCommandState>("state")),
        command<&graph_page_reply>("read_memory_node_graph_page", on_blocking_pool,
                                   state<MemoryCommandState>("state"),
                                   optional_arg<node_index::NodeIndexQuery>("query")),
        command<&edges_page_reply>("read_memory_node_edges_page", on_blocking_pool,
                                   state<MemoryCommandState>("state"), optional_arg<node_index::NodeEdgeQuery>("query")),
        command<&clusters_reply>("read_memory_node_clusters", on_blocking_pool, state<MemoryCommandState>("state"),
                                 optional_arg<node_index::NodeClusterQuery>("query")),
        command<&materialize_brain_file_reply>("materialize_brain_file", on_lane(lanes::BRAIN_FILES),
                                               state<MemoryCommandState>("state"), arg<std::string>("accountRef"),
                                               arg<std::string>("memoryId")),
        command<&brain_file_status_reply>("read_brain_file_status", on_blocking_pool, arg<std::string>("path")),
        command<&open_in_editor_reply>("open_in_editor", on_blocking_pool, state<MemoryCommandState>("state"),
                                       arg<std::string>("path"), optional_arg<std::uint32_t>("line"),
                                       optional_arg<std::string>("memoryId")),
        command<&read_memory_activity>("read_memory_activity", on_blocking_pool, state<MemoryCommandState>("state")),
        command<&mutate_memory_activity>("mutate_memory_activity", on_blocking_pool,
                                         state<MemoryCommandState>("state"), arg<MemoryActivityMutation>("request")),
        command<&import_knowledge_folder>("import_knowledge_folder", on_lane(lanes::KNOWLEDGE_IMPORT),
                                          state<MemoryCommandState>("state"), arg<std::string>("accountRef"),
                                          arg<std::string>("path")),
        command<&read_earlier_import_skips>("read_earlier_import_skips", on_lane(lanes::KNOWLEDGE_IMPORT),
                                            state<MemoryCommandState>("state")),
        command<&import_earlier_skipped_notes>("import_earlier_skipped_notes", on_lane(lanes::KNOWLEDGE_IMPORT),
                                               state<MemoryCommandState>("state"), arg<std::string>("accountRef"),
                                               arg<std::string>("sourceRoot"), arg<std::string>("path")),
    };
}

}  // namespace talix::memory::commands
