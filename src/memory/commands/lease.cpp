#include "memory/commands/lease.h"

#include <utility>

#include "base/unicode.h"
#include "memory/commands/records.h"

namespace talix::memory::commands {

std::string normalized_agent_id(std::string_view agent_id) {
    const std::string_view trimmed = unicode::trim_whitespace(agent_id);
    if (trimmed.empty()) return std::string(types::CANONICAL_AGENT_ID);
    return std::string(trimmed);
}

node::NodeCaptureInput node_capture_input(const MemoryCommandSession& session, std::string_view agent_id,
                                          std::string conversation_id, std::optional<std::string> message_id,
                                          std::optional<std::string> project_id, std::string source_kind,
                                          std::string text, std::vector<std::string> tags, std::string captured_at) {
    return node::NodeCaptureInput{.account_principal_id = session.account_ref,
                                  .origin_device_id = session.owner.device_id,
                                  .runtime_id = session.owner.runtime_id,
                                  .agent_id = normalized_agent_id(agent_id),
                                  .conversation_id = std::move(conversation_id),
                                  .source_kind = std::move(source_kind),
                                  .text = std::move(text),
                                  .labels = std::move(tags),
                                  .created_at = std::move(captured_at),
                                  .message_id = std::move(message_id),
                                  .project_id = std::move(project_id)};
}

Result<node::NodeCaptureResult> MemoryAccountLease::capture_node(std::string_view agent_id,
                                                                 std::string conversation_id,
                                                                 std::optional<std::string> message_id,
                                                                 std::optional<std::string> project_id,
                                                                 std::string source_kind, std::string text,
                                                                 std::vector<std::string> tags) const {
    const auto input = node_capture_input(m_session, agent_id, std::move(conversation_id), std::move(message_id),
                                          std::move(project_id), std::move(source_kind), std::move(text),
                                          std::move(tags), now());
    return m_session.store.capture_node_memory(input, m_session.cipher.get());
}

Result<types::MemoryWriteOutcome> MemoryAccountLease::write_record(const types::MemoryRecordMutation& mutation) const {
    return write_record_for_session(m_session, mutation, now());
}

}  // namespace talix::memory::commands
