#include "ondova/sync/ledger/conversion.h"

#include <initializer_list>

#include "base/unicode.h"
#include "common/ids.h"
#include "common/redaction.h"
#include "memory/vault/note_parsing.h"

namespace talix::ondova::ledger {

using identity::OndovaTalixNodeEdge;
using identity::OndovaTalixNodeEvent;
using identity::OndovaTalixNodeMemory;
using identity::OndovaTalixNodeNode;

namespace {

constexpr std::string_view SOURCE = "ondova_android_sync";

json::Value sanitized_or_empty(const std::optional<json::Value>& value) {
    return sanitize_json_value(value ? *value : json::Value::object());
}

// The first of `keys` whose member is a string that is not blank, trimmed.
std::optional<std::string> first_given(const json::Value& record, std::initializer_list<std::string_view> keys) {
    if (!record.is_object()) return std::nullopt;
    for (const std::string_view key : keys) {
        const auto found = record.find(key);
        if (found == record.end() || !found->is_string()) continue;
        const std::string_view text = unicode::trim_whitespace(found->get_ref<const std::string&>());
        if (!text.empty()) return std::string(text);
    }
    return std::nullopt;
}

std::string markdown(std::string_view text) { return talix::memory::vault::sanitize_markdown(text); }

}  // namespace

std::optional<std::string> given_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

OndovaTalixNodeEvent ondova_event_from_input(const identity::OndovaTalixNodeEventInput& entry, std::string_view now) {
    OndovaTalixNodeEvent event;
    event.id = given_text(entry.id).value_or("ondova-event-" + random_hex());
    event.occurred_at = given_text(entry.occurred_at).value_or(std::string(now));
    event.event_type = given_text(entry.event_type).value_or("memory_event");
    event.title = given_text(entry.title).value_or("TALIX Node event");
    event.body_md = markdown(entry.body_md.value_or(""));
    event.metadata = sanitized_or_empty(entry.metadata);
    return event;
}

OndovaTalixNodeNode ondova_node_from_input(const identity::OndovaTalixNodeNodeInput& entry, std::string_view now) {
    OndovaTalixNodeNode node;
    node.label = std::string(unicode::trim_whitespace(entry.label));
    node.id = given_text(entry.id).value_or("node-" + stable_slug(node.label));
    node.kind = given_text(entry.kind).value_or("memory");
    node.metadata = sanitized_or_empty(entry.metadata);
    node.updated_at = std::string(now);
    return node;
}

OndovaTalixNodeEdge ondova_edge_from_input(const identity::OndovaTalixNodeEdgeInput& entry, std::string_view now) {
    OndovaTalixNodeEdge edge;
    edge.source_id = std::string(unicode::trim_whitespace(entry.source_id));
    edge.target_id = std::string(unicode::trim_whitespace(entry.target_id));
    edge.relation = given_text(entry.relation).value_or("related");
    edge.id = given_text(entry.id).value_or("edge-" + stable_slug(edge.source_id) + "-" + stable_slug(edge.relation) +
                                            "-" + stable_slug(edge.target_id));
    edge.metadata = sanitized_or_empty(entry.metadata);
    edge.updated_at = std::string(now);
    return edge;
}

OndovaTalixNodeMemory ondova_memory_from_input(const identity::OndovaTalixNodeMemoryInput& input,
                                               std::string_view now) {
    OndovaTalixNodeMemory memory;
    memory.summary_md = markdown(input.summary_md.value_or(""));
    memory.detailed = sanitized_or_empty(input.detailed);
    if (input.events) {
        for (const auto& entry : *input.events) memory.events.push_back(ondova_event_from_input(entry, now));
    }
    if (input.nodes) {
        for (const auto& entry : *input.nodes) memory.nodes.push_back(ondova_node_from_input(entry, now));
    }
    if (input.edges) {
        for (const auto& entry : *input.edges) memory.edges.push_back(ondova_edge_from_input(entry, now));
    }
    memory.updated_at = std::string(now);
    return memory;
}

OndovaTalixNodeEvent ondova_event_from_generic_record(const json::Value& record, std::string_view kind,
                                                      std::size_t index, std::string_view now) {
    const std::string prefix = "ondova-" + std::string(kind) + "-";
    OndovaTalixNodeEvent event;
    const auto id = first_given(record, {"id", "receiptId", "messageId"});
    event.id = prefix + (id ? stable_slug(*id) : std::to_string(index));
    const auto title = first_given(record, {"title", "subject", "action"});
    event.title = sanitize_text_value(title ? *title : (kind == "message" ? "Ondova message" : "Ondova receipt"));
    event.body_md = markdown(first_given(record, {"body", "bodyMd", "summary", "text"}).value_or(""));
    event.occurred_at = first_given(record, {"occurredAt", "createdAt", "updatedAt"}).value_or(std::string(now));
    event.event_type = std::string(kind) + "_sync";
    json::Value metadata = json::Value::object();
    metadata["record"] = record;
    metadata["recordType"] = std::string(kind);
    metadata["source"] = std::string(SOURCE);
    event.metadata = sanitize_json_value(std::move(metadata));
    return event;
}

OndovaTalixNodeNode ondova_node_from_generic_record(const json::Value& record, std::size_t number,
                                                    std::string_view now) {
    OndovaTalixNodeNode node;
    const std::string label =
        first_given(record, {"name", "title", "label"}).value_or("Ondova project " + std::to_string(number));
    const auto id = first_given(record, {"id"});
    node.id = "ondova-project-" + stable_slug(id ? *id : label);
    node.label = sanitize_text_value(label);
    node.kind = "project";
    json::Value metadata = json::Value::object();
    metadata["record"] = record;
    metadata["recordType"] = "project";
    metadata["source"] = std::string(SOURCE);
    metadata["summary"] = first_given(record, {"summary"}).value_or("");
    node.metadata = sanitize_json_value(std::move(metadata));
    node.updated_at = first_given(record, {"updatedAt"}).value_or(std::string(now));
    return node;
}

std::string random_hex() {
    // next_id gives prefix + "-" + 32 lower-case hex digits of a version-4 UUID.
    return next_id("x").substr(2);
}

}  // namespace talix::ondova::ledger
