// Fact selection for the context card: each stored profile fact gets a
// scored, reasoned decision for one turn, and the card's facts are chosen
// and ordered. Pure functions (select_fact_decisions changes only the list
// it is given); any thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory/node/card_request.h"
#include "memory/node/times.h"
#include "memory/types/record.h"

namespace talix::memory::node {

struct Fact {
    std::string memory_id;
    std::string updated_at;
    std::string key;
    std::string value;
    std::string source_agent;
    // The owner stated it under Memory (its data's source kind says so),
    // whatever agent it names.
    bool stated_in_memory = false;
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
struct NodeIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using StoredVectors =
    std::unordered_map<std::string, std::pair<std::string, std::vector<double>>, NodeIdHash, std::equal_to<>>;

inline constexpr double VECTOR_THRESHOLD = 0.14;
inline constexpr double SELECTION_THRESHOLD = 0.45;
inline constexpr std::size_t MAX_CARD_FACTS = 24;

// The members of a fact's data the card reads, each only when it is a
// string.
struct FactData {
    std::optional<std::string> key;
    std::optional<std::string> value;
    std::optional<std::string> source_agent;
    std::optional<std::string> provenance;
    std::optional<std::string> confidence;
    std::optional<std::string> reason;
    std::optional<std::string> scope;
    std::optional<std::string> source_kind;
};

// The data's source kind of a fact the owner stated under Memory.
inline constexpr std::string_view STATED_IN_MEMORY_SOURCE_KIND = "talix_desktop_operator";

// The stored fields a fact is made of. The provenance's two members are
// read only when the data does not name the source agent or the provenance
// itself (fact_needs_provenance), so a reader may leave them unset then.
struct FactFields {
    std::string memory_id;
    std::string markdown;
    FactData data;
    std::optional<std::string> origin_agent_id;
    std::string source_kind;
    double confidence = 0.0;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    std::string updated_at;
};

// What one turn's text asks about, worked out once for all of a card's
// facts: the text normalised and in lower case, and its subjects.
struct Turn {
    std::string text;
    bool operational = false;
    bool history_question = false;
};

[[nodiscard]] Turn prepare_turn(const ContextCardRequest& request);

[[nodiscard]] FactData fact_data_of(const json::Value& data);
[[nodiscard]] bool fact_needs_provenance(const FactData& data);
[[nodiscard]] Fact fact_from_fields(FactFields fields, const std::optional<std::vector<double>>& turn_vector,
                                    const StoredVectors& stored_vectors);
[[nodiscard]] Fact fact_from_record(types::MemoryRecord record, const std::optional<std::vector<double>>& turn_vector,
                                    const StoredVectors& stored_vectors);
[[nodiscard]] NodeCandidateDecision decide_fact(const ContextCardRequest& request, const Turn& turn, const Fact& fact,
                                                const std::set<std::string>& suppressed,
                                                const std::optional<ResetBoundary>& boundary, TimePoint now);
// The same decision with the turn prepared for this one fact.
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
