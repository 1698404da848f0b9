#include "ondova/ledger/shape.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>

#include <fmt/format.h>

#include "artifacts/record.h"
#include "base/unicode.h"
#include "common/rfc3339.h"
#include "ondova/ledger/bridge_hooks.h"

namespace talix::ondova::ledger {

namespace {

const json::Value* member_of(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const json::Value& object, std::string_view name) {
    const json::Value* value = member_of(object, name);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A non-empty string member (white space counts as content).
Result<std::string> required(const ContinuityEventEnvelope& envelope, std::string_view name) {
    const std::string* value = string_member(envelope.payload.data, name);
    if (value == nullptr || value->empty()) {
        return fail(fmt::format("Continuity {} requires payload.data.{}", envelope.payload.event_type, name));
    }
    return *value;
}

Result<void> required_matching(const ContinuityEventEnvelope& envelope, std::string_view name,
                               std::string_view mismatch) {
    const std::string value = TRY(required(envelope, name));
    if (value != envelope.entity_id) return fail(std::string(mismatch));
    return {};
}

// A string that is not blank; the untrimmed text is returned.
Result<std::string> memory_required(const json::Value& data, std::string_view name) {
    const std::string* value = string_member(data, name);
    if (value == nullptr || unicode::is_ascii_blank(*value))
        return fail(fmt::format("Continuity memory requires payload.data.{}", name));
    return *value;
}

Result<std::string> provenance_required(const json::Value& provenance, std::string_view name) {
    const std::string* value = string_member(provenance, name);
    if (value == nullptr || unicode::is_ascii_blank(*value))
        return fail(fmt::format("Continuity memory provenance requires {}", name));
    return *value;
}

Result<void> validate_artifact_owner(const ContinuityEventEnvelope& envelope) {
    const std::string owner = TRY(required(envelope, "ownerAccountRef"));
    TRY(artifacts::validate_account_ref(owner));
    if (envelope.stream_id != std::string(ARTIFACT_STREAM_PREFIX) + owner) {
        return fail("Continuity artifact stream must match payload.data.ownerAccountRef");
    }
    return {};
}

Result<void> validate_schedule(const ContinuityEventEnvelope& envelope) {
    const std::string_view type = envelope.payload.event_type;
    if (type != "schedule.upserted" && type != "schedule.disabled" && type != "schedule.tombstoned") return {};
    TRY(required_matching(envelope, "scheduleId", "Continuity scheduleId must match the canonical event entityId"));
    for (const std::string_view name : {"title", "rrule", "timeZone"}) TRY(required(envelope, name));
    const json::Value* enabled = member_of(envelope.payload.data, "enabled");
    if (enabled == nullptr || !enabled->is_boolean()) return fail("Continuity schedule event requires payload.data.enabled");
    if (envelope.tombstone != (type == "schedule.tombstoned")) {
        return fail("Continuity schedule tombstone operation does not match payload");
    }
    return {};
}

Result<void> validate_conversation_or_message(const ContinuityEventEnvelope& envelope) {
    const std::string_view type = envelope.payload.event_type;
    const json::Value& data = envelope.payload.data;
    if (type.starts_with("conversation.")) {
        TRY(required_matching(envelope, "conversationId",
                              "Continuity conversationId must match the canonical event entityId"));
        if (*string_member(data, "conversationId") != TRANSFER_CONVERSATION_ID || type != "conversation.upserted") return {};
        const std::string* title = string_member(data, "title");
        if (title == nullptr || *title != "Transfer") return fail("Transfer conversation title must be Transfer");
        const json::Value* participants = member_of(data, "participants");
        if (participants == nullptr || !participants->is_array()) {
            return fail("Transfer conversation requires the owner participant");
        }
        const auto only_owner = [&] {
            if (participants->size() != 1) return false;
            const json::Value& participant = participants->front();
            const std::string* id = string_member(participant, "participantId");
            // A member holding null still names an agent or a contact.
            return id != nullptr && *id == envelope.origin.account_ref && !participant.contains("agentId") &&
                   !participant.contains("contactId");
        };
        if (!only_owner()) return fail("Transfer conversation participants must contain only the owner account");
        return {};
    }
    if (type.starts_with("message.")) {
        const std::string conversation = TRY(required(envelope, "conversationId"));
        TRY(required_matching(envelope, "messageId", "Continuity messageId must match the canonical event entityId"));
        if (conversation == TRANSFER_CONVERSATION_ID && type == "message.created") {
            const std::string* role = string_member(data, "role");
            if (role == nullptr || *role != "user" || data.contains("senderAgentId")) {
                return fail("Transfer messages must be owner-authored and cannot name an agent");
            }
        }
    }
    return {};
}

std::optional<std::string_view> mapped_kind(std::string_view canonical_kind) {
    if (canonical_kind == "task" || canonical_kind == "preference" || canonical_kind == "project") return canonical_kind;
    if (canonical_kind == "journal") return "note";
    static constexpr std::array<std::string_view, 7> CONTEXT = {"fact",    "asset",    "entity",      "thread",
                                                                "blocker", "decision", "relationship"};
    if (std::find(CONTEXT.begin(), CONTEXT.end(), canonical_kind) != CONTEXT.end()) return "context";
    return std::nullopt;
}

bool is_account_id_ref(std::string_view text) {
    constexpr std::string_view PREFIX = "account.";
    if (!text.starts_with(PREFIX) || text.size() == PREFIX.size()) return false;
    const std::string_view digits = text.substr(PREFIX.size());
    if (digits[0] == '0') return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_source_kind(std::string_view text) {
    if (text.size() > 100) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

// The domains of contract pack 1.4 and the event types each of them lists.
// Velmarr's types are not here: its own check holds its seven and answers
// any other one with the pack's sentence of its own; so do the work-event
// rule for zurirorer.work and the agents rule for the "agent." types of
// contacts.agents, each with its own sentence.
struct PackDomain {
    std::string_view domain;
    std::array<std::string_view, 6> event_types;  // empty entries unused
};
constexpr std::array<PackDomain, 14> CONTRACT_PACK = {{
    {ARTIFACT_DOMAIN_ATTACHMENTS, {"attachment.linked", "attachment.unlinked", "attachment.upserted",
                                   "attachment.tombstoned"}},
    {ARTIFACT_DOMAIN_DOCUMENTS, {"document.upserted", "document.tombstoned"}},
    {ARTIFACT_DOMAIN_EDOCS, {"edoc.upserted", "edoc.tombstoned", "document.tombstoned"}},
    {ARTIFACT_DOMAIN_FILES, {"file.upserted", "file.tombstoned"}},
    {"cards", {"card.upserted", "card.tombstoned"}},
    {"receipts", {"receipt.upserted", "receipt.tombstoned"}},
    {"projects", {"project.upserted", "project.tombstoned"}},
    {"schedules", {"schedule.upserted", "schedule.disabled", "schedule.tombstoned"}},
    {"conversations.messages", {"conversation.upserted", "conversation.updated", "conversation.tombstoned",
                                "message.created", "message.updated", "message.tombstoned"}},
    {"memory", {"memory.upserted", "memory.tombstoned"}},
    {"zurirorer.work", {}},
    {"contacts.agents", {"contact.upserted", "contact.tombstoned"}},
    {"vault.metadata", {"vault.metadata.upserted", "vault.metadata.tombstoned"}},
    {"velmarr", {}},
}};

// One rule for every domain: a type the pack does not list is refused, so
// no domain stores or shows a change it cannot read.
Result<void> validate_contract_pack_type(const ContinuityEventEnvelope& envelope) {
    const std::string_view domain = envelope.payload.domain;
    const auto listed = std::find_if(CONTRACT_PACK.begin(), CONTRACT_PACK.end(),
                                     [&](const PackDomain& d) { return d.domain == domain; });
    if (listed == CONTRACT_PACK.end()) return fail("Continuity event domain is not supported by contract pack 1.4");
    const std::string_view type = envelope.payload.event_type;
    if (domain == "velmarr" || domain == "zurirorer.work" || (domain == "contacts.agents" && type.starts_with("agent.")))
        return {};
    const bool known = std::any_of(listed->event_types.begin(), listed->event_types.end(),
                                   [&](std::string_view t) { return !t.empty() && t == type; });
    if (!known) return fail(fmt::format("Continuity {} event type is not supported by contract pack 1.4", domain));
    return {};
}

}  // namespace

Result<void> validate_memory_string_array(const json::Value& data, std::string_view member, std::size_t max_bytes,
                                          bool identifiers) {
    const json::Value* list = member_of(data, member);
    if (list == nullptr || !list->is_array()) return fail(fmt::format("Continuity memory requires payload.data.{}", member));
    std::set<std::string_view> seen;
    for (const auto& element : *list) {
        if (!element.is_string() || element.get_ref<const std::string&>().empty() ||
            element.get_ref<const std::string&>().size() > max_bytes) {
            return fail(fmt::format("Continuity memory {} contains an invalid value", member));
        }
        const std::string& text = element.get_ref<const std::string&>();
        if (identifiers) TRY(validate_continuity_id(text, fmt::format("payload.data.{}", member)));
        if (!seen.insert(text).second) return fail(fmt::format("Continuity memory {} must be unique", member));
    }
    return {};
}

Result<void> validate_memory_projection_shape(const ContinuityEventEnvelope& envelope) {
    static constexpr std::array<std::string_view, 17> MEMBERS = {
        "memoryId",   "kind",       "canonicalKind", "title",    "markdown",       "data",
        "tags",       "links",      "projectId",     "threadId", "provenance",     "confidence",
        "freshUntil", "assertionState", "correctionOf", "createdAt", "updatedAt"};
    static constexpr std::array<std::string_view, 6> PROVENANCE = {"sourceKind",     "sourceId",   "originAgentId",
                                                                   "originDeviceId", "capturedAt", "evidenceRefs"};
    const json::Value& data = envelope.payload.data;
    if (!data.is_object()) return fail("Continuity memory payload data must be an object");
    for (const auto& [key, value] : data.items()) {
        if (std::find(MEMBERS.begin(), MEMBERS.end(), key) == MEMBERS.end()) {
            return fail("Continuity memory payload contains an unknown field");
        }
    }
    const std::string memory_id = TRY(memory_required(data, "memoryId"));
    TRY(validate_continuity_id(memory_id, "payload.data.memoryId"));
    if (memory_id != envelope.entity_id || envelope.payload.entity_id != envelope.entity_id) {
        return fail("Continuity memory identifiers do not match");
    }
    const std::string_view expected_type = envelope.tombstone ? "memory.tombstoned" : "memory.upserted";
    if (envelope.payload.event_type != expected_type) {
        return fail("Continuity memory tombstone operation does not match payload");
    }
    const std::string canonical_kind = TRY(memory_required(data, "canonicalKind"));
    const auto kind_for = mapped_kind(canonical_kind);
    if (!kind_for) return fail("Continuity memory canonicalKind is not supported");
    const std::string kind = TRY(memory_required(data, "kind"));
    if (kind != *kind_for) return fail("Continuity memory kind does not match canonicalKind");
    const std::string title = TRY(memory_required(data, "title"));
    if (title.size() > 160) return fail("Continuity memory title exceeds the v1 limit");
    const std::string* markdown = string_member(data, "markdown");
    if (markdown == nullptr) return fail("Continuity memory requires payload.data.markdown");
    if (markdown->size() > 20000) return fail("Continuity memory markdown exceeds the v1 limit");
    if (!data.contains("data")) return fail("Continuity memory requires payload.data.data");
    TRY(validate_memory_string_array(data, "tags", 60, false));
    TRY(validate_memory_string_array(data, "links", 128, true));
    for (const std::string_view name : {"projectId", "threadId", "correctionOf"}) {
        const json::Value* value = member_of(data, name);
        if (value == nullptr || value->is_null()) continue;
        if (!value->is_string()) return fail(fmt::format("Continuity memory {} must be an identifier", name));
        TRY(validate_continuity_id(value->get_ref<const std::string&>(), fmt::format("payload.data.{}", name)));
    }
    const json::Value* provenance = member_of(data, "provenance");
    if (provenance == nullptr || !provenance->is_object()) return fail("Continuity memory requires payload.data.provenance");
    if (provenance->size() != PROVENANCE.size() ||
        !std::all_of(PROVENANCE.begin(), PROVENANCE.end(), [&](std::string_view n) { return provenance->contains(n); })) {
        return fail("Continuity memory provenance shape is invalid");
    }
    const std::string source_kind = TRY(provenance_required(*provenance, "sourceKind"));
    if (!is_source_kind(source_kind)) return fail("Continuity memory provenance sourceKind is invalid");
    const std::string source_id = TRY(provenance_required(*provenance, "sourceId"));
    if (!is_account_id_ref(source_id)) return fail("Continuity memory provenance sourceId must be an account id");
    const std::string origin_agent = TRY(provenance_required(*provenance, "originAgentId"));
    const std::string origin_device = TRY(provenance_required(*provenance, "originDeviceId"));
    if (origin_agent != "ruvek" || origin_device != envelope.origin.device_id) {
        return fail("Continuity memory provenance does not match Ruvek and the event origin");
    }
    TRY(validate_continuity_id(origin_device, "payload.data.provenance.originDeviceId"));
    const json::Value* evidence = member_of(*provenance, "evidenceRefs");
    if (evidence == nullptr || !evidence->is_array()) return fail("Continuity memory provenance requires evidenceRefs");
    std::set<std::string_view> seen_evidence;
    for (const auto& element : *evidence) {
        if (!element.is_string()) return fail("Continuity memory evidenceRefs must be identifiers");
        const std::string& ref = element.get_ref<const std::string&>();
        TRY(validate_continuity_id(ref, "payload.data.provenance.evidenceRef"));
        if (!seen_evidence.insert(ref).second) return fail("Continuity memory evidenceRefs must be unique");
    }
    const json::Value* confidence = member_of(data, "confidence");
    if (confidence == nullptr || !confidence->is_number() || !std::isfinite(confidence->get<double>()) ||
        confidence->get<double>() < 0.0 || confidence->get<double>() > 1.0) {
        return fail("Continuity memory confidence must be between 0 and 1");
    }
    const std::string assertion = TRY(memory_required(data, "assertionState"));
    if (assertion != "active" && assertion != "corrected" && assertion != "suppressed" && assertion != "contradicted") {
        return fail("Continuity memory assertionState is invalid");
    }
    if (assertion == "corrected" && string_member(data, "correctionOf") == nullptr) {
        return fail("Corrected continuity memory requires correctionOf");
    }
    const std::string captured_text = TRY(provenance_required(*provenance, "capturedAt"));
    const auto captured = common::parse_rfc3339_instant(captured_text);
    if (!captured) return fail("Continuity memory provenance capturedAt is invalid");
    const std::string created_text = TRY(memory_required(data, "createdAt"));
    const auto created = common::parse_rfc3339_instant(created_text);
    if (!created) return fail("Continuity memory createdAt is invalid");
    const std::string updated_text = TRY(memory_required(data, "updatedAt"));
    const auto updated = common::parse_rfc3339_instant(updated_text);
    if (!updated) return fail("Continuity memory updatedAt is invalid");
    const auto occurred = common::parse_rfc3339_instant(envelope.occurred_at);
    if (!occurred) return fail("Continuity memory occurredAt is invalid");
    if (*created > *updated || *captured > *updated || *occurred > *updated) {
        return fail("Continuity memory timestamps are out of order");
    }
    const json::Value* fresh = member_of(data, "freshUntil");
    if (fresh != nullptr && !fresh->is_null()) {
        if (!fresh->is_string() || !common::parse_rfc3339_instant(fresh->get_ref<const std::string&>())) {
            return fail("Continuity memory freshUntil is invalid");
        }
    }
    return {};
}

Result<void> validate_domain_projection_shape(const ContinuityEventEnvelope& envelope) {
    TRY(validate_contract_pack_type(envelope));
    const std::string_view domain = envelope.payload.domain;
    const std::string_view type = envelope.payload.event_type;
    const bool artifact = domain == ARTIFACT_DOMAIN_ATTACHMENTS || domain == ARTIFACT_DOMAIN_DOCUMENTS ||
                          domain == ARTIFACT_DOMAIN_EDOCS || domain == ARTIFACT_DOMAIN_FILES;
    if (artifact) TRY(validate_artifact_owner(envelope));
    if (domain == ARTIFACT_DOMAIN_ATTACHMENTS) {
        return required_matching(envelope, "attachmentId", "Continuity attachmentId must match the canonical event entityId");
    }
    if (domain == ARTIFACT_DOMAIN_DOCUMENTS || domain == ARTIFACT_DOMAIN_EDOCS) {
        return required_matching(envelope, "documentId", "Continuity documentId must match the canonical event entityId");
    }
    if (domain == ARTIFACT_DOMAIN_FILES) {
        return required_matching(envelope, "fileId", "Continuity fileId must match the canonical event entityId");
    }
    if (domain == "cards") {
        TRY(required(envelope, "cardId"));
        TRY(required(envelope, "cardKind"));
        return {};
    }
    if (domain == "projects") {
        return required_matching(envelope, "projectId", "Continuity projectId must match the canonical event entityId");
    }
    if (domain == "receipts") {
        TRY(required(envelope, "receiptId"));
        return {};
    }
    if (domain == "schedules") return validate_schedule(envelope);
    if (domain == "conversations.messages") return validate_conversation_or_message(envelope);
    if (domain == "memory") return validate_memory_projection_shape(envelope);
    if (domain == "velmarr") return velmarr_bridge::validate_velmarr_continuity_event(envelope);
    if (domain == "zurirorer.work") return zurirorer_bridge::validate_zurirorer_continuity_event(envelope);
    if (domain == "contacts.agents") {
        if (!type.starts_with("agent.")) return {};
        return agents_bridge::validate_agent_continuity_event(envelope);
    }
    return {};
}

}  // namespace talix::ondova::ledger
