// The strict gate for preferences that outside agents relay: one short,
// sentence-shaped statement of a communication, workflow or design
// preference becomes a candidate scoped to the relaying agent; reports,
// quotations, identity claims and echoes of the injected context do not.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/node/candidates.h"

namespace talix::memory::node {

// The skip reason of a message the gate refuses.
inline constexpr std::string_view EXTERNAL_GATE_REJECTED = "external_tier1b_gate_rejected";
// The source agent a candidate carries until the capture names the agent.
inline constexpr std::string_view EXTERNAL_AGENT_SOURCE = "external_agent";

// Whether more than 60 % of the distinct words (three bytes or longer) of
// `text` occur in the injected context: a message restating the card. An
// empty context, or a text without such words, is no echo.
[[nodiscard]] bool echoes_injected_context(std::string_view text, const std::vector<std::string>& injected_context);

// The candidate of one relayed message, or none.
[[nodiscard]] std::optional<NodeMemoryCandidate> detect_external_agent_capture_candidate(
    std::string_view text, const std::vector<std::string>& injected_context);

}  // namespace talix::memory::node
