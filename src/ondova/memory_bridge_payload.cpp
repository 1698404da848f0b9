#include "ondova/memory_bridge_payload.h"

#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::memory_bridge {

namespace {

using memory::types::MemoryRecord;

constexpr std::string_view MEMORY_UPSERTED = "memory.upserted";
constexpr std::string_view MEMORY_TOMBSTONED = "memory.tombstoned";

// A member of the payload data; null when absent.
const json::Value& memory_member(const json::Value& data, std::string_view key) {
    static const json::Value absent;
    const auto found = data.find(key);
    return found == data.end() ? absent : *found;
}

// A required string member: present and a string, and unless `may_be_empty`
// not blank after trimming. Kept as sent.
Result<std::string> required_memory_text(const json::Value& data, std::string_view key, bool may_be_empty = false) {
    const json::Value& value = memory_member(data, key);
    if (!value.is_string()) return fail("continuity memory requires payload.data." + std::string(key));
    std::string text = value.get<std::string>();
    if (!may_be_empty && unicode::is_blank(text))
        return fail("continuity memory requires non-empty payload.data." + std::string(key));
    return text;
}

// An optional string member: any other type counts as absent.
std::optional<std::string> optional_memory_text(const json::Value& data, std::string_view key) {
    const json::Value& value = memory_member(data, key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// The string items of an array member in order; anything else gives none.
std::vector<std::string> memory_text_items(const json::Value& data, std::string_view key) {
    std::vector<std::string> items;
    const json::Value& value = memory_member(data, key);
    if (!value.is_array()) return items;
    for (const auto& item : value)
        if (item.is_string()) items.push_back(item.get<std::string>());
    return items;
}

}  // namespace

Result<MemoryRecord> memory_record_from_envelope(const ledger::ContinuityEventEnvelope& envelope,
                                                 std::string_view account_ref) {
    if (envelope.origin.account_ref != account_ref) return fail(std::string(MEMORY_ACCOUNT_MISMATCH));
    const json::Value& data = envelope.payload.data;
    if (!data.is_object()) return fail(std::string(MEMORY_DATA_NOT_OBJECT));

    MemoryRecord record;
    record.memory_id = TRY(required_memory_text(data, "memoryId"));
    if (record.memory_id != envelope.entity_id || envelope.payload.entity_id != envelope.entity_id)
        return fail("continuity memory identifiers do not match: entityId=" + envelope.entity_id +
                    ", memoryId=" + record.memory_id);
    if (envelope.payload.event_type != (envelope.tombstone ? MEMORY_TOMBSTONED : MEMORY_UPSERTED))
        return fail(std::string(MEMORY_TOMBSTONE_MISMATCH));

    const std::string kind = TRY(required_memory_text(data, "canonicalKind"));
    const auto parsed_kind = dispatcher::enum_from_text<memory::types::MemoryKind>(kind);
    if (!parsed_kind) return fail(std::string(MEMORY_KIND_UNSUPPORTED));
    record.kind = *parsed_kind;

    // The contract's form is the object; the record codec's array form is
    // for the interface's commands, not for the phone.
    const json::Value& provenance_value = memory_member(data, "provenance");
    auto provenance = provenance_value.is_object()
                          ? dispatcher::read_value<memory::types::MemoryProvenance>(provenance_value)
                          : Result<memory::types::MemoryProvenance>(fail(std::string(MEMORY_PROVENANCE_INVALID)));
    if (!provenance) return fail(std::string(MEMORY_PROVENANCE_INVALID));
    if (provenance->origin_device_id != envelope.origin.device_id ||
        provenance->origin_agent_id != std::optional<std::string>(TRUSTED_ORIGIN_AGENT))
        return fail(std::string(MEMORY_ORIGIN_MISMATCH));
    record.provenance = std::move(*provenance);

    const json::Value& assertion = memory_member(data, "assertionState");
    const auto parsed_assertion =
        assertion.is_string()
            ? dispatcher::enum_from_text<memory::types::MemoryAssertionState>(assertion.get<std::string>())
            : std::nullopt;
    if (!parsed_assertion) return fail(std::string(MEMORY_ASSERTION_INVALID));
    record.assertion_state = *parsed_assertion;

    record.title = TRY(required_memory_text(data, "title"));
    record.markdown = TRY(required_memory_text(data, "markdown", true));
    record.data = memory_member(data, "data");
    record.tags = memory_text_items(data, "tags");
    record.links = memory_text_items(data, "links");
    record.project_id = optional_memory_text(data, "projectId");
    record.thread_id = optional_memory_text(data, "threadId");
    const json::Value& confidence = memory_member(data, "confidence");
    if (!confidence.is_number()) return fail(std::string(MEMORY_CONFIDENCE_REQUIRED));
    record.confidence = confidence.get<double>();
    record.fresh_until = optional_memory_text(data, "freshUntil");
    record.correction_of = optional_memory_text(data, "correctionOf");
    record.created_at = TRY(required_memory_text(data, "createdAt"));
    record.updated_at = TRY(required_memory_text(data, "updatedAt"));

    record.field_classification = memory::types::MemoryFieldClassification::standard;
    record.revision = envelope.revision;
    record.tombstone = envelope.tombstone;
    record.hlc.wall_time = envelope.hlc.wall_time;
    record.hlc.counter = envelope.hlc.counter;
    record.hlc.node_id = envelope.hlc.node_id;
    record.origin_device_id = envelope.origin.device_id;
    record.event_id = envelope.event_id;
    record.content_hash.clear();
    return record;
}

}  // namespace talix::ondova::memory_bridge
