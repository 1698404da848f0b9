// The memory injection trace: what one context card injected and why, as
// the node event "memory.injection.trace" stores it and the interface shows
// it. Identifiers, keys, reasons, counts and hashes only; no fact values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::memory::node {

using ScoreMap = std::map<std::string, double, std::less<>>;

struct MemoryInjectionTrace {
    std::string trace_id;
    std::string event_id;
    std::string selector_version;
    std::string agent_id;
    std::string agent_name;
    std::string runtime_kind;
    std::string conversation_id;
    std::optional<std::string> source_message_id;
    std::string project_id;
    std::string current_request_hash;
    std::string current_request_label;
    bool talix_node_enabled = false;
    std::string provider_source;
    bool local_talix_enabled = false;
    bool honcho_enabled = false;
    std::string honcho_status;
    std::string repository_status;
    bool context_boundary_active = false;
    std::string reset_epoch_id;
    std::vector<std::string> selected_fact_ids;
    std::vector<std::string> rejected_candidate_ids;
    std::vector<std::string> selected_fact_keys;
    std::vector<std::string> selected_reasons;
    std::vector<std::string> selected_source_agents;
    std::vector<std::string> rejection_reasons;
    std::uint64_t selected_local_facts_count = 0;
    std::uint64_t selected_honcho_facts_count = 0;
    std::uint64_t rejected_local_candidates_count = 0;
    std::uint64_t rejected_honcho_candidates_count = 0;
    std::uint64_t reset_suppressed_candidates_count = 0;
    bool vector_search_used = false;
    std::string embedding_provider;
    std::string embedding_version;
    bool true_embedding_available = false;
    std::string active_provider_kind;
    std::string fallback_provider_kind;
    std::string embedding_model_label;
    std::uint64_t embedding_dimension = 0;
    std::uint64_t stale_embedding_count = 0;
    std::string rebuild_status;
    std::string vector_index_status;
    std::string query_text_hash;
    std::vector<std::string> selected_vector_candidate_ids;
    std::vector<std::string> rejected_vector_candidate_ids;
    double top_similarity_score = 0.0;
    ScoreMap top_score_by_provider;
    std::uint64_t selected_true_embedding_hits_count = 0;
    std::uint64_t selected_lexical_hits_count = 0;
    double vector_threshold_used = 0.0;
    std::string vector_fallback_reason;
    std::uint64_t reset_boundary_vector_filtered_count = 0;
    std::uint64_t suppressed_vector_filtered_count = 0;
    std::string card_hash;
    std::uint64_t final_card_char_count = 0;
    bool provider_compute_used = false;
    bool provider_compute_attempted = false;
    std::string provider_compute_status;
    std::string provider_compute_model;
    std::string provider_compute_fallback_reason;
    std::vector<std::string> selected_provider_compute_candidate_ids;
    std::vector<std::string> rejected_provider_compute_candidate_ids;
    bool honcho_used = false;
    bool injected_into_native_prompt = false;
    bool injected_into_external_bridge_context = false;
    // A trace is stored every turn: the rejected lists keep at most
    // MAX_TRACE_IDS_PER_REASON identifiers per rejection reason (the
    // provider-compute list at most that many in all), while the counts per
    // reason stay whole and the omitted identifiers are counted.
    std::map<std::string, std::uint64_t> rejected_counts_by_reason;
    std::uint64_t rejected_ids_omitted_count = 0;
    std::uint64_t rejected_provider_compute_ids_omitted_count = 0;
    friend bool operator==(const MemoryInjectionTrace&, const MemoryInjectionTrace&) = default;
};

inline constexpr std::size_t MAX_TRACE_IDS_PER_REASON = 64;

// The 67 keys in declared order, all required but sourceMessageId and the
// last three (traces stored before them read as none left out); unknown keys
// skipped.
const dispatcher::RecordTable& record_table(const MemoryInjectionTrace*);

inline constexpr std::string_view INJECTION_TRACE_EVENT = "memory.injection.trace";

// The stored payload: compact, keys in ascending byte order.
[[nodiscard]] Result<std::string> trace_payload_json(const MemoryInjectionTrace& trace);
// The reply body: compact, keys in declared order.
[[nodiscard]] json::Ordered trace_reply_json(const MemoryInjectionTrace& trace);
// The strict reader of a stored payload; messages end with the line and
// column where reading stopped.
[[nodiscard]] Result<MemoryInjectionTrace> read_trace_payload(std::string_view text);

}  // namespace talix::memory::node

namespace talix::dispatcher {

// An object from text to number, in key order.
template <>
struct Codec<memory::node::ScoreMap> {
    static bool read(const json::Value& v, memory::node::ScoreMap& out, ReadState& s) {
        if (!v.is_object()) return s.fail(invalid_type(v, "a map"));
        for (const auto& [key, value] : v.items()) {
            double number = 0.0;
            if (!Codec<double>::read(value, number, s)) {
                s.enter_key(key);
                return false;
            }
            out.emplace(key, number);
        }
        return true;
    }
    static bool write(std::string& out, const memory::node::ScoreMap& map) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : map) {
            if (!first) out += ',';
            first = false;
            if (!json::append_string_literal(out, key)) return false;
            out += ':';
            if (!Codec<double>::write(out, value)) return false;
        }
        out += '}';
        return true;
    }
    template <class J>
    static J tree(const memory::node::ScoreMap& map) {
        J out = J::object();
        for (const auto& [key, value] : map) out[key] = Codec<double>::template tree<J>(value);
        return out;
    }
};

}  // namespace talix::dispatcher
