#include "memory/commands/knowledge_import.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "memory/asset_import/asset_import.h"
#include "memory/commands/earlier_skips.h"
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
        const bool a_credential = folder_import::is_credential_finding(a.reason);
        const bool b_credential = folder_import::is_credential_finding(b.reason);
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

StagedKnowledgeImport stage_knowledge_import(std::optional<artifacts::ArtifactStore>& store,
                                             std::string_view account_ref, KnowledgeFolderScan folder) {
    StagedKnowledgeImport out;
    const std::filesystem::path canonical_root(folder.source_root);
    out.assets.reserve(folder.scan.assets.size());
    for (const auto& asset : folder.scan.assets) {
        if (!store) {
            out.assets.emplace_back(std::nullopt);
            out.skipped.push_back({asset.relative_path, std::string(ASSET_CUSTODY_UNAVAILABLE)});
            continue;
        }
        auto staged = asset_import::stage_asset(*store, account_ref, canonical_root, asset);
        if (!staged) {
            out.assets.emplace_back(std::nullopt);
            out.skipped.push_back({asset.relative_path, std::move(staged).error()});
            continue;
        }
        out.assets.emplace_back(std::move(*staged));
    }
    out.folder = std::move(folder);
    return out;
}

void discard_staged_import(std::optional<artifacts::ArtifactStore>& store, std::string_view account_ref,
                           const StagedKnowledgeImport& staged) {
    if (!store) return;
    const std::optional<std::string> owner{std::string(account_ref)};
    for (const auto& asset : staged.assets) {
        // A blob that was there before (an earlier import's, or one being
        // resumed) stays; only what this import made is taken back.
        if (asset && asset->fresh_blob) (void)store->discard_blob_scoped(asset->ids.blob_id, owner);
    }
}

Result<json::Value> publish_knowledge_import(MemoryCommandSession& session,
                                             std::optional<artifacts::ArtifactStore>& store,
                                             StagedKnowledgeImport& staged, bool sync) {
    const std::string operation_time = now();
    KnowledgeFolderScan& folder = staged.folder;
    const auto projection = wiki_projection_for_session(session);
    auto report = TRY(projection::import_folder_sources_mode(session.store, projection, session.account_ref,
                                                             std::move(folder.scan.sources), folder.source_root,
                                                             operation_time, sync));

    std::uint64_t imported = 0;
    std::uint64_t preserved = 0;
    std::uint64_t bytes = 0;
    std::vector<folder_import::SkippedEntry> skipped = std::move(folder.scan.skipped);
    std::move(staged.skipped.begin(), staged.skipped.end(), std::back_inserter(skipped));
    for (std::size_t i = 0; i < folder.scan.assets.size() && store; ++i) {
        const auto& asset = folder.scan.assets[i];
        if (!staged.assets[i]) continue;
        auto filed = asset_import::publish_staged_asset(session.store, *store, session.account_ref,
                                                        session.owner.device_id, *staged.assets[i], asset,
                                                        folder.source_root, operation_time);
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
    return import_knowledge_folder_beside(state, account_ref, path, std::string());
}

Result<json::Value> import_knowledge_folder_beside(MemoryCommandState& state, const std::string& account_ref,
                                                   const std::string& path, const std::string& earlier_root) {
    auto folder = TRY(scan_knowledge_folder(path));
    TRY(check_workspace_space(state, folder));
    auto store = TRY(state.artifact_store());
    // A quick look first, so that another account's request stages nothing.
    TRY(state.with_active_session([&](MemoryCommandSession& session) -> Result<void> {
        if (session.account_ref != account_ref) return fail(std::string(KNOWLEDGE_IMPORT_ACCOUNT_CHANGED));
        return {};
    }));
    // The copy and hash of every asset, which may take long, hold no lock:
    // the chat's poll and Stop and a sign-out go on meanwhile.
    auto staged = stage_knowledge_import(store, account_ref, std::move(folder));
    // Checked again for the commit, which publishes the import whole or,
    // when the account changed meanwhile, not at all.
    auto published = state.with_active_session([&](MemoryCommandSession& session) -> Result<json::Value> {
        if (session.account_ref != account_ref) return fail(std::string(KNOWLEDGE_IMPORT_ACCOUNT_CHANGED));
        if (!earlier_root.empty() && earlier_root != staged.folder.source_root) {
            auto& sources = staged.folder.scan.sources;
            std::vector<folder_import::ImportedSource> missing;
            for (auto& source : sources) {
                if (TRY(projection::folder_source_absent(session.store, session.account_ref, earlier_root,
                                                         source.relative_path)))
                    missing.push_back(std::move(source));
            }
            sources = std::move(missing);
        }
        auto report = TRY(publish_knowledge_import(session, store, staged, false));
        // A folder an earlier version left notes out of has them now; a
        // failure here leaves its offer, whose import then adds nothing.
        std::vector<std::string> roots{staged.folder.source_root};
        if (!earlier_root.empty()) roots.push_back(earlier_root);
        (void)forget_earlier_skip_offers(session.store, roots);
        return report;
    });
    if (!published) discard_staged_import(store, account_ref, staged);
    return published;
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
    TRY(state.with_authority_session(captured_account_ref,
                                     [](MemoryCommandSession&) -> Result<void> { return {}; }));
    auto staged = stage_knowledge_import(store, captured_account_ref, std::move(folder));
    auto published = state.with_authority_session(captured_account_ref, [&](MemoryCommandSession& session) {
        return publish_knowledge_import(session, store, staged, sync);
    });
    if (!published) discard_staged_import(store, captured_account_ref, staged);
    return published;
}

}  // namespace talix::memory::commands
