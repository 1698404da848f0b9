// Tier-2 application: candidates a model found, tied back to their batch
// message, screened and handed to the candidate write.
#include <map>

#include "base/failpoint.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/node/patterns.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {
namespace {

std::string confidence_word(double confidence) {
    if (confidence >= 0.8) return "high";
    if (confidence >= 0.5) return "medium";
    return "low";
}

}  // namespace

Result<std::vector<node::NodeCaptureResult>> MemoryStore::apply_tier2_candidates(
    const node::Tier2LeasedBatch& batch, const std::vector<node::Tier2ParsedCandidate>& candidates,
    const Tier2Principal& principal, std::string_view now, const cipher::MemoryFieldCipher* cipher) {
    std::vector<node::NodeCaptureResult> results;
    const auto& messages = batch.request.messages;
    if (candidates.empty() || messages.empty()) return results;
    std::map<std::string, const node::Tier2Message*, std::less<>> by_activity;
    for (const auto& message : messages) by_activity[message.activity_id] = &message;
    const auto now_instant = node::parse_rfc3339(now);
    const std::string now_text = node::format_utc_millis(now_instant.value_or(m_node_clock()));

    std::optional<std::string> first_error;
    for (const auto& candidate : candidates) {
        const auto found = by_activity.find(candidate.source_activity_id);
        if (found == by_activity.end()) continue;
        const node::Tier2Message& source = *found->second;
        const bool from_agent = source.role == "agent";
        if (from_agent &&
            (candidate.category == "identity" || node::tier2_identity_claim_pattern().test(candidate.value))) {
            continue;
        }
        std::optional<std::string> occurred;
        if (source.occurred_at && now_instant) {
            const auto message_instant = node::parse_rfc3339(*source.occurred_at);
            if (message_instant && *message_instant <= *now_instant) {
                occurred = node::rfc3339_in_own_offset(*source.occurred_at);
            }
        }

        node::NodeMemoryCandidate node_candidate;
        node_candidate.key = candidate.key;
        node_candidate.value = candidate.value;
        node_candidate.kind = candidate.category;
        node_candidate.confidence = confidence_word(candidate.confidence);
        node_candidate.provenance = from_agent ? "agent_generated" : "user_derived";
        node_candidate.source_agent = source.agent_id;
        node_candidate.reason = candidate.reason;
        node_candidate.source_activity_id = candidate.source_activity_id;
        node_candidate.scope = candidate.scope;

        node::NodeCaptureInput input{
            .account_principal_id = principal.account_principal_id,
            .origin_device_id = principal.origin_device_id,
            .runtime_id = principal.runtime_id,
            .agent_id = source.agent_id,
            .conversation_id = source.conversation_id,
            .source_kind = std::string(from_agent ? "talix_node.tier2_provider_capture.agent_reply"
                                                  : "talix_node.tier2_provider_capture.user_message") +
                           (occurred ? "" : ".source_time_unknown"),
            .text = candidate.value,
            .labels = {},
            .created_at = occurred.value_or(now_text),
            .message_id = source.source_message_id,
            .project_id = source.project_id.empty() ? std::nullopt : std::optional(source.project_id),
        };

        // One frame per candidate: a failure rolls back only its own writes.
        auto applied = with_immediate_transaction([&](storage::Connection& db) -> Result<node::NodeCaptureResult> {
            if (!occurred) {
                const std::string memory_id = std::string(node::PROFILE_FACT_PREFIX) + node::safe_memory_key(candidate.key);
                if (TRY(read_raw(db, memory_id))) {
                    return node_skip(input, "source_time_unknown_preserves_existing_fact");
                }
            }
            auto written = TRY(write_node_candidate(input, node_candidate, cipher));
            TALIX_FAILPOINT("node.tier2.candidate_applied");
            return written;
        });
        if (applied) {
            results.push_back(std::move(*applied));
            continue;
        }
        if (!first_error) first_error = applied.error();
        // The failure is logged like a skip, with its reason, and the
        // remaining candidates still go in.
        auto logged = node_skip(input, node::safe_memory_text(applied.error(), 240));
        if (!logged) return fail(std::move(*first_error));
    }
    if (first_error) return fail(std::move(*first_error));
    return results;
}

}  // namespace talix::memory::ledger
