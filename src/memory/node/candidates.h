// Profile-fact candidates and tier-1 detection: the record every producer
// of facts hands to the candidate write, and the fixed rules that turn one
// typed message into at most one candidate. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talix::memory::node {

enum class NodeMemoryScope { user_global, project_scoped, agent_scoped, conversation_scoped };

[[nodiscard]] std::string_view to_text(NodeMemoryScope scope);
[[nodiscard]] std::optional<NodeMemoryScope> parse_scope(std::string_view text);

struct NodeMemoryCandidate {
    std::string key;
    std::string value;
    std::string kind;
    std::string confidence;  // "high", "medium" or "low"
    std::string provenance;
    std::string source_agent;
    std::string reason;
    std::optional<std::string> source_activity_id;
    NodeMemoryScope scope = NodeMemoryScope::user_global;

    // A tier-1 candidate: kind = key, confidence "high", provenance
    // "user_stated", no source agent, scope user_global.
    [[nodiscard]] static NodeMemoryCandidate deterministic(std::string key, std::string value, std::string reason);

    friend bool operator==(const NodeMemoryCandidate&, const NodeMemoryCandidate&) = default;
};

// The first tier-1 detector that produces a fact, or none.
[[nodiscard]] std::optional<NodeMemoryCandidate> detect_candidate(std::string_view message);

// One or two words of a name, without status words and placeholder nouns;
// possibly empty.
[[nodiscard]] std::string sanitize_preferred_name(std::string_view text);
// Up to three words of a relative's or friend's name; possibly empty.
[[nodiscard]] std::string sanitize_person_name(std::string_view text);
// "father", "mother", "grandfather", "grandmother" for their synonyms; any
// other word as a safe key.
[[nodiscard]] std::string canonical_family_relation(std::string_view text);

}  // namespace talix::memory::node
