#include "memory/hooks/continuity_event.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "memory/types/enums.h"
#include "memory/types/rules.h"

namespace talix::memory::hooks {
namespace {

using dispatcher::field;
using dispatcher::Presence;

constexpr std::array<std::string_view, 6> V1_KINDS = {"preference", "profile", "project", "context", "task", "note"};
constexpr std::array<std::string_view, 11> CANONICAL_KINDS = {
    "fact", "preference", "entity", "relationship", "project", "thread",
    "journal", "task", "decision", "blocker", "asset",
};

std::string_view v1_kind(types::MemoryKind kind) {
    using types::MemoryKind;
    switch (kind) {
        case MemoryKind::preference:
            return "preference";
        case MemoryKind::project:
            return "project";
        case MemoryKind::journal:
            return "note";
        case MemoryKind::task:
            return "task";
        default:
            return "context";
    }
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view text) {
    return std::ranges::find(words, text) != words.end();
}

Result<void> optional_id(std::string_view label, const std::optional<std::string>& value) {
    if (value) return validate_continuity_id(label, *value);
    return {};
}

bool is_account_ref(std::string_view text) {
    constexpr std::string_view PREFIX = "account.";
    if (text.size() <= PREFIX.size() || !text.starts_with(PREFIX)) return false;
    const std::string_view digits = text.substr(PREFIX.size());
    if (digits.front() == '0') return false;
    return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

Result<void> unique_ids(std::string_view label, const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        TRY(validate_continuity_id(label, values[i]));
        if (std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values[i]) !=
            values.begin() + static_cast<std::ptrdiff_t>(i)) {
            return fail("memory continuity " + std::string(label) + " values must be unique");
        }
    }
    return {};
}

// Leaves the four optional texts of the data out when they have no value.
template <class J>
void drop_absent_optionals(J& event) {
    auto& data = event["payload"]["data"];
    for (const char* key : {"projectId", "threadId", "freshUntil", "correctionOf"}) {
        if (data.contains(key) && data[key].is_null()) data.erase(key);
    }
}

}  // namespace

Result<void> validate_continuity_id(std::string_view label, std::string_view value) {
    return types::validate_continuity_id(label, value);
}

const dispatcher::RecordTable& record_table(const MemoryContinuityData*) {
    using D = MemoryContinuityData;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&D::memory_id>("memoryId", Presence::required),
        field<&D::kind>("kind", Presence::required),
        field<&D::canonical_kind>("canonicalKind", Presence::required),
        field<&D::title>("title", Presence::required),
        field<&D::markdown>("markdown", Presence::required),
        field<&D::data>("data", Presence::defaulted),
        field<&D::tags>("tags", Presence::required),
        field<&D::links>("links", Presence::defaulted),
        field<&D::project_id>("projectId", Presence::optional),
        field<&D::thread_id>("threadId", Presence::optional),
        field<&D::provenance>("provenance", Presence::required),
        field<&D::confidence>("confidence", Presence::required),
        field<&D::fresh_until>("freshUntil", Presence::optional),
        field<&D::assertion_state>("assertionState", Presence::required),
        field<&D::correction_of>("correctionOf", Presence::optional),
        field<&D::created_at>("createdAt", Presence::required),
        field<&D::updated_at>("updatedAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryContinuityData", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MemoryContinuityPayload*) {
    using P = MemoryContinuityPayload;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&P::domain>("domain", Presence::required),
        field<&P::event_type>("eventType", Presence::required),
        field<&P::entity_id>("entityId", Presence::required),
        field<&P::data>("data", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryContinuityPayload", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MemoryContinuityEvent*) {
    using E = MemoryContinuityEvent;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&E::protocol_id>("protocolId", Presence::required),
        field<&E::version>("version", Presence::required),
        field<&E::event_id>("eventId", Presence::required),
        field<&E::source_device_id>("sourceDeviceId", Presence::required),
        field<&E::entity_id>("entityId", Presence::required),
        field<&E::operation>("operation", Presence::required),
        field<&E::revision>("revision", Presence::required),
        field<&E::tombstone>("tombstone", Presence::required),
        field<&E::hlc>("hlc", Presence::required),
        field<&E::occurred_at>("occurredAt", Presence::required),
        field<&E::content_hash>("contentHash", Presence::required),
        field<&E::payload>("payload", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryContinuityEvent", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<MemoryContinuityEvent> MemoryContinuityEvent::from_record(const types::MemoryRecord& record,
                                                                 std::string_view operation) {
    const bool consistent = (operation == OPERATION_TOMBSTONED && record.tombstone) ||
                            (operation == OPERATION_UPSERTED && !record.tombstone);
    if (!consistent) return fail("memory continuity event operation and tombstone state are inconsistent");

    json::Value data = record.data;
    if (data.is_object() && record.provenance.origin_agent_id && !data.contains("sourceAgent")) {
        data["sourceAgent"] = *record.provenance.origin_agent_id;
    }
    types::MemoryProvenance provenance = record.provenance;
    provenance.origin_agent_id = "ruvek";

    MemoryContinuityEvent event;
    event.protocol_id = std::string(CONTINUITY_PROTOCOL_ID);
    event.version = 1;
    event.event_id = record.event_id;
    event.source_device_id = record.origin_device_id;
    event.entity_id = record.memory_id;
    event.operation = std::string(operation);
    event.revision = record.revision;
    event.tombstone = record.tombstone;
    event.hlc = record.hlc;
    event.occurred_at = record.hlc.wall_time;
    event.content_hash = record.content_hash;
    event.payload.domain = "memory";
    event.payload.event_type = std::string(operation);
    event.payload.entity_id = record.memory_id;
    auto& d = event.payload.data;
    d.memory_id = record.memory_id;
    d.kind = std::string(v1_kind(record.kind));
    d.canonical_kind = std::string(types::to_text(record.kind));
    d.title = record.title;
    d.markdown = record.markdown;
    d.data = std::move(data);
    d.tags = record.tags;
    d.links = record.links;
    d.project_id = record.project_id;
    d.thread_id = record.thread_id;
    d.provenance = std::move(provenance);
    d.confidence = record.confidence;
    d.fresh_until = record.fresh_until;
    d.assertion_state = std::string(types::to_text(record.assertion_state));
    d.correction_of = record.correction_of;
    d.created_at = record.created_at;
    d.updated_at = record.updated_at;
    TRY(validate_for_signing(event));
    return event;
}

Result<void> MemoryContinuityEvent::validate_for_signing(const MemoryContinuityEvent& event) {
    const auto& payload = event.payload;
    const auto& data = payload.data;
    const auto& provenance = data.provenance;
    if (event.protocol_id != CONTINUITY_PROTOCOL_ID || event.version != 1) {
        return fail("memory continuity candidate is not protocol v1");
    }
    TRY(validate_continuity_id("eventId", event.event_id));
    TRY(validate_continuity_id("sourceDeviceId", event.source_device_id));
    TRY(validate_continuity_id("entityId", event.entity_id));
    TRY(validate_continuity_id("hlc.nodeId", event.hlc.node_id));
    TRY(validate_continuity_id("payload.entityId", payload.entity_id));
    TRY(validate_continuity_id("payload.data.memoryId", data.memory_id));
    TRY(optional_id("payload.data.projectId", data.project_id));
    TRY(optional_id("payload.data.threadId", data.thread_id));
    TRY(optional_id("payload.data.correctionOf", data.correction_of));

    if (!provenance.source_id) return fail("memory continuity provenance sourceId must be an account id");
    TRY(validate_continuity_id("payload.data.provenance.sourceId", *provenance.source_id));
    if (!is_account_ref(*provenance.source_id)) return fail("memory continuity provenance sourceId must be an account id");
    if (!provenance.origin_agent_id) return fail("memory continuity provenance must bind an origin agent");
    TRY(validate_continuity_id("payload.data.provenance.originAgentId", *provenance.origin_agent_id));
    if (provenance.origin_device_id != event.source_device_id) {
        return fail("memory continuity provenance must bind the source device");
    }
    TRY(validate_continuity_id("payload.data.provenance.originDeviceId", provenance.origin_device_id));
    TRY(unique_ids("payload.data.link", data.links));
    TRY(unique_ids("payload.data.provenance.evidenceRef", provenance.evidence_refs));

    using types::parse_strict_utc_timestamp;
    TRY(parse_strict_utc_timestamp("continuity hlc.wallTime", event.hlc.wall_time));
    TRY(parse_strict_utc_timestamp("continuity occurredAt", event.occurred_at));
    if (event.hlc.wall_time != event.occurred_at) return fail("continuity HLC wallTime must equal occurredAt");
    if (event.hlc.node_id != event.source_device_id) return fail("continuity HLC nodeId must equal sourceDeviceId");
    if (event.entity_id != payload.entity_id || event.entity_id != data.memory_id) {
        return fail("continuity entity identifiers must match");
    }
    if (event.revision < 1 || event.hlc.counter < 0) {
        return fail("continuity revision must be positive and HLC counter must be non-negative");
    }
    const std::string_view expected_operation = event.tombstone ? OPERATION_TOMBSTONED : OPERATION_UPSERTED;
    if (payload.domain != "memory" || payload.event_type != expected_operation || event.operation != expected_operation) {
        return fail("memory continuity operation does not match its payload");
    }
    if (!one_of(V1_KINDS, data.kind)) return fail("memory continuity kind is not supported by v1");
    if (!one_of(CANONICAL_KINDS, data.canonical_kind)) {
        return fail("memory continuity canonical kind is not supported by v1");
    }
    if (data.title.empty() || data.title.size() > 160) return fail("memory continuity title is outside the v1 limits");
    if (data.markdown.size() > 20000) return fail("memory continuity markdown is outside the v1 limits");
    if (!std::isfinite(data.confidence) || data.confidence < 0.0 || data.confidence > 1.0) {
        return fail("memory continuity confidence is outside the v1 limits");
    }
    const auto created = TRY(parse_strict_utc_timestamp("continuity createdAt", data.created_at));
    const auto updated = TRY(parse_strict_utc_timestamp("continuity updatedAt", data.updated_at));
    const auto captured = TRY(parse_strict_utc_timestamp("continuity provenance.capturedAt", provenance.captured_at));
    const auto occurred = TRY(parse_strict_utc_timestamp("continuity occurredAt", event.occurred_at));
    if (created > updated || captured > updated || occurred > updated) {
        return fail("memory continuity timestamps are out of order");
    }
    if (data.fresh_until) TRY(parse_strict_utc_timestamp("continuity freshUntil", *data.fresh_until));
    if (data.assertion_state == "corrected" && !data.correction_of) {
        return fail("corrected continuity memory requires correctionOf");
    }
    for (std::size_t i = 0; i < data.tags.size(); ++i) {
        const bool repeated = std::find(data.tags.begin(), data.tags.begin() + static_cast<std::ptrdiff_t>(i),
                                        data.tags[i]) != data.tags.begin() + static_cast<std::ptrdiff_t>(i);
        if (data.tags[i].size() > 60 || repeated) return fail("memory continuity tags violate the v1 contract");
    }
    return {};
}

json::Value to_value(const MemoryContinuityEvent& event) {
    json::Value value = dispatcher::to_plain(event);
    drop_absent_optionals(value);
    return value;
}

Result<std::string> to_text(const MemoryContinuityEvent& event) {
    json::Ordered value = dispatcher::to_ordered(event);
    drop_absent_optionals(value);
    return json::write_compact(value);
}

Result<MemoryContinuityEvent> read_event(std::string_view text) {
    auto event = TRY(dispatcher::read_text<MemoryContinuityEvent>(text));
    if (event.version > 255) return fail("invalid value: version does not fit an unsigned 8-bit integer");
    return event;
}

}  // namespace talix::memory::hooks
