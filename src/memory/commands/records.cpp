#include "memory/commands/records.h"

#include <utility>

#include "crypto/uuid.h"
#include "memory/ledger/reads.h"

namespace talix::memory::commands {

Result<types::MemoryWriteOutcome> write_record_for_session(MemoryCommandSession& session,
                                                           const types::MemoryRecordMutation& mutation,
                                                           std::string_view now) {
    if (mutation.expected_revision < 0) return fail(std::string(NEGATIVE_EXPECTED_REVISION));
    if (!mutation.memory_id && mutation.expected_revision != 0) return fail(std::string(NEW_MEMORY_REVISION));

    const std::string memory_id =
        mutation.memory_id ? *mutation.memory_id
                           : "memory." + std::string(types::to_text(mutation.kind)) + "." +
                                 crypto::Uuid::random_v4().compact();
    std::string created_at(now);
    if (auto stored = TRY(ledger::read_raw(session.store.connection(), memory_id))) {
        created_at = ledger::record_for_owner_surface(std::move(*stored)).created_at;
    }

    const std::string& device_id = session.owner.device_id;
    types::MemoryRecord record;
    record.memory_id = memory_id;
    record.kind = mutation.kind;
    record.title = mutation.title;
    record.markdown = mutation.markdown;
    record.data = mutation.data;
    record.field_classification = mutation.field_classification;
    record.tags = mutation.tags;
    record.links = mutation.links;
    record.project_id = mutation.project_id;
    record.thread_id = mutation.thread_id;
    record.provenance = types::MemoryProvenance{.source_kind = std::string(DESKTOP_OPERATOR_SOURCE),
                                                .source_id = session.account_ref,
                                                .origin_agent_id = std::string(types::CANONICAL_AGENT_ID),
                                                .origin_device_id = device_id,
                                                .captured_at = std::string(now),
                                                .evidence_refs = {}};
    record.confidence = mutation.confidence;
    record.fresh_until = mutation.fresh_until;
    record.assertion_state = mutation.assertion_state;
    record.correction_of = mutation.correction_of;
    record.revision = mutation.expected_revision + 1;
    record.tombstone = mutation.tombstone;
    record.hlc = types::HybridLogicalClock{
        .wall_time = std::string(now), .counter = mutation.expected_revision + 1, .node_id = device_id};
    record.origin_device_id = device_id;
    record.event_id = "event.memory." + crypto::Uuid::random_v4().compact();
    record.created_at = std::move(created_at);
    record.updated_at = std::string(now);
    return session.store.write_preserving_classification(std::move(record), mutation.expected_revision,
                                                         session.cipher.get());
}

Result<std::vector<types::MemoryRecord>> read_memory_records(MemoryCommandState& state,
                                                             std::optional<bool> include_tombstones) {
    return state.with_active_session([&](MemoryCommandSession& session) {
        return ledger::list(session.store.connection(), include_tombstones.value_or(false));
    });
}

Result<types::MemoryWriteOutcome> write_memory_record(MemoryCommandState& state,
                                                      const types::MemoryRecordMutation& mutation) {
    const std::string clock = now();
    return state.with_active_session(
        [&](MemoryCommandSession& session) { return write_record_for_session(session, mutation, clock); });
}

Result<std::vector<types::MemoryConflict>> read_memory_conflicts(MemoryCommandState& state) {
    return state.with_active_session(
        [](MemoryCommandSession& session) { return ledger::list_conflicts(session.store.connection()); });
}

Result<types::AgentMemoryShare> set_memory_agent_share(MemoryCommandState& state,
                                                       const types::MemoryPolicyMutationRequest& request) {
    const std::string clock = now();
    return state.with_active_session([&](MemoryCommandSession& session) {
        return session.store.set_agent_share_for(types::CANONICAL_AGENT_ID, session.owner, request, clock);
    });
}

Result<std::optional<types::AgentMemoryShare>> read_memory_agent_share(MemoryCommandState& state) {
    return state.with_active_session(
        [](MemoryCommandSession& session) { return session.store.read_agent_share_for(types::CANONICAL_AGENT_ID); });
}

Result<types::MemoryRetrievalBundle> retrieve_memory_bundle(MemoryCommandState& state,
                                                            const types::MemoryRetrievalRequest& request) {
    const std::string clock = now();
    return state.with_active_session(
        [&](MemoryCommandSession& session) { return session.store.retrieve(session.agent, request, clock); });
}

Result<types::CognitionJob> enqueue_memory_cognition(MemoryCommandState& state,
                                                     const types::CognitionJobRequest& request) {
    const std::string clock = now();
    return state.with_active_session(
        [&](MemoryCommandSession& session) { return session.store.enqueue_cognition(session.agent, request, clock); });
}

Result<types::CognitionRunReport> run_memory_cognition(MemoryCommandState& state,
                                                       std::optional<std::uint64_t> limit) {
    const std::string clock = now();
    return state.with_active_session([&](MemoryCommandSession& session) {
        return session.store.run_pending_cognition(session.agent, clock, limit.value_or(DEFAULT_COGNITION_RUN_LIMIT));
    });
}

Result<std::optional<node::MemoryInjectionTrace>> read_memory_injection_trace(MemoryCommandState& state) {
    return state.with_active_session(
        [](MemoryCommandSession& session) { return session.store.latest_injection_trace(); });
}

Result<std::optional<std::int64_t>> record_revision(MemoryCommandState& state, std::string_view memory_id) {
    return state.with_active_session([&](MemoryCommandSession& session) -> Result<std::optional<std::int64_t>> {
        auto stored = TRY(ledger::read_raw(session.store.connection(), memory_id));
        if (!stored) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(stored->revision);
    });
}

}  // namespace talix::memory::commands
