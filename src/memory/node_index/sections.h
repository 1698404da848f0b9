// The brain's seven sections and how one record surfaces in the graph: its
// node type, section, surface state, label, shown fields and cluster key,
// with the SQL fragments that compute the same inside the ledger database.
// Pure functions and constant texts; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::memory::node_index {

// In the order every listing of all sections uses.
inline constexpr std::array<std::string_view, 7> SECTION_NAMES = {"wiki",    "context", "projects", "conversations",
                                                                  "sources", "skills",  "tools"};

struct SectionRow {
    std::string_view node_type;  // normalized
    std::string_view section;
};
extern const std::array<SectionRow, 33> SECTION_MAP;

// Over `memory_records AS r`: the surfaced node type, the surfaced
// provenance and the sealed flag, selected under these aliases.
extern const std::string_view SURFACE_NODE_TYPE_SQL;
extern const std::string_view SURFACE_PROVENANCE_SQL;
extern const std::string_view SEALED_SQL;

// No section (absent or blank), one of the seven names after trimming, or
// "unknown brain section: <trimmed text>".
[[nodiscard]] Result<std::optional<std::string>> validated_section(const std::optional<std::string>& section);

// Trimmed, ASCII lower case, spaces, "-" and "_" removed.
[[nodiscard]] std::string normalize_node_type(std::string_view node_type);
// The section of the first SECTION_MAP row of that type; "conversations"
// for any other.
[[nodiscard]] std::string_view section_for_node_type(std::string_view node_type);
// An SQL condition over `memory_records AS r` selecting the section's
// records; it holds no parameters. `section` is one of SECTION_NAMES.
[[nodiscard]] std::string section_predicate(std::string_view section);

enum class SurfaceState { normal, protected_, quarantined };

// Standard records are shown; a sealed sensitive placeholder is protected;
// anything else is quarantined.
[[nodiscard]] SurfaceState resolve_surface_state(std::string_view field_classification, std::string_view title,
                                                 bool sealed);

[[nodiscard]] std::string surface_label(SurfaceState state, std::string_view title);

struct SurfaceFields {
    std::string node_type;
    std::string provenance;
    std::vector<std::string> tags;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
};

[[nodiscard]] SurfaceFields surface_fields(SurfaceState state, std::string_view kind,
                                           std::string_view surface_node_type,
                                           const std::optional<std::string>& surface_provenance,
                                           std::string_view tags_json, const std::optional<std::string>& project_id,
                                           const std::optional<std::string>& thread_id);

// "project:", "thread:", "tag:", "source:" or "type:" and the first
// non-blank candidate, trimmed; "other" when all are blank.
[[nodiscard]] std::string cluster_key_for_record(const std::optional<std::string>& project_id,
                                                 const std::optional<std::string>& thread_id,
                                                 const std::vector<std::string>& tags, std::string_view provenance,
                                                 std::string_view node_type);

}  // namespace talix::memory::node_index
