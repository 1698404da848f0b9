#include "memory/commands/authority.h"

#include <utility>

#include "memory/commands/continuity.h"
#include "memory/commands/lease.h"
#include "memory/commands/sealed.h"
#include "memory/ledger/reads.h"
#include "memory/node_index/graph.h"

namespace talix::memory::commands {

Result<types::MemoryRetrievalBundle> retrieve_under_authority(MemoryCommandState& state,
                                                              std::string_view captured_account_ref,
                                                              const types::MemoryRetrievalRequest& request) {
    const std::string clock = now();
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return session.store.retrieve(session.agent, request, clock);
    });
}

Result<brain::BrainReadOutcome> brain_read_under_authority(MemoryCommandState& state,
                                                           std::string_view captured_account_ref,
                                                           std::string_view memory_id) {
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return brain::brain_read(session.store, memory_id);
    });
}

Result<brain::BrainSearchOutcome> brain_search_under_authority(MemoryCommandState& state,
                                                               std::string_view captured_account_ref,
                                                               std::string_view query, std::uint64_t limit) {
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return brain::brain_search(session.store, query, limit);
    });
}

Result<brain::BrainStatusOutcome> brain_status_under_authority(MemoryCommandState& state,
                                                               std::string_view captured_account_ref) {
    return state.with_authority_session(captured_account_ref,
                                        [](MemoryCommandSession& session) { return brain::brain_status(session.store); });
}

Result<node::NodeCounts> node_counts_under_authority(MemoryCommandState& state, std::string_view captured_account_ref) {
    return state.with_authority_session(captured_account_ref, [](MemoryCommandSession& session) {
        return node_index::node_counts(session.store);
    });
}

Result<node::ContextCardResult> build_context_card_under_authority(MemoryCommandState& state,
                                                                   std::string_view captured_account_ref,
                                                                   const node::ContextCardRequest& request) {
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return session.store.build_context_card(request);
    });
}

Result<node::NodeCaptureResult> capture_node_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, std::string_view agent_id,
    std::string conversation_id, std::optional<std::string> message_id, std::optional<std::string> project_id,
    std::string source_kind, std::string text, std::vector<std::string> tags) {
    std::string clock = now();
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        const auto input = node_capture_input(session, agent_id, std::move(conversation_id), std::move(message_id),
                                              std::move(project_id), std::move(source_kind), std::move(text),
                                              std::move(tags), std::move(clock));
        return session.store.capture_node_memory(input, session.cipher.get());
    });
}

Result<node::NodeCaptureResult> capture_external_node_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, std::string_view agent_id,
    std::string conversation_id, std::optional<std::string> message_id, std::optional<std::string> project_id,
    std::string text) {
    std::string clock = now();
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        const auto input = node_capture_input(session, agent_id, std::move(conversation_id), std::move(message_id),
                                              std::move(project_id), std::string(EXTERNAL_AGENT_SOURCE),
                                              std::move(text), {}, std::move(clock));
        return session.store.capture_external_node_memory(input, session.cipher.get());
    });
}

Result<std::string> enqueue_tier2_under_authority(MemoryCommandState& state, std::string_view captured_account_ref,
                                                  const node::Tier2Message& message) {
    const std::string clock = now();
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return session.store.enqueue_tier2_message(message, clock);
    });
}

Result<std::int64_t> drop_conversation_tier2_under_authority(MemoryCommandState& state,
                                                            std::string_view captured_account_ref,
                                                            std::string_view agent_id,
                                                            std::string_view conversation_id) {
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return session.store.drop_conversation_tier2_tasks(agent_id, conversation_id);
    });
}

Result<std::vector<node::LineFact>> line_facts_under_authority(MemoryCommandState& state,
                                                              std::string_view captured_account_ref,
                                                              std::string_view agent_id,
                                                              std::string_view conversation_id) {
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return session.store.line_facts(agent_id, conversation_id);
    });
}

Result<std::int64_t> apply_line_changes_under_authority(MemoryCommandState& state,
                                                        std::string_view captured_account_ref,
                                                        std::string_view agent_id,
                                                        const std::vector<node::LineChange>& changes) {
    const std::string clock = now();
    return state.with_authority_session(captured_account_ref,
                                        [&](MemoryCommandSession& session) -> Result<std::int64_t> {
                                            std::int64_t applied = 0;
                                            for (const node::LineChange& change : changes)
                                                if (TRY(session.store.apply_line_change(change, agent_id, clock)))
                                                    ++applied;
                                            return applied;
                                        });
}

Result<std::optional<node::Tier2LeasedBatch>> lease_tier2_under_authority(MemoryCommandState& state,
                                                                          std::string_view captured_account_ref) {
    const std::string clock = now();
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return session.store.lease_tier2_batch(clock);
    });
}

Result<std::vector<node::Tier2ParsedCandidate>> finish_tier2_under_authority(MemoryCommandState& state,
                                                                             std::string_view captured_account_ref,
                                                                             const Tier2BatchOutcome& outcome) {
    const std::string clock = now();
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return session.store.finish_tier2_batch(outcome.batch, outcome.response, outcome.provider_id,
                                                outcome.model_id, outcome.error, outcome.retry, clock);
    });
}

Result<std::vector<node::NodeCaptureResult>> apply_tier2_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, const node::Tier2LeasedBatch& batch,
    const std::vector<node::Tier2ParsedCandidate>& candidates) {
    const std::string clock = now();
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        const ledger::MemoryStore::Tier2Principal principal{.account_principal_id = session.account_ref,
                                                            .origin_device_id = session.owner.device_id,
                                                            .runtime_id = session.owner.runtime_id};
        return session.store.apply_tier2_candidates(batch, candidates, principal, clock, session.cipher.get());
    });
}

Result<std::vector<hooks::MemoryContinuityEvent>> read_continuity_events_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref) {
    return state.with_authority_session(captured_account_ref,
                                        [](MemoryCommandSession& session) { return session.store.continuity_events(); });
}

Result<ledger::ContinuityFeedPosition> continuity_feed_position_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref) {
    return state.with_authority_session(
        captured_account_ref, [](MemoryCommandSession& session) { return session.store.continuity_feed_position(); });
}

Result<std::vector<hooks::MemoryContinuityEvent>> read_continuity_events_since_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, const ledger::ContinuityFeedPosition& since) {
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return session.store.continuity_events_since(since);
    });
}

Result<MemoryChangeMark> memory_change_mark_under_authority(MemoryCommandState& state,
                                                            std::string_view captured_account_ref) {
    return state.with_authority_session(
        captured_account_ref, [](MemoryCommandSession& session) -> Result<MemoryChangeMark> {
            storage::Connection& db = session.store.connection();
            const auto version = TRY(db.query_one_cached(
                "PRAGMA data_version", [](const storage::Statement& row) { return row.column_int64(0); }));
            if (!version) return fail("memory change mark: PRAGMA data_version returned no row");
            return MemoryChangeMark{.mark = std::to_string(db.serial()) + ":" + std::to_string(*version) + ":" +
                                            std::to_string(db.total_changes()),
                                    .file = db.main_file_name()};
        });
}

Result<hooks::SignedMemoryContinuityEnvelope> sign_continuity_event_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, std::string_view event_id,
    const hooks::MemoryContinuitySigningContext& context, std::string_view key_id, crypto::ByteView signing_key) {
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return sign_continuity_event_for_session(session, event_id, context, key_id, signing_key);
    });
}

Result<types::MemoryWriteOutcome> import_continuity_record_under_authority(MemoryCommandState& state,
                                                                           std::string_view captured_account_ref,
                                                                           types::MemoryRecord record) {
    if (record.field_classification != types::MemoryFieldClassification::standard)
        return fail(std::string(CONTINUITY_STANDARD_ONLY));
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return import_continuity_record_for_session(session, std::move(record));
    });
}

Result<types::MemoryWriteOutcome> write_sensitive_record_under_authority(MemoryCommandState& state,
                                                                         std::string_view captured_account_ref,
                                                                         types::MemoryRecord record) {
    if (record.field_classification != types::MemoryFieldClassification::sensitive)
        return fail(std::string(SENSITIVE_CLASSIFICATION_REQUIRED));
    return state.with_authority_session(
        captured_account_ref, [&](MemoryCommandSession& session) -> Result<types::MemoryWriteOutcome> {
            if (!record.provenance.source_id || *record.provenance.source_id != session.account_ref)
                return fail(std::string(SENSITIVE_OWNER_MISMATCH));
            return session.store.write_sensitive(std::move(record), std::nullopt, *session.cipher);
        });
}

Result<std::optional<std::int64_t>> record_revision_under_authority(MemoryCommandState& state,
                                                                    std::string_view captured_account_ref,
                                                                    std::string_view memory_id) {
    return state.with_authority_session(
        captured_account_ref, [&](MemoryCommandSession& session) -> Result<std::optional<std::int64_t>> {
            auto stored = TRY(ledger::read_raw(session.store.connection(), memory_id));
            if (!stored) return std::optional<std::int64_t>();
            return std::optional<std::int64_t>(stored->revision);
        });
}

Result<types::MemorySensitiveMarkOutcome> mark_record_sensitive_under_authority(MemoryCommandState& state,
                                                                               std::string_view captured_account_ref,
                                                                               std::string_view memory_id) {
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return mark_sensitive_and_clean_up(session, memory_id, "owner", OWNER_SEAL_REASON);
    });
}

Result<types::MemoryWriteOutcome> unseal_record_under_authority(MemoryCommandState& state,
                                                                std::string_view captured_account_ref,
                                                                std::string_view memory_id) {
    const std::string id(memory_id);
    return state.with_authority_session(captured_account_ref,
                                        [&](MemoryCommandSession& session) { return unseal_in_session(session, id); });
}

}  // namespace talix::memory::commands
