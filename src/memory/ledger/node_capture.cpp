// Tier-1 capture and the candidate write of profile facts.
#include <algorithm>

#include "base/unicode.h"
#include "memory/cipher/secret_screen.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {
namespace {

constexpr std::size_t FACT_VALUE_LIMIT = 240;

bool ascii_case_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && unicode::ascii_lower(a) == unicode::ascii_lower(b);
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// A fact is stored in clear, copied into versions and events, exported and
// put back into prompts: one whose key or value the ledger's credential
// screen reports, or in which the card's redaction would hide anything, is
// never written.
bool holds_secret(std::string_view key, std::string_view value) {
    if (cipher::first_secret_violation(json::Value{{std::string(key), std::string(value)}}, "$")) return true;
    return node::redact_free_text(key) != key || node::redact_free_text(value) != value;
}

bool imported(const types::MemoryRecord& stored) {
    return node::string_member(stored.data, "importProvenance") == std::optional<std::string>("import");
}

// Why the stored fact stays, or none when the candidate replaces it.
std::optional<std::string_view> stored_fact_decision(const types::MemoryRecord& stored,
                                                     const node::NodeCaptureInput& input,
                                                     const node::NodeMemoryCandidate& candidate,
                                                     std::string_view value) {
    const std::string lower_kind = unicode::ascii_lower(input.source_kind);
    const bool user_statement = candidate.provenance == "user_stated" &&
                                !contains(input.source_kind, "tier2_provider_capture") &&
                                !contains(lower_kind, "external");
    // The user saying it again replaces a fact restored from a backup, so it
    // becomes their own statement, whatever the restored times say.
    if (user_statement && imported(stored) && !stored.tombstone &&
        stored.assertion_state != types::MemoryAssertionState::suppressed) {
        return std::nullopt;
    }
    const auto stored_value = node::string_member(stored.data, "value");
    if (stored_value && ascii_case_equal(*stored_value, value) &&
        stored.assertion_state == types::MemoryAssertionState::active) {
        return node::capture_reason::DUPLICATE;
    }
    if (stored.tombstone || stored.assertion_state == types::MemoryAssertionState::suppressed) {
        return node::capture_reason::EXISTING_SUPPRESSED;
    }
    if (!contains(stored.provenance.source_kind, "source_time_unknown")) {
        const auto incoming = node::parse_rfc3339(input.created_at);
        const auto evidence = node::parse_rfc3339(stored.provenance.captured_at);
        if (incoming && evidence && *incoming < *evidence) return node::capture_reason::OLDER_EVIDENCE;
    }
    if (user_statement) return std::nullopt;
    if (node::string_member(stored.data, "provenance") == std::optional<std::string>("user_stated") ||
        stored.confidence >= node::confidence_number(candidate.confidence)) {
        return node::capture_reason::STRONGER_EVIDENCE;
    }
    return std::nullopt;
}

}  // namespace

Result<node::NodeCaptureResult> MemoryStore::node_skip(const node::NodeCaptureInput& input, std::string_view reason) {
    TRY(append_node_event(node::PROFILE_MEMORY_SKIPPED_EVENT, input.agent_id, input.conversation_id,
                          input.message_id, json::Value{{"reason", reason}}, "metadata_only",
                          node::skip_event_id(input, reason), node::strict_utc_or_now(input.created_at, m_node_clock)));
    return node::NodeCaptureResult{.reason = std::string(reason), .status = node::NodeCaptureStatus::Skipped};
}

Result<node::NodeCaptureResult> MemoryStore::capture_node_memory(const node::NodeCaptureInput& input,
                                                                 const cipher::MemoryFieldCipher* cipher) {
    if (node::looks_like_agent_runtime_prompt(input.text)) {
        return node_skip(input, node::capture_reason::NOT_MEMORY_WORTHY);
    }
    const auto candidate = node::detect_candidate(input.text);
    if (!candidate) return node_skip(input, node::capture_reason::NOT_MEMORY_WORTHY);
    return write_node_candidate(input, *candidate, cipher);
}

Result<node::NodeCaptureResult> MemoryStore::write_node_candidate(const node::NodeCaptureInput& input,
                                                                  const node::NodeMemoryCandidate& candidate,
                                                                  const cipher::MemoryFieldCipher* cipher) {
    const std::string key = node::safe_memory_key(candidate.key);
    const std::string value = node::stored_memory_text(candidate.value, FACT_VALUE_LIMIT);
    if (key.empty() || value.empty()) return node_skip(input, node::capture_reason::INVALID_CANDIDATE);
    if (holds_secret(key, value) || holds_secret(key, candidate.value)) {
        return node_skip(input, node::capture_reason::SECRET_OR_CREDENTIAL);
    }

    const auto suppressed = TRY(suppressed_profile_fact_keys());
    if (suppressed.contains(key)) return node_skip(input, node::capture_reason::USER_SUPPRESSED);

    if (key == "preferred_name" &&
        (candidate.provenance != "user_stated" || contains(unicode::ascii_lower(input.source_kind), "external"))) {
        TRY(append_node_event(node::PROFILE_MEMORY_BLOCKED_EVENT, input.agent_id, input.conversation_id,
                              input.message_id, json::Value{{"reason", node::capture_reason::NAME_REQUIRES_USER}},
                              "metadata_only", node::block_event_id(input),
                              node::strict_utc_or_now(input.created_at, m_node_clock)));
        return node::NodeCaptureResult{.reason = std::string(node::capture_reason::NAME_REQUIRES_USER),
                                       .status = node::NodeCaptureStatus::Blocked};
    }

    const std::string memory_id = std::string(node::PROFILE_FACT_PREFIX) + key;
    std::optional<types::MemoryRecord> stored;
    if (auto raw = TRY(read_raw(m_db, memory_id))) stored = record_for_owner_surface(std::move(*raw));
    if (stored) {
        if (const auto decision = stored_fact_decision(*stored, input, candidate, value)) {
            return node_skip(input, *decision);
        }
    }

    const auto now = m_node_clock();
    const auto captured_instant = node::parse_rfc3339(input.created_at).value_or(now);
    auto latest = std::max(captured_instant, now);
    if (stored) {
        if (const auto stored_updated = node::parse_rfc3339(stored->updated_at)) latest = std::max(latest, *stored_updated);
    }
    const std::string captured_at = node::format_utc_millis(captured_instant);
    const std::string updated_at = node::format_utc_millis(latest);

    auto record = node::build_profile_fact_record(input, candidate, key, value, stored, captured_at, updated_at);
    const std::string event_id = record.event_id;
    const std::string receipt_id = record.data.at("receiptId").get<std::string>();
    const auto outcome = TRY(write_preserving_classification(
        std::move(record), stored ? std::optional<std::int64_t>(stored->revision) : std::nullopt, cipher));
    // A conflict or collision keeps the stored revision: that is no capture,
    // and nothing is linked, embedded or logged for a value not stored.
    if (!outcome.applied && !(outcome.idempotent && !outcome.conflict_id)) {
        return node_skip(input, node::capture_reason::LEDGER_NOT_APPLIED);
    }

    const std::string agent_node = "agent:" + node::safe_memory_key(input.agent_id);
    TRY(upsert_node_edge(node::AGENT_RECORDED_FACT_EDGE, agent_node, memory_id,
                         json::Value{{"projectId", input.project_id ? json::Value(*input.project_id) : json::Value()},
                                     {"sourceMessageId",
                                      input.message_id ? json::Value(*input.message_id) : json::Value()}},
                         updated_at));
    TRY(upsert_node_embedding(memory_id, event_id, key, value, updated_at));
    TRY(append_node_event(node::PROFILE_FACT_UPDATED_EVENT, input.agent_id, input.conversation_id, input.message_id,
                          json::Value{{"classification", "standard"},
                                      {"key", key},
                                      {"memoryId", memory_id},
                                      {"receiptId", receipt_id},
                                      {"sourceKind", input.source_kind}},
                          "standard", event_id, updated_at));
    return node::NodeCaptureResult{.reason = candidate.reason,
                                   .memory_id = memory_id,
                                   .key = key,
                                   .status = node::NodeCaptureStatus::Captured};
}

}  // namespace talix::memory::ledger
