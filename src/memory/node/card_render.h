// The context card's text: the header, pinned identity, facts by bucket,
// recent context, status lines and the closing paragraph. Pure; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/node/card_request.h"
#include "memory/node/selection.h"

namespace talix::memory::node {

// The readable label of a fact key ("Preferred name", "Family", "User
// Timezone"); the empty key gives the empty text.
[[nodiscard]] std::string friendly_key_label(std::string_view key);

// The whole card before the character budget is applied; empty when there
// are no facts, no recent context and no status line.
[[nodiscard]] std::string render_context_card(const ContextCardRequest& request,
                                              const std::vector<std::reference_wrapper<const Fact>>& facts,
                                              const std::vector<NodeCandidateDecision>& decisions,
                                              bool identity_question,
                                              const std::optional<std::string>& boundary_id);

}  // namespace talix::memory::node
