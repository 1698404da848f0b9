// Fact selection for the context card: each stored profile fact gets a
// scored, reasoned decision for one turn, and the card's facts are chosen
// and ordered. Pure functions (select_fact_decisions changes only the list
// it is given); any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/node/card_request.h"
#include "memory/node/times.h"
#include "memory/types/record.h"

namespace talix::memory::node {

struct Fact {
    types::MemoryRecord record;
    std::string key;
    std::string value;
    std::string source_agent;
    std::string provenance;
    std::string confidence;
    std::string reason;
    std::string scope;
    std::string project_id;
    std::string thread_id;
    std::string vector_candidate_id;
    double similarity = 0.0;
};

struct NodeCandidateDecision {
    std::string candidate_id;
    std::string key;
    std::string reason;
    std::string rejection_reason;
    double score = 0.0;
    double similarity = 0.0;
    bool selected = false;
};

// A conversation's active reset boundary: its id and created_at.
using ResetBoundary = std::pair<std::string, std::string>;
// Stored vectors by source node id: the embedding id and the vector.
using StoredVectors = std::map<std::string, std::pair<std::string, std::vector<double>>, std::less<>>;

inline constexpr double VECTOR_THRESHOLD = 0.14;
inline constexpr double SELECTION_THRESHOLD = 0.45;
inline constexpr std::size_t MAX_CARD_FACTS = 24;

[[nodiscard]] Fact fact_from_record(types::MemoryRecord record, const std::optional<std::vector<double>>& turn_vector,
                                    const StoredVectors& stored_vectors);
[[nodiscard]] NodeCandidateDecision decide_fact(const ContextCardRequest& request, const Fact& fact,
                                                const std::set<std::string>& suppressed,
                                                const std::optional<ResetBoundary>& boundary, TimePoint now);
// The chosen decisions in card order (at most the capped max_facts);
// forced identity facts become selected and those beyond the cap
// "selection_limit" in `decisions`.
[[nodiscard]] std::vector<NodeCandidateDecision> select_fact_decisions(const ContextCardRequest& request,
                                                                       const std::vector<Fact>& facts,
                                                                       std::vector<NodeCandidateDecision>& decisions,
                                                                       const std::set<std::string>& suppressed,
                                                                       bool identity_question);

[[nodiscard]] bool keyword_match(std::string_view text, std::string_view haystack);
[[nodiscard]] bool agent_match(std::string_view a, std::string_view b);
[[nodiscard]] bool durable_base_key(std::string_view key);
[[nodiscard]] std::optional<std::string> fact_safety_rejection(const ContextCardRequest& request, const Fact& fact,
                                                               const std::set<std::string>& suppressed);
[[nodiscard]] bool profile_fact_context_eligible(std::string_view key, std::string_view value);

}  // namespace talix::memory::node
