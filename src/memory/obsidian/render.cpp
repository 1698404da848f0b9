#include "memory/obsidian/render.h"

#include <charconv>

#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "memory/types/enums.h"

namespace talix::memory::obsidian {
namespace {

using types::MemoryFieldClassification;

Result<std::string> literal(std::string_view value) {
    std::string out;
    if (!json::append_string_literal(out, value)) return fail("Unable to write JSON string: invalid UTF-8");
    return out;
}

void number_line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(": ").append(value).push_back('\n');
}

// The shortest decimal that reads back as the same double, never with an
// exponent ("1" for 1.0, "0.25").
std::string plain_decimal(double value) {
    char text[512];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return written.ec == std::errc() ? std::string(text, written.ptr) : std::string("null");
}

const json::Value* member(const json::Value& data, const char* key) {
    if (!data.is_object()) return nullptr;
    const auto found = data.find(key);
    return found == data.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json::Value& data, const char* key) {
    const json::Value* value = member(data, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A non-negative JSON integer (not a float).
std::optional<std::uint64_t> count_member(const json::Value& data, const char* key) {
    const json::Value* value = member(data, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace

Result<void> scalar(std::string& out, std::string_view key, std::string_view value) {
    const std::string quoted = TRY(literal(value));
    out.append(key).append(": ").append(quoted).push_back('\n');
    return {};
}

Result<void> optional_scalar(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) return scalar(out, key, *value);
    out.append(key).append(": null\n");
    return {};
}

Result<void> scalar_list(std::string& out, std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) {
        out.append(key).append(": []\n");
        return {};
    }
    out.append(key).append(":\n");
    for (const auto& value : values) {
        const std::string quoted = TRY(literal(value));
        out.append("  - ").append(quoted).push_back('\n');
    }
    return {};
}

void append_asset_block(std::string& out, const types::MemoryRecord& record) {
    if (record.kind != types::MemoryKind::asset) return;
    const json::Value& data = record.data;
    out.append("\n\n<!-- talix-memory-asset:start -->\n## Asset\n");
    if (const auto file = string_member(data, "fileName")) {
        out.append("![[").append(*file).append("]]\n- file: ").append(*file).push_back('\n');
    }
    static constexpr std::pair<const char*, const char*> LABELS[] = {
        {"media type", "mediaType"}, {"class", "assetClass"}, {"source path", "relativePath"},
        {"sha256", "sha256"},        {"artifact", "artifactId"}, {"blob", "blobId"},
    };
    for (const auto& [label, key] : LABELS) {
        if (const auto value = string_member(data, key)) {
            out.append("- ").append(label).append(": ").append(*value).push_back('\n');
        }
    }
    if (const auto bytes = count_member(data, "byteLength")) out.append("- bytes: " + std::to_string(*bytes) + "\n");
    const auto width = count_member(data, "width");
    const auto height = count_member(data, "height");
    if (width && height) {
        out.append("- dimensions: " + std::to_string(*width) + "x" + std::to_string(*height) + "\n");
    }
    for (const auto& evidence : record.provenance.evidence_refs) out.append("- evidence: ").append(evidence).push_back('\n');
    out.append("<!-- talix-memory-asset:end -->");
}

void append_obsidian_footer(std::string& out, const types::MemoryRecord& record) {
    if (record.links.empty() && record.tags.empty()) return;
    out.append("\n\n<!-- talix-memory-links:start -->\n");
    if (!record.links.empty()) {
        out.append("## Linked memories\n");
        for (const auto& link : record.links) out.append("- [[").append(link).append("]]\n");
    }
    if (!record.tags.empty()) {
        out.append("Tags: ");
        for (std::size_t i = 0; i < record.tags.size(); ++i) {
            if (i > 0) out.push_back(' ');
            out.append("#").append(record.tags[i]);
        }
        out.push_back('\n');
    }
    out.append("<!-- talix-memory-links:end -->");
}

Result<std::string> render_obsidian_markdown(const types::MemoryRecord& record) {
    switch (record.field_classification) {
        case MemoryFieldClassification::restricted:
            return fail("restricted memory must be reviewed and explicitly reclassified before use");
        case MemoryFieldClassification::sensitive:
            return fail("sensitive memory requires the authenticated field cipher; plaintext persistence is disabled");
        case MemoryFieldClassification::standard:
            break;
    }
    const std::string data_json = TRY(json::write_compact(record.data));
    const std::string provenance_json = TRY(json::write_compact(dispatcher::to_ordered(record.provenance)));
    std::string out = "---\n";
    TRY(scalar(out, "talix_memory_id", record.memory_id));
    TRY(scalar(out, "kind", types::to_text(record.kind)));
    TRY(scalar(out, "field_classification", "standard"));
    TRY(scalar(out, "title", record.title));
    number_line(out, "revision", std::to_string(record.revision));
    number_line(out, "tombstone", record.tombstone ? "true" : "false");
    TRY(scalar(out, "assertion_state", types::to_text(record.assertion_state)));
    TRY(optional_scalar(out, "correction_of", record.correction_of));
    TRY(optional_scalar(out, "project_id", record.project_id));
    TRY(optional_scalar(out, "thread_id", record.thread_id));
    TRY(optional_scalar(out, "fresh_until", record.fresh_until));
    number_line(out, "confidence", plain_decimal(record.confidence));
    TRY(scalar(out, "event_id", record.event_id));
    TRY(scalar(out, "origin_device_id", record.origin_device_id));
    TRY(scalar(out, "hlc_wall_time", record.hlc.wall_time));
    number_line(out, "hlc_counter", std::to_string(record.hlc.counter));
    TRY(scalar(out, "hlc_node_id", record.hlc.node_id));
    TRY(scalar(out, "created_at", record.created_at));
    TRY(scalar(out, "updated_at", record.updated_at));
    TRY(scalar(out, "data_json", data_json));
    TRY(scalar(out, "provenance_json", provenance_json));
    TRY(scalar_list(out, "tags", record.tags));
    TRY(scalar_list(out, "links", record.links));
    out.append("---\n\n# ").append(record.title).append("\n\n");
    out.append(unicode::trim_whitespace(record.markdown));
    append_asset_block(out, record);
    append_obsidian_footer(out, record);
    out.push_back('\n');
    return out;
}

}  // namespace talix::memory::obsidian
