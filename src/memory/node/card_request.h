// The request for one context card: the turn it is for, the outcome of the
// turn's own memory write, what the caller knows of model ranking and the
// card's limits. Built by the caller and only read by node memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "memory/node/capture.h"

namespace talix::memory::node {

struct ProviderRerankSelection {
    std::string candidate_id;
    std::string detail;
    double score = 0.0;
};

struct ProviderRerankResult {
    std::vector<ProviderRerankSelection> selections;
    std::string note;
};

struct ContextCardRequest {
    std::string agent_id;
    std::string agent_name;
    std::string runtime_kind;
    std::string conversation_id;
    std::optional<std::string> source_message_id;
    std::optional<std::string> project_id;
    std::string query;
    std::vector<std::string> recent_context;
    std::optional<NodeCaptureResult> write_status;
    std::string provider_source;
    std::string provider_compute_status;
    std::string provider_compute_model;
    std::optional<ProviderRerankResult> provider_rerank;
    std::string occurred_at;
    std::size_t max_facts = 24;
    std::size_t max_chars = 6400;
    bool provider_compute_attempted = false;
};

}  // namespace talix::memory::node
