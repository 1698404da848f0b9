#include "memory/node/capture.h"

#include <array>

#include <fmt/format.h>

#include "base/unicode.h"
#include "memory/node/text_safety.h"

namespace talix::memory::node {
namespace {

constexpr std::size_t MAX_TAG_BYTES = 60;

bool in(std::string_view value, std::initializer_list<std::string_view> options) {
    for (const auto option : options) {
        if (value == option) return true;
    }
    return false;
}

std::string joined_hash(std::initializer_list<std::string_view> parts) {
    std::string text;
    bool first = true;
    for (const auto part : parts) {
        if (!first) text += ':';
        text.append(part);
        first = false;
    }
    return stable_id(text);
}

// The longest prefix of at most max_bytes bytes that ends on a character
// boundary, trimmed at its end.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t cut = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        unicode::decode_at(text, pos, length);
        if (pos + length > max_bytes) break;
        pos += length;
        cut = pos;
    }
    return std::string(unicode::trim_end(text.substr(0, cut)));
}

}  // namespace

std::string_view to_text(NodeCaptureStatus status) {
    switch (status) {
        case NodeCaptureStatus::Captured: return "Captured";
        case NodeCaptureStatus::Skipped: return "Skipped";
        case NodeCaptureStatus::Blocked: return "Blocked";
        case NodeCaptureStatus::Failed: return "Failed";
    }
    return "Failed";
}

bool looks_like_agent_runtime_prompt(std::string_view text) {
    const std::string lower = unicode::ascii_lower(unicode::trim_start(text));
    if (lower.empty()) return false;
    for (const std::string_view header : {"active selected agent:", "input mode:", "global voice response rule:"}) {
        if (lower.starts_with(header)) return true;
    }
    for (const std::string_view line : {"\nrespond for a live microphone conversation inside ondova.",
                                        "\nrespond for a typed chat conversation inside ondova."}) {
        if (lower.find(line) != std::string::npos) return true;
    }
    return false;
}

types::MemoryKind canonical_kind(std::string_view key, std::string_view kind_hint) {
    using types::MemoryKind;
    if (in(kind_hint, {"task", "goal"})) return MemoryKind::task;
    if (in(kind_hint, {"project", "infrastructure", "canonical_source", "application_context"})) {
        return MemoryKind::project;
    }
    if (in(kind_hint, {"decision", "opinion"})) return MemoryKind::decision;
    if (in(kind_hint, {"identity", "owned_asset"})) return MemoryKind::entity;
    if (kind_hint == "relationship") return MemoryKind::relationship;
    if (in(kind_hint, {"preference", "design_preference", "safety_preference", "project_preference",
                       "privacy_preference", "provider_preference", "communication_style", "workflow_preference"})) {
        return MemoryKind::preference;
    }
    if (key.starts_with("goal_") || key.starts_with("task_")) return MemoryKind::task;
    if (key.starts_with("decision_") || key.starts_with("user_opinion_")) return MemoryKind::decision;
    if (key.starts_with("family_") || key.starts_with("contact_")) return MemoryKind::relationship;
    if (key.ends_with("_preference") || key == "communication_style") return MemoryKind::preference;
    return MemoryKind::fact;
}

double confidence_number(std::string_view label) {
    if (label == "high") return 0.9;
    if (label == "low") return 0.3;
    return 0.7;
}

std::string profile_fact_event_id(std::string_view key, std::string_view value, std::int64_t revision) {
    return "profile-fact:" + stable_id(fmt::format("{}:{}:{}", key, revision, value));
}

std::string profile_fact_receipt_id(std::string_view event_id, std::string_view conversation_id,
                                    std::string_view agent_id) {
    return "talix-receipt-" + joined_hash({event_id, conversation_id, agent_id}).substr(0, 16);
}

std::string skip_event_id(const NodeCaptureInput& input, std::string_view reason) {
    return "profile-memory-skipped:" + joined_hash({input.conversation_id, input.message_id.value_or(""), reason});
}

std::string block_event_id(const NodeCaptureInput& input) {
    return "profile-memory-blocked:" +
           joined_hash({input.conversation_id, input.message_id.value_or(""), capture_reason::NAME_REQUIRES_USER});
}

types::MemoryRecord build_profile_fact_record(const NodeCaptureInput& input, const NodeMemoryCandidate& candidate,
                                              std::string_view key, std::string_view value,
                                              const std::optional<types::MemoryRecord>& stored,
                                              std::string_view captured_at, std::string_view updated_at) {
    types::MemoryRecord record;
    record.memory_id = std::string(PROFILE_FACT_PREFIX) + std::string(key);
    record.kind = canonical_kind(key, candidate.kind);
    record.title = cut_to_bytes(fmt::format("{}: {}", key, value), PROFILE_FACT_TITLE_BYTES);
    record.markdown = value;
    record.field_classification = types::MemoryFieldClassification::standard;
    // The ledger refuses tags over 60 bytes, and keys reach 64 characters:
    // the key tag keeps the key's first 56 (the payload keeps all of it).
    record.tags = {"talix-node", "profile-fact", "key:" + std::string(key.substr(0, MAX_TAG_BYTES - 4))};
    record.links = {"agent:" + safe_memory_key(input.agent_id)};
    record.project_id = input.project_id;
    record.thread_id = input.conversation_id;
    record.provenance = types::MemoryProvenance{
        .source_kind = input.source_kind,
        .source_id = input.account_principal_id,
        .origin_agent_id = input.agent_id,
        .origin_device_id = input.origin_device_id,
        .captured_at = std::string(captured_at),
        .evidence_refs = input.message_id ? std::vector<std::string>{*input.message_id} : std::vector<std::string>{},
    };
    record.confidence = confidence_number(candidate.confidence);
    record.assertion_state = types::MemoryAssertionState::active;
    record.revision = stored ? stored->revision + 1 : 1;
    if (stored) record.correction_of = stored->event_id;
    record.tombstone = false;
    record.hlc = types::HybridLogicalClock{
        .wall_time = std::string(updated_at), .counter = record.revision, .node_id = input.origin_device_id};
    record.origin_device_id = input.origin_device_id;
    record.event_id = profile_fact_event_id(key, value, record.revision);
    record.created_at = stored ? stored->created_at : std::string(updated_at);
    record.updated_at = std::string(updated_at);

    const std::string receipt_id = profile_fact_receipt_id(record.event_id, input.conversation_id, input.agent_id);
    record.data = json::Value{
        {"type", "profile_fact"},
        {"key", key},
        {"value", value},
        {"sourceAgent", input.agent_id},
        {"agentId", input.agent_id},
        {"sourceConversationId", input.conversation_id},
        {"sourceMessageId", input.message_id ? json::Value(*input.message_id) : json::Value(nullptr)},
        {"projectId", input.project_id ? json::Value(*input.project_id) : json::Value(nullptr)},
        {"sourceKind", input.source_kind},
        {"accountPrincipalId", input.account_principal_id},
        {"provenance", candidate.provenance},
        {"scope", to_text(candidate.scope)},
        {"confidence", candidate.confidence},
        {"reason", candidate.reason},
        {"receiptId", receipt_id},
        {"rawTranscriptExcluded", true},
        {"createdAt", record.created_at},
        {"updatedAt", record.updated_at},
    };
    return record;
}

}  // namespace talix::memory::node
