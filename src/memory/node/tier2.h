// The tier-2 exchange with the node lane's model: a batch of messages, the
// analyser prompt built from it, and the lenient reading of the model's
// reply into validated fact candidates. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "memory/node/candidates.h"

namespace talix::memory::node {

struct Tier2Message {
    std::string activity_id;
    std::string role;
    std::string project_id;
    std::string agent_id;
    std::string conversation_id;
    std::string content;
    std::optional<std::string> occurred_at;
    std::optional<std::string> source_message_id;
};

struct Tier2Request {
    std::vector<Tier2Message> messages;
    std::vector<std::string> categories;
    std::size_t max_candidates = 8;
};

struct Tier2ParsedCandidate {
    std::string key;
    std::string value;
    std::string category;
    std::string reason;
    std::string source_activity_id;
    double confidence = 0.7;
    NodeMemoryScope scope = NodeMemoryScope::user_global;
    friend bool operator==(const Tier2ParsedCandidate&, const Tier2ParsedCandidate&) = default;
};

// One leased batch, owned by its caller from lease to application.
struct Tier2LeasedBatch {
    std::vector<std::string> task_ids;
    Tier2Request request;
    std::string prompt;
};

inline constexpr std::size_t TIER2_MAX_CANDIDATES = 8;
inline constexpr std::size_t TIER2_MAX_MESSAGES = 8;

[[nodiscard]] const std::vector<std::string>& default_analyzer_categories();
[[nodiscard]] std::string render_tier2_prompt(const Tier2Request& request);
// The JSON value inside a reply that may be fenced or wrapped in prose.
[[nodiscard]] std::optional<json::Value> extract_json_object(std::string_view reply);
// At most the effective limit of candidates, unique keys, in item order.
[[nodiscard]] std::vector<Tier2ParsedCandidate> parse_tier2_response(std::string_view reply,
                                                                     const Tier2Request& request);

}  // namespace talix::memory::node
