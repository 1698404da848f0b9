// Brain files: one memory record written as a markdown file under
// system/brain-files/<account>/<section>/<cluster>/ in the workspace, the
// full rendering for a standard record and a withheld stub for any other.
// Files are private (folders 0700, files 0600) and published by an atomic
// rename through a descriptor of the checked folder, so a link swapped in
// after the check cannot redirect the write. The caller holds the memory
// session lock for a write; status reads may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/ledger/store.h"
#include "memory/types/record.h"

namespace talix::memory::brain_files {

// The most bytes read of an imported original to verify its hash.
inline constexpr std::uint64_t MAX_ORIGINAL_BYTES = 64ull * 1024 * 1024;

struct BrainFileMaterialization {
    std::string path;
    std::uint64_t bytes = 0;
    std::int64_t revision = 0;
    std::string account_segment;
    std::string section;
    std::string cluster_key;
    bool withheld = false;
    std::optional<std::string> original_path;
    bool original_verified = false;
};

struct BrainFileStatus {
    bool exists = false;
    std::optional<std::string> sha256;
    std::optional<std::string> modified_at;
    std::uint64_t bytes = 0;
};

const dispatcher::RecordTable& record_table(const BrainFileMaterialization*);
const dispatcher::RecordTable& record_table(const BrainFileStatus*);

// The brain file's content: the Obsidian rendering of a standard record,
// the withheld stub (from the owner view) of any other.
[[nodiscard]] Result<std::string> brain_file_content(const types::MemoryRecord& record);

// Writes the record's brain file. `store` is the account's ledger, used to
// check an imported source's origin against the wiki.
[[nodiscard]] Result<BrainFileMaterialization> materialize_brain_file(ledger::MemoryStore& store,
                                                                      const std::filesystem::path& workspace_root,
                                                                      std::string_view owner_account_ref,
                                                                      const types::MemoryRecord& record);

// Removes the brain file that `record` was written to, when it is a regular
// file whose front matter names the record's id (another record's file that
// happens to share the path is left alone) and it is not `keep`. Folders are
// walked from the account's folder without following links. True when a
// file was removed.
[[nodiscard]] Result<bool> remove_brain_file(const std::filesystem::path& workspace_root,
                                             std::string_view owner_account_ref, const types::MemoryRecord& record,
                                             const std::filesystem::path& keep);

// Writes `content` as `file_name` in the folder reached from the open
// folder `root` by `folders`, one component at a time without following
// links: staged O_EXCL as 0600, flushed, renamed over the target, the
// folder flushed. Missing folders are not created here.
[[nodiscard]] Result<void> write_atomic_in(const std::filesystem::path& root, const std::vector<std::string>& folders,
                                           std::string_view file_name, std::string_view content);

// The file a wiki source record was imported from, when the record is the
// projection of a live wiki source whose recorded hash is the one knowledge
// import stored for it, and the file (inside its root, at most
// MAX_ORIGINAL_BYTES) still has that hash.
[[nodiscard]] std::optional<std::filesystem::path> resolve_original_source(ledger::MemoryStore& store,
                                                                           std::string_view owner_account_ref,
                                                                           const types::MemoryRecord& record);

[[nodiscard]] Result<BrainFileStatus> read_brain_file_status(const std::filesystem::path& workspace_root,
                                                             const std::filesystem::path& path);

}  // namespace talix::memory::brain_files
