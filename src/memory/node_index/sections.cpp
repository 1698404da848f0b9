#include "memory/node_index/sections.h"

#include "base/json.h"
#include "base/unicode.h"
#include "memory/node/text_safety.h"

namespace talix::memory::node_index {

const std::array<SectionRow, 33> SECTION_MAP = {{
    {"project", "projects"},     {"repo", "projects"},         {"build", "projects"},
    {"task", "projects"},        {"workorder", "projects"},    {"goal", "projects"},
    {"problem", "projects"},     {"blocker", "projects"},      {"checklist", "projects"},
    {"bug", "projects"},         {"document", "sources"},      {"doc", "sources"},
    {"file", "sources"},         {"referenceasset", "sources"}, {"asset", "sources"},
    {"proof", "sources"},        {"wikisource", "sources"},    {"wikipage", "wiki"},
    {"agent", "tools"},          {"runtime", "tools"},         {"toolrun", "tools"},
    {"tool", "tools"},           {"skill", "skills"},          {"decision", "context"},
    {"preference", "context"},   {"profilefact", "context"},   {"fact", "context"},
    {"entity", "context"},       {"relationship", "context"},  {"journal", "context"},
    {"thread", "conversations"}, {"message", "conversations"}, {"conversation", "conversations"},
}};

const std::string_view SURFACE_NODE_TYPE_SQL =
    "(CASE WHEN r.field_classification = 'standard' AND json_valid(r.data_json) AND json_type(r.data_json, '$.type') "
    "= 'text' AND TRIM(json_extract(r.data_json, '$.type')) <> '' THEN json_extract(r.data_json, '$.type') "
    "ELSE r.kind END)";
const std::string_view SURFACE_PROVENANCE_SQL =
    "(CASE WHEN json_valid(r.data_json) AND json_type(r.data_json, '$.provenance') = 'text' THEN "
    "json_extract(r.data_json, '$.provenance') WHEN json_valid(r.provenance_json) THEN "
    "json_extract(r.provenance_json, '$.sourceKind') ELSE '' END)";
const std::string_view SEALED_SQL =
    "(CASE WHEN json_valid(r.data_json) AND json_type(r.data_json, '$.sealed') = 'true' THEN 1 ELSE 0 END)";

Result<std::optional<std::string>> validated_section(const std::optional<std::string>& section) {
    if (!section) return std::optional<std::string>();
    const std::string_view trimmed = unicode::trim_whitespace(*section);
    if (trimmed.empty()) return std::optional<std::string>();
    for (const auto name : SECTION_NAMES) {
        if (name == trimmed) return std::optional<std::string>(std::string(trimmed));
    }
    return fail("unknown brain section: " + std::string(trimmed));
}

std::string normalize_node_type(std::string_view node_type) {
    std::string out;
    for (const char c : unicode::ascii_lower(unicode::trim_whitespace(node_type))) {
        if (c != ' ' && c != '-' && c != '_') out.push_back(c);
    }
    return out;
}

std::string_view section_for_node_type(std::string_view node_type) {
    const std::string normalized = normalize_node_type(node_type);
    for (const auto& row : SECTION_MAP) {
        if (row.node_type == normalized) return row.section;
    }
    return "conversations";
}

std::string section_predicate(std::string_view section) {
    const std::string normalized =
        "replace(replace(replace(lower(" + std::string(SURFACE_NODE_TYPE_SQL) + "), '_', ''), '-', ''), ' ', '')";
    const bool catch_all = section == "conversations";
    std::string list;
    for (const auto& row : SECTION_MAP) {
        const bool listed = catch_all ? row.section != "conversations" : row.section == section;
        if (!listed) continue;
        if (!list.empty()) list += ", ";
        list += "'" + std::string(row.node_type) + "'";
    }
    return normalized + (catch_all ? " NOT IN (" : " IN (") + list + ")";
}

SurfaceState resolve_surface_state(std::string_view field_classification, std::string_view title, bool sealed) {
    if (field_classification == "standard") return SurfaceState::normal;
    if (field_classification == "sensitive" && sealed && title == "Protected memory") return SurfaceState::protected_;
    return SurfaceState::quarantined;
}

std::string surface_label(SurfaceState state, std::string_view title) {
    switch (state) {
        case SurfaceState::normal: return node::safe_memory_text(title, 160);
        case SurfaceState::protected_: return "Protected memory";
        case SurfaceState::quarantined: break;
    }
    return "Quarantined legacy memory";
}

SurfaceFields surface_fields(SurfaceState state, std::string_view kind, std::string_view surface_node_type,
                             const std::optional<std::string>& surface_provenance, std::string_view tags_json,
                             const std::optional<std::string>& project_id,
                             const std::optional<std::string>& thread_id) {
    if (state != SurfaceState::normal) {
        return SurfaceFields{.node_type = std::string(kind),
                             .provenance = state == SurfaceState::protected_ ? "memory_protected" : "memory_quarantined",
                             .tags = {},
                             .project_id = std::nullopt,
                             .thread_id = std::nullopt};
    }
    std::vector<std::string> tags;
    if (auto parsed = json::parse_strict(tags_json); parsed && parsed->is_array()) {
        bool all_text = true;
        for (const auto& tag : *parsed) all_text = all_text && tag.is_string();
        if (all_text) {
            for (const auto& tag : *parsed) tags.push_back(tag.get<std::string>());
        }
    }
    return SurfaceFields{.node_type = std::string(surface_node_type),
                         .provenance = surface_provenance.value_or(""),
                         .tags = std::move(tags),
                         .project_id = project_id,
                         .thread_id = thread_id};
}

std::string cluster_key_for_record(const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& thread_id, const std::vector<std::string>& tags,
                                   std::string_view provenance, std::string_view node_type) {
    const auto candidate = [](const std::optional<std::string>& value) -> std::string_view {
        return value ? unicode::trim_whitespace(*value) : std::string_view();
    };
    if (const auto project = candidate(project_id); !project.empty()) return "project:" + std::string(project);
    if (const auto thread = candidate(thread_id); !thread.empty()) return "thread:" + std::string(thread);
    for (const auto& tag : tags) {
        if (const auto trimmed = unicode::trim_whitespace(tag); !trimmed.empty()) return "tag:" + std::string(trimmed);
    }
    if (const auto source = unicode::trim_whitespace(provenance); !source.empty()) return "source:" + std::string(source);
    if (const auto type = unicode::trim_whitespace(node_type); !type.empty()) return "type:" + std::string(type);
    return "other";
}

}  // namespace talix::memory::node_index
