#include "memory/node/trace.h"

namespace talix::memory::node {

const dispatcher::RecordTable& record_table(const MemoryInjectionTrace*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&MemoryInjectionTrace::trace_id>("traceId", Presence::required),
        field<&MemoryInjectionTrace::event_id>("eventId", Presence::required),
        field<&MemoryInjectionTrace::selector_version>("selectorVersion", Presence::required),
        field<&MemoryInjectionTrace::agent_id>("agentId", Presence::required),
        field<&MemoryInjectionTrace::agent_name>("agentName", Presence::required),
        field<&MemoryInjectionTrace::runtime_kind>("runtimeKind", Presence::required),
        field<&MemoryInjectionTrace::conversation_id>("conversationId", Presence::required),
        field<&MemoryInjectionTrace::source_message_id>("sourceMessageId", Presence::optional),
        field<&MemoryInjectionTrace::project_id>("projectId", Presence::required),
        field<&MemoryInjectionTrace::current_request_hash>("currentRequestHash", Presence::required),
        field<&MemoryInjectionTrace::current_request_label>("currentRequestLabel", Presence::required),
        field<&MemoryInjectionTrace::talix_node_enabled>("talixNodeEnabled", Presence::required),
        field<&MemoryInjectionTrace::provider_source>("providerSource", Presence::required),
        field<&MemoryInjectionTrace::local_talix_enabled>("localTalixEnabled", Presence::required),
        field<&MemoryInjectionTrace::honcho_enabled>("honchoEnabled", Presence::required),
        field<&MemoryInjectionTrace::honcho_status>("honchoStatus", Presence::required),
        field<&MemoryInjectionTrace::repository_status>("repositoryStatus", Presence::required),
        field<&MemoryInjectionTrace::context_boundary_active>("contextBoundaryActive", Presence::required),
        field<&MemoryInjectionTrace::reset_epoch_id>("resetEpochId", Presence::required),
        field<&MemoryInjectionTrace::selected_fact_ids>("selectedFactIds", Presence::required),
        field<&MemoryInjectionTrace::rejected_candidate_ids>("rejectedCandidateIds", Presence::required),
        field<&MemoryInjectionTrace::selected_fact_keys>("selectedFactKeys", Presence::required),
        field<&MemoryInjectionTrace::selected_reasons>("selectedReasons", Presence::required),
        field<&MemoryInjectionTrace::selected_source_agents>("selectedSourceAgents", Presence::required),
        field<&MemoryInjectionTrace::rejection_reasons>("rejectionReasons", Presence::required),
        field<&MemoryInjectionTrace::selected_local_facts_count>("selectedLocalFactsCount", Presence::required),
        field<&MemoryInjectionTrace::selected_honcho_facts_count>("selectedHonchoFactsCount", Presence::required),
        field<&MemoryInjectionTrace::rejected_local_candidates_count>("rejectedLocalCandidatesCount", Presence::required),
        field<&MemoryInjectionTrace::rejected_honcho_candidates_count>("rejectedHonchoCandidatesCount", Presence::required),
        field<&MemoryInjectionTrace::reset_suppressed_candidates_count>("resetSuppressedCandidatesCount", Presence::required),
        field<&MemoryInjectionTrace::vector_search_used>("vectorSearchUsed", Presence::required),
        field<&MemoryInjectionTrace::embedding_provider>("embeddingProvider", Presence::required),
        field<&MemoryInjectionTrace::embedding_version>("embeddingVersion", Presence::required),
        field<&MemoryInjectionTrace::true_embedding_available>("trueEmbeddingAvailable", Presence::required),
        field<&MemoryInjectionTrace::active_provider_kind>("activeProviderKind", Presence::required),
        field<&MemoryInjectionTrace::fallback_provider_kind>("fallbackProviderKind", Presence::required),
        field<&MemoryInjectionTrace::embedding_model_label>("embeddingModelLabel", Presence::required),
        field<&MemoryInjectionTrace::embedding_dimension>("embeddingDimension", Presence::required),
        field<&MemoryInjectionTrace::stale_embedding_count>("staleEmbeddingCount", Presence::required),
        field<&MemoryInjectionTrace::rebuild_status>("rebuildStatus", Presence::required),
        field<&MemoryInjectionTrace::vector_index_status>("vectorIndexStatus", Presence::required),
        field<&MemoryInjectionTrace::query_text_hash>("queryTextHash", Presence::required),
        field<&MemoryInjectionTrace::selected_vector_candidate_ids>("selectedVectorCandidateIds", Presence::required),
        field<&MemoryInjectionTrace::rejected_vector_candidate_ids>("rejectedVectorCandidateIds", Presence::required),
        field<&MemoryInjectionTrace::top_similarity_score>("topSimilarityScore", Presence::required),
        field<&MemoryInjectionTrace::top_score_by_provider>("topScoreByProvider", Presence::required),
        field<&MemoryInjectionTrace::selected_true_embedding_hits_count>("selectedTrueEmbeddingHitsCount", Presence::required),
        field<&MemoryInjectionTrace::selected_lexical_hits_count>("selectedLexicalHitsCount", Presence::required),
        field<&MemoryInjectionTrace::vector_threshold_used>("vectorThresholdUsed", Presence::required),
        field<&MemoryInjectionTrace::vector_fallback_reason>("vectorFallbackReason", Presence::required),
        field<&MemoryInjectionTrace::reset_boundary_vector_filtered_count>("resetBoundaryVectorFilteredCount", Presence::required),
        field<&MemoryInjectionTrace::suppressed_vector_filtered_count>("suppressedVectorFilteredCount", Presence::required),
        field<&MemoryInjectionTrace::card_hash>("cardHash", Presence::required),
        field<&MemoryInjectionTrace::final_card_char_count>("finalCardCharCount", Presence::required),
        field<&MemoryInjectionTrace::provider_compute_used>("providerComputeUsed", Presence::required),
        field<&MemoryInjectionTrace::provider_compute_attempted>("providerComputeAttempted", Presence::required),
        field<&MemoryInjectionTrace::provider_compute_status>("providerComputeStatus", Presence::required),
        field<&MemoryInjectionTrace::provider_compute_model>("providerComputeModel", Presence::required),
        field<&MemoryInjectionTrace::provider_compute_fallback_reason>("providerComputeFallbackReason", Presence::required),
        field<&MemoryInjectionTrace::selected_provider_compute_candidate_ids>("selectedProviderComputeCandidateIds", Presence::required),
        field<&MemoryInjectionTrace::rejected_provider_compute_candidate_ids>("rejectedProviderComputeCandidateIds", Presence::required),
        field<&MemoryInjectionTrace::honcho_used>("honchoUsed", Presence::required),
        field<&MemoryInjectionTrace::injected_into_native_prompt>("injectedIntoNativePrompt", Presence::required),
        field<&MemoryInjectionTrace::injected_into_external_bridge_context>("injectedIntoExternalBridgeContext", Presence::required),
        field<&MemoryInjectionTrace::rejected_counts_by_reason>("rejectedCountsByReason", Presence::defaulted),
        field<&MemoryInjectionTrace::rejected_ids_omitted_count>("rejectedIdsOmittedCount", Presence::defaulted),
        field<&MemoryInjectionTrace::rejected_provider_compute_ids_omitted_count>("rejectedProviderComputeIdsOmittedCount", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryInjectionTrace", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<std::string> trace_payload_json(const MemoryInjectionTrace& trace) {
    return json::write_compact(dispatcher::to_plain(trace));
}

json::Ordered trace_reply_json(const MemoryInjectionTrace& trace) { return dispatcher::to_ordered(trace); }

Result<MemoryInjectionTrace> read_trace_payload(std::string_view text) {
    return dispatcher::read_text<MemoryInjectionTrace>(text);
}

}  // namespace talix::memory::node
