// Importing a chosen knowledge folder for the signed-in account: the folder
// is walked and every other recognised file is copied and hashed into the
// workspace's artifact store first, with no lock held; then, under
// active-session access taken only for this short commit, its markdown is
// filed into the Default Wiki in one transaction and each staged file is
// published as an asset.
// The answer is the import report (counts, conflicts and every entry left
// out with its reason) as one JSON object whose keys come out in byte
// order. Nothing is kept in memory once it returns. Any thread; the command
// runs in the dispatcher's knowledge-import lane.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/store.h"
#include "base/json.h"
#include "base/result.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/asset_import/asset_import.h"
#include "memory/folder_import/scan.h"

namespace talix::memory::commands {

inline constexpr std::string_view KNOWLEDGE_FOLDER_UNAVAILABLE = "Knowledge folder is unavailable.";
inline constexpr std::string_view KNOWLEDGE_IMPORT_ACCOUNT_CHANGED = "Account changed before knowledge import.";
inline constexpr std::string_view ASSET_CUSTODY_UNAVAILABLE = "asset custody is unavailable in this session";
inline constexpr std::size_t MAX_REPORTED_SKIPS = 5000;
inline constexpr std::string_view INVALID_KNOWLEDGE_IMPORT = "invalid_knowledge_import:";

// The walk of the folder and its source root: the canonical path as text,
// ill-formed UTF-8 replaced.
struct KnowledgeFolderScan {
    folder_import::FolderScan scan;
    std::string source_root;
};
[[nodiscard]] Result<KnowledgeFolderScan> scan_knowledge_folder(const std::string& path);

// An import in two steps. Staging does the file work of every asset (copy
// and hash into the artifact store's blob staging) with no lock held;
// `assets` has one entry per scanned asset, none where the asset was left
// out, with its reason in `skipped`.
struct StagedKnowledgeImport {
    KnowledgeFolderScan folder;
    std::vector<std::optional<asset_import::StagedAsset>> assets;
    std::vector<folder_import::SkippedEntry> skipped;
};
[[nodiscard]] StagedKnowledgeImport stage_knowledge_import(std::optional<artifacts::ArtifactStore>& store,
                                                           std::string_view account_ref, KnowledgeFolderScan folder);

// The commit, short, for a session whose lock the caller holds: the wiki
// step (its failure ends the import with nothing of it kept), then the
// records of each staged asset in the scan's order. An asset whose records
// fail becomes a skipped entry; `sync` false adds only. Takes the scan out
// of `staged` and leaves its staged assets, for discard_staged_import.
[[nodiscard]] Result<json::Value> publish_knowledge_import(MemoryCommandSession& session,
                                                           std::optional<artifacts::ArtifactStore>& store,
                                                           StagedKnowledgeImport& staged, bool sync);

// Takes back the blobs a staging made when its import is given up.
void discard_staged_import(std::optional<artifacts::ArtifactStore>& store, std::string_view account_ref,
                           const StagedKnowledgeImport& staged);

// The skipped entries the report lists: credential findings are dropped
// last when more than MAX_REPORTED_SKIPS arose, the dropped ones are added
// to `overflow`, and the kept ones are ordered by relative path, then
// reason (byte-wise).
[[nodiscard]] std::vector<folder_import::SkippedEntry> merge_skipped_entries(
    std::vector<folder_import::SkippedEntry> entries, std::uint64_t& overflow);

// The "import_knowledge_folder" command, always adding: refused when
// `account_ref` is not the signed-in account, with nothing written.
[[nodiscard]] Result<json::Value> import_knowledge_folder(MemoryCommandState& state, const std::string& account_ref,
                                                          const std::string& path);

// The same import of a folder that was imported before from
// `earlier_root` (moved since, as the user picked it): only the notes that
// earlier import did not file are added, so none is filed twice under the
// folder's new place. With `earlier_root` equal to the folder's own root it
// is import_knowledge_folder.
[[nodiscard]] Result<json::Value> import_knowledge_folder_beside(MemoryCommandState& state,
                                                                 const std::string& account_ref,
                                                                 const std::string& path,
                                                                 const std::string& earlier_root);

// The import an outside agent asks for through the node interface, for an
// account reference it captured under the account authority (held by the
// caller): only the memory session lock is taken. `sync` true also updates
// wiki items whose source changed. Before anything is read, the folder is
// refused when it lies inside a hidden or credential-named folder below
// `home` (such as "~/.ssh" or "~/.config/gh"), which the walk itself never
// enters: the error begins "invalid_knowledge_import:".
[[nodiscard]] Result<json::Value> import_knowledge_folder_mode_under_authority(MemoryCommandState& state,
                                                                               std::string_view captured_account_ref,
                                                                               const std::string& path, bool sync,
                                                                               const std::filesystem::path& home);

// The check above on its own: `root` canonical, `home` as the user's home.
[[nodiscard]] Result<void> check_node_import_root(const std::filesystem::path& root,
                                                  const std::filesystem::path& home);

}  // namespace talix::memory::commands
