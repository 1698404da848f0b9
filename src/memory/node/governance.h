// The owner's request to suppress or restore a profile fact key, as the
// memory commands read it from the interface.
#pragma once

#include <optional>
#include <string>

#include "dispatcher/record_codec.h"

namespace talix::memory::node {

struct NodeFactGovernanceRequest {
    std::string key;
    std::string reason;
    std::optional<std::string> agent_id;
    std::optional<std::string> conversation_id;
    friend bool operator==(const NodeFactGovernanceRequest&, const NodeFactGovernanceRequest&) = default;
};

// key, reason: required; agentId, conversationId: optional or null; unknown
// members refused.
const dispatcher::RecordTable& record_table(const NodeFactGovernanceRequest*);

inline constexpr std::string_view FACT_SUPPRESSED_EVENT = "profile.fact.suppressed";
inline constexpr std::string_view FACT_UNSUPPRESSED_EVENT = "profile.fact.unsuppressed";
inline constexpr std::string_view FACT_SUPPRESSION_REFUSED =
    "fact suppression requires a key and a reason of at least 3 characters";

}  // namespace talix::memory::node
