#include "memory/commands/knowledge_import.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "memory/asset_import/asset_import.h"
#include "memory/commands/import_space.h"
#include "memory/commands/wiki_commands.h"
#include "memory/projection/folder_sources.h"

namespace talix::memory::commands {
namespace {

// Byte-wise order of UTF-8 text, a shorter prefix first.
bool bytes_less(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

bool path_then_reason(const folder_import::SkippedEntry& a, const folder_import::SkippedEntry& b) {
    if (a.relative_path != b.relative_path) return bytes_less(a.relative_path, b.relative_path);
    return bytes_less(a.reason, b.reason);
}

// Before anything is written: the disk holding the workspace must have room
// for what the walk found.
Result<void> check_workspace_space(const MemoryCommandState& state, const KnowledgeFolderScan& folder) {
    if (const auto& root = state.artifact_workspace_root()) return check_import_space_at(folder.scan, *root / "system");
    return {};
}

}  // namespace

Result<KnowledgeFolderScan> scan_knowledge_folder(const std::string& path) {
    auto scan = TRY(folder_import::read_folder(path));
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    if (error) return fail(std::string(KNOWLEDGE_FOLDER_UNAVAILABLE));
    KnowledgeFolderScan out;
    out.scan = std::move(scan);
    out.source_root = folder_import::lossy_utf8(canonical.native());
    return out;
}

std::vector<folder_import::SkippedEntry> merge_skipped_entries(std::vector<folder_import::SkippedEntry> entries,
                                                               std::uint64_t& overflow) {
    if (entries.size() < 2) return entries;
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const bool a_credential = a.reason == folder_import::CREDENTIAL_REASON;
        const bool b_credential = b.reason == folder_import::CREDENTIAL_REASON;
        if (a_credential != b_credential) return a_credential;
        return path_then_reason(a, b);
    });
    if (entries.size() > MAX_REPORTED_SKIPS) {
        overflow += entries.size() - MAX_REPORTED_SKIPS;
        entries.resize(MAX_REPORTED_SKIPS);
    }
    std::stable_sort(entries.begin(), entries.end(), path_then_reason);
    return entries;
}

Result<json::Value> run_knowledge_import(MemoryCommandSession& session, std::optional<artifacts::ArtifactStore>& store,
                                         KnowledgeFolderScan folder, bool sync) {
    const std::string operation_time = now();
    const auto projection = wiki_projection_for_session(session);
    auto report = TRY(projection::import_folder_sources_mode(session.store, projection, session.account_ref,
                                                             std::move(folder.scan.sources), folder.source_root,
                                                             operation_time, sync));

    const std::filesystem::path canonical_root(folder.source_root);
    std::uint64_t imported = 0;
    std::uint64_t preserved = 0;
    std::uint64_t bytes = 0;
    std::vector<folder_import::SkippedEntry> skipped = std::move(folder.scan.skipped);
    for (const auto& asset : folder.scan.assets) {
        if (!store) {
            skipped.push_back({asset.relative_path, std::string(ASSET_CUSTODY_UNAVAILABLE)});
            continue;
        }
        auto filed = asset_import::import_asset(session.store, *store, session.account_ref, session.owner.device_id,
                                                canonical_root, asset, folder.source_root, operation_time);
        if (!filed) {
            skipped.push_back({asset.relative_path, std::move(filed).error()});
            continue;
        }
        (filed->applied ? imported : preserved) += 1;
        bytes += filed->byte_length;
    }

    std::uint64_t overflow = folder.scan.skipped_overflow;
    const auto listed = merge_skipped_entries(std::move(skipped), overflow);
    json::Value entries = json::Value::array();
    for (const auto& entry : listed) entries.push_back(folder_import::to_json(entry));
    report["assetBytes"] = bytes;
    report["assetsImported"] = imported;
    report["assetsPreserved"] = preserved;
    report["skipped"] = std::move(entries);
    report["skippedOverflow"] = overflow;
    return report;
}

Result<json::Value> import_knowledge_folder(MemoryCommandState& state, const std::string& account_ref,
                                            const std::string& path) {
    auto folder = TRY(scan_knowledge_folder(path));
    TRY(check_workspace_space(state, folder));
    auto store = TRY(state.artifact_store());
    return state.with_active_session([&](MemoryCommandSession& session) -> Result<json::Value> {
        if (session.account_ref != account_ref) return fail(std::string(KNOWLEDGE_IMPORT_ACCOUNT_CHANGED));
        return run_knowledge_import(session, store, std::move(folder), false);
    });
}

Result<void> check_node_import_root(const std::filesystem::path& root, const std::filesystem::path& home) {
    std::error_code error;
    const auto canonical_home = std::filesystem::canonical(home, error);
    if (error || !folder_import::path_is_under(canonical_home, root)) return {};
    for (const auto& component : root.lexically_relative(canonical_home)) {
        const std::string name = folder_import::lossy_utf8(component.native());
        if (name == ".") continue;
        if (!name.empty() && name.front() == '.')
            return fail(std::string(INVALID_KNOWLEDGE_IMPORT) + " the folder lies inside the hidden folder \"" + name +
                        "\" of the home folder");
        if (folder_import::looks_like_credential_file_name(name))
            return fail(std::string(INVALID_KNOWLEDGE_IMPORT) + " the folder lies inside \"" + name +
                        "\", which is named like a credential");
    }
    return {};
}

Result<json::Value> import_knowledge_folder_mode_under_authority(MemoryCommandState& state,
                                                                 std::string_view captured_account_ref,
                                                                 const std::string& path, bool sync,
                                                                 const std::filesystem::path& home) {
    // The root as the walk will see it; a path that does not resolve is left
    // to the walk, which words that refusal.
    std::error_code error;
    if (const auto canonical = std::filesystem::canonical(path, error); !error)
        TRY(check_node_import_root(canonical, home));
    auto folder = TRY(scan_knowledge_folder(path));
    // Again for the root the walk read, should a folder above it have been
    // swapped for a link in between.
    TRY(check_node_import_root(folder.source_root, home));
    TRY(check_workspace_space(state, folder));
    auto store = TRY(state.artifact_store());
    return state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return run_knowledge_import(session, store, std::move(folder), sync);
    });
}

}  // namespace talix::memory::commands
