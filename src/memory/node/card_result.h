// The outcome of one context card build: the trimmed card, its reason, the
// selected and rejected decisions and, for a non-empty card, its trace.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "memory/node/selection.h"
#include "memory/node/trace.h"

namespace talix::memory::node {

inline constexpr std::size_t MAX_CARD_CHARS = 6400;
inline constexpr std::size_t MAX_CARD_VECTORS = 1000;
inline constexpr std::string_view SELECTOR_VERSION = "talix_core_01.local_selector.v1";

struct ContextCardResult {
    std::string card;
    std::string reason;  // "selected_talix_node_context" or "no_relevant_talix_node_context"
    std::vector<NodeCandidateDecision> selected;
    std::vector<NodeCandidateDecision> rejected;
    std::optional<MemoryInjectionTrace> trace;
};

}  // namespace talix::memory::node
