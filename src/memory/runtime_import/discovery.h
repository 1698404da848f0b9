// Discovery of the memory files that Claude Code and Codex keep under the
// user's home directory: a fixed allowlist of places, listed and read through
// the verified file access of file_access.h, cut into sections, each usable
// section proposed as an import candidate. Only metadata leaves the core: the
// interface sees an id, the tool, a source label, a title, a fixed notice in
// place of a preview and a size bucket. Candidate ids are bound to the
// account through an opaque value of its field cipher. Nothing is stored
// between calls. Runs on the caller's thread; the facade holds the memory
// locks for the whole discovery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/runtime_import/file_access.h"

namespace talix::memory::commands {
class MemoryCommandState;
struct MemoryCommandSession;
}

namespace talix::memory::runtime_import {

enum class RuntimeMemoryKind { claude_code, codex };
const dispatcher::EnumTable& enum_table(const RuntimeMemoryKind*);
[[nodiscard]] std::string_view kind_text(RuntimeMemoryKind kind);
// "Claude Code" or "Codex".
[[nodiscard]] std::string_view display_name(RuntimeMemoryKind kind);

// The nlohmann conversions of this module's records, through which the
// dispatcher reads command arguments and writes replies.
template <dispatcher::DeclaredRecord R>
void to_json(json::Ordered& out, const R& record) {
    out = dispatcher::to_ordered(record);
}
template <dispatcher::DeclaredRecord R>
void from_json(const json::Value& value, R& record) {
    record = dispatcher::read_or_throw<R>(value);
}

inline constexpr std::uint64_t DIRECTORY_ENTRY_BUDGET = 400;
inline constexpr std::size_t SOURCE_LIMIT = 200;
inline constexpr std::size_t CANDIDATE_LIMIT = 200;
inline constexpr std::size_t SHORTEST_SECTION_CHARS = 24;
inline constexpr std::size_t OPAQUE_BINDING_MIN_BYTES = 32;

inline constexpr std::string_view CANDIDATE_ID_PREFIX = "runtime.import.candidate.";
inline constexpr std::string_view BINDING_PURPOSE = "runtime-memory-import-candidates.v1";
inline constexpr std::string_view WITHHELD_PREVIEW =
    "Content withheld. Review this runtime memory section locally before importing.";
inline constexpr std::string_view PRIVACY_NOTICE =
    "Discovery returns metadata only; it never returns source text. Runtime memory may contain personal content, "
    "so review the named local source before importing. Session/auth files are excluded by file type; accepted "
    "imports remain source material rather than governed profile facts.";
inline constexpr std::string_view LEFT_OUT_LABEL = "Additional allowlisted runtime memory files";
inline constexpr std::string_view LEFT_OUT_REASON = "One or more sources were left for a later bounded discovery pass";
inline constexpr std::string_view CANDIDATE_LIMIT_REASON = "section traversal stopped at the remaining candidate limit";
inline constexpr std::string_view HOME_UNRESOLVED =
    "runtime memory discovery could not resolve the local home directory";
inline constexpr std::string_view BINDING_REQUIRED = "runtime memory discovery requires an opaque account binding";

// One allowlisted file that exists.
struct SourceSpec {
    std::filesystem::path path;
    std::filesystem::path root;  // the allowlisted root the file must stay inside
    std::string label;
    RuntimeMemoryKind kind = RuntimeMemoryKind::claude_code;
};

struct RuntimeMemoryCandidate {
    std::string candidate_id;
    RuntimeMemoryKind runtime = RuntimeMemoryKind::claude_code;
    std::string source_label;
    std::string title;
    std::string preview;
    std::string size_bucket;
};
const dispatcher::RecordTable& record_table(const RuntimeMemoryCandidate*);

// One candidate inside the core, with the text the interface never sees.
struct RuntimeMemoryCandidateMaterial {
    std::string candidate_id;
    std::string source_label;
    std::string title;
    std::string preview;
    std::string size_bucket;
    RuntimeMemoryKind kind = RuntimeMemoryKind::claude_code;
    std::string content;      // the section, trimmed
    std::string modified_at;  // of the source file
};

struct RuntimeMemorySkippedSource {
    std::string source_label;
    std::string reason;
};
const dispatcher::RecordTable& record_table(const RuntimeMemorySkippedSource*);

struct RuntimeMemoryScanResult {
    std::vector<RuntimeMemoryCandidate> candidates;  // by candidate id
    std::uint64_t scanned_source_count = 0;
    std::vector<RuntimeMemorySkippedSource> skipped_sources;  // in the order they arose
    std::string privacy_notice;
};
const dispatcher::RecordTable& record_table(const RuntimeMemoryScanResult*);

// The scan result with the materials behind its candidates, in the same
// order; only the import uses them.
struct RuntimeMemoryDiscovery {
    RuntimeMemoryScanResult result;
    std::vector<RuntimeMemoryCandidateMaterial> materials;
};

// Where the two tools keep their files: the home directory and, when set,
// the Codex root (used as given, even empty or relative).
struct RuntimeMemoryPlaces {
    std::filesystem::path home;
    std::optional<std::filesystem::path> codex_home;
};
using PlacesSource = std::function<Result<RuntimeMemoryPlaces>()>;

// HOME (or, when unset or empty, the password database's entry for this
// user) and CODEX_HOME.
[[nodiscard]] Result<RuntimeMemoryPlaces> runtime_memory_places_from_environment();

// The discovery proper.
[[nodiscard]] Result<RuntimeMemoryDiscovery> discover_runtime_memory_under(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& codex_home,
    std::string_view binding);

// Resolves the places, then discovers under them.
[[nodiscard]] Result<RuntimeMemoryDiscovery> discover_runtime_memory_materials(std::string_view binding,
                                                                               const PlacesSource& places);

// Adds one source when `path` exists (its own status, links not followed);
// counts it as left out when SOURCE_LIMIT sources are already taken.
void add_if_file(std::vector<SourceSpec>& sources, std::size_t& left_out, RuntimeMemoryKind kind,
                 const std::filesystem::path& path, const std::filesystem::path& root, std::string label);

// "runtime.import.candidate." and the SHA-256 of the kind, label, section
// index, the trimmed section's SHA-256 and the binding joined by line feeds.
[[nodiscard]] std::string candidate_id(RuntimeMemoryKind kind, std::string_view label, std::size_t index,
                                       std::string_view trimmed_section, std::string_view binding);

// "under_1_kib", "1_to_4_kib" or "4_to_16_kib".
[[nodiscard]] std::string_view size_bucket(std::size_t bytes);

// The session's opaque binding for candidate ids, derived by its field
// cipher; BINDING_REQUIRED when the session has no cipher.
[[nodiscard]] Result<std::string> account_binding(const commands::MemoryCommandSession& session);

// The facade: under the memory locks and the session check, with the
// account's binding. The answer carries no section text.
[[nodiscard]] Result<RuntimeMemoryScanResult> discover_runtime_memory(
    commands::MemoryCommandState& state, const PlacesSource& places = runtime_memory_places_from_environment);

}  // namespace talix::memory::runtime_import
