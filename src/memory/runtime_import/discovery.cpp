#include "memory/runtime_import/discovery.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/unicode.h"
#include "crypto/sha256.h"
#include "memory/commands/state.h"
#include "memory/runtime_import/sections.h"

namespace talix::memory::runtime_import {
namespace {

namespace fs = std::filesystem;

bool has_md_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    return extension.size() == 2 && (extension[0] == 'm' || extension[0] == 'M') &&
           (extension[1] == 'd' || extension[1] == 'D');
}

std::string project_label(const fs::path& project) {
    return "project-" + crypto::sha256_hex(project.native()).substr(0, 12);
}

std::string file_label_name(const std::string& name) {
    return unicode::is_valid_utf8(name) ? name : std::string("memory.md");
}

// Keeps the listed entries that pass `keep`, at most `limit` of them; true
// when another one would have followed.
template <class Keep>
bool keep_entries(const std::vector<BoundedDirectoryEntry>& entries, std::size_t limit, Keep keep,
                  std::vector<std::string>& kept) {
    for (const auto& entry : entries) {
        if (!keep(entry)) continue;
        if (kept.size() >= limit) return true;
        kept.push_back(entry.name);
    }
    return false;
}

// Sections and candidates of one source that was read.
void add_candidates(const SourceSpec& source, const SourceText& read, std::string_view binding,
                    RuntimeMemoryDiscovery& discovery) {
    auto& skipped = discovery.result.skipped_sources;
    const std::size_t capacity = CANDIDATE_LIMIT - std::min(CANDIDATE_LIMIT, discovery.materials.size());
    const SectionSplit split = split_sections(read.text, capacity);
    for (std::size_t index = 0; index < split.sections.size(); ++index) {
        const std::string number = std::to_string(index + 1);
        const std::string_view trimmed = unicode::trim_whitespace(split.sections[index]);
        if (unicode::scalar_count(trimmed) < SHORTEST_SECTION_CHARS) continue;
        if (has_disallowed_control(trimmed)) {
            skipped.push_back({source.label, "section " + number + " contains control characters"});
            continue;
        }
        discovery.materials.push_back(RuntimeMemoryCandidateMaterial{
            .candidate_id = candidate_id(source.kind, source.label, index, trimmed, binding),
            .source_label = source.label,
            .title = source.label + " section " + number,
            .preview = std::string(WITHHELD_PREVIEW),
            .size_bucket = std::string(size_bucket(trimmed.size())),
            .kind = source.kind,
            .content = std::string(trimmed),
            .modified_at = read.modified_at,
        });
    }
    if (split.stopped) skipped.push_back({source.label, std::string(CANDIDATE_LIMIT_REASON)});
}

}  // namespace

const dispatcher::EnumTable& enum_table(const RuntimeMemoryKind*) {
    static constexpr std::string_view TEXTS[] = {"claude_code", "codex"};
    static constexpr dispatcher::EnumTable TABLE{"RuntimeMemoryKind", TEXTS};
    return TABLE;
}

std::string_view kind_text(RuntimeMemoryKind kind) { return dispatcher::enum_text(kind); }

std::string_view display_name(RuntimeMemoryKind kind) {
    return kind == RuntimeMemoryKind::claude_code ? "Claude Code" : "Codex";
}

const dispatcher::RecordTable& record_table(const RuntimeMemoryCandidate*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using C = RuntimeMemoryCandidate;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&C::candidate_id>("candidateId", Presence::required),
        field<&C::runtime>("runtime", Presence::required),
        field<&C::source_label>("sourceLabel", Presence::required),
        field<&C::title>("title", Presence::required),
        field<&C::preview>("preview", Presence::required),
        field<&C::size_bucket>("sizeBucket", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuntimeMemoryCandidate", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuntimeMemorySkippedSource*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using S = RuntimeMemorySkippedSource;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&S::source_label>("sourceLabel", Presence::required),
        field<&S::reason>("reason", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuntimeMemorySkippedSource", FIELDS,
                                                  dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuntimeMemoryScanResult*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = RuntimeMemoryScanResult;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::candidates>("candidates", Presence::required),
        field<&R::scanned_source_count>("scannedSourceCount", Presence::required),
        field<&R::skipped_sources>("skippedSources", Presence::required),
        field<&R::privacy_notice>("privacyNotice", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuntimeMemoryScanResult", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

std::string_view size_bucket(std::size_t bytes) {
    if (bytes < 1024) return "under_1_kib";
    if (bytes < 4096) return "1_to_4_kib";
    return "4_to_16_kib";
}

std::string candidate_id(RuntimeMemoryKind kind, std::string_view label, std::size_t index,
                         std::string_view trimmed_section, std::string_view binding) {
    std::string hashed;
    hashed.append(kind_text(kind)).push_back('\n');
    hashed.append(label).push_back('\n');
    hashed.append(std::to_string(index)).push_back('\n');
    hashed.append(crypto::sha256_hex(trimmed_section)).push_back('\n');
    hashed.append(binding);
    return std::string(CANDIDATE_ID_PREFIX) + crypto::sha256_hex(hashed);
}

void add_if_file(std::vector<SourceSpec>& sources, std::size_t& left_out, RuntimeMemoryKind kind,
                 const fs::path& path, const fs::path& root, std::string label) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return;
    if (sources.size() >= SOURCE_LIMIT) {
        left_out += 1;
        return;
    }
    sources.push_back(SourceSpec{.path = path, .root = root, .label = std::move(label), .kind = kind});
}

Result<RuntimeMemoryPlaces> runtime_memory_places_from_environment() {
    RuntimeMemoryPlaces places;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        places.home = home;
    } else {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
            found->pw_dir == nullptr || *found->pw_dir == '\0')
            return fail(std::string(HOME_UNRESOLVED));
        places.home = found->pw_dir;
    }
    if (const char* codex = std::getenv("CODEX_HOME"); codex != nullptr) places.codex_home = fs::path(codex);
    return places;
}

Result<RuntimeMemoryDiscovery> discover_runtime_memory_materials(std::string_view binding,
                                                                 const PlacesSource& places) {
    const RuntimeMemoryPlaces resolved = TRY(places());
    return discover_runtime_memory_under(resolved.home, resolved.codex_home, binding);
}

Result<RuntimeMemoryDiscovery> discover_runtime_memory_under(const fs::path& home,
                                                             const std::optional<fs::path>& codex_home,
                                                             std::string_view binding) {
    if (binding.size() < OPAQUE_BINDING_MIN_BYTES) return fail(std::string(BINDING_REQUIRED));
    std::vector<SourceSpec> sources;
    std::size_t left_out = 0;
    DirectoryEntryBudget budget{.remaining = DIRECTORY_ENTRY_BUDGET, .visited = 0};

    const fs::path claude = home / ".claude";
    add_if_file(sources, left_out, RuntimeMemoryKind::claude_code, claude / "CLAUDE.md", claude,
                "Claude Code/CLAUDE.md");

    const std::size_t project_limit = std::max<std::size_t>(1, SOURCE_LIMIT - std::min(SOURCE_LIMIT, sources.size()));
    const fs::path projects_dir = claude / "projects";
    const DirectoryListing projects = TRY(bounded_directory_entries(projects_dir, claude, project_limit, budget));
    std::vector<std::string> project_names;
    const bool projects_cut =
        keep_entries(projects.entries, project_limit, [](const auto& entry) { return entry.is_dir; }, project_names);
    std::sort(project_names.begin(), project_names.end());
    if (projects.truncated || projects_cut) left_out += 1;

    for (const auto& name : project_names) {
        const fs::path project = projects_dir / name;
        const std::string label = project_label(project);
        if (sources.size() >= SOURCE_LIMIT || budget.remaining == 0) {
            left_out += 1;
            break;
        }
        const std::size_t file_limit = SOURCE_LIMIT - sources.size();
        const fs::path memory_dir = project / "memory";
        const DirectoryListing files = TRY(bounded_directory_entries(memory_dir, claude, file_limit, budget));
        std::vector<std::string> file_names;
        const bool files_cut = keep_entries(
            files.entries, file_limit,
            [](const auto& entry) { return entry.is_file && has_md_extension(entry.name); }, file_names);
        std::sort(file_names.begin(), file_names.end());
        if (files.truncated || files_cut) left_out += 1;
        for (const auto& file : file_names) {
            add_if_file(sources, left_out, RuntimeMemoryKind::claude_code, memory_dir / file, claude,
                        "Claude Code/projects/" + label + "/memory/" + file_label_name(file));
        }
    }

    const fs::path codex = codex_home ? *codex_home : home / ".codex";
    add_if_file(sources, left_out, RuntimeMemoryKind::codex, codex / "memories" / "memory_summary.md", codex,
                "Codex/memories/memory_summary.md");
    add_if_file(sources, left_out, RuntimeMemoryKind::codex, codex / "memories" / "MEMORY.md", codex,
                "Codex/memories/MEMORY.md");

    std::stable_sort(sources.begin(), sources.end(),
                     [](const SourceSpec& a, const SourceSpec& b) { return a.label < b.label; });

    RuntimeMemoryDiscovery discovery;
    for (const auto& source : sources) {
        auto read = read_source(source.path, source.root);
        if (!read) {
            discovery.result.skipped_sources.push_back({source.label, std::move(read).error()});
            continue;
        }
        discovery.result.scanned_source_count += 1;
        add_candidates(source, *read, binding, discovery);
    }
    if (left_out > 0)
        discovery.result.skipped_sources.push_back({std::string(LEFT_OUT_LABEL), std::string(LEFT_OUT_REASON)});

    std::stable_sort(discovery.materials.begin(), discovery.materials.end(),
                     [](const auto& a, const auto& b) { return a.candidate_id < b.candidate_id; });
    for (const auto& material : discovery.materials) {
        discovery.result.candidates.push_back(RuntimeMemoryCandidate{
            .candidate_id = material.candidate_id,
            .runtime = material.kind,
            .source_label = material.source_label,
            .title = material.title,
            .preview = material.preview,
            .size_bucket = material.size_bucket,
        });
    }
    discovery.result.privacy_notice = std::string(PRIVACY_NOTICE);
    return discovery;
}

Result<std::string> account_binding(const commands::MemoryCommandSession& session) {
    // A session without a cipher has no binding to give.
    if (!session.cipher) return fail(std::string(BINDING_REQUIRED));
    return session.cipher->derive_opaque_binding(BINDING_PURPOSE);
}

Result<RuntimeMemoryScanResult> discover_runtime_memory(commands::MemoryCommandState& state,
                                                        const PlacesSource& places) {
    return state.with_active_session([&](commands::MemoryCommandSession& session) -> Result<RuntimeMemoryScanResult> {
        const std::string binding = TRY(account_binding(session));
        RuntimeMemoryDiscovery discovery = TRY(discover_runtime_memory_materials(binding, places));
        return std::move(discovery.result);
    });
}

}  // namespace talix::memory::runtime_import
