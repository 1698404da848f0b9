#include "memory/default_vault.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "memory/vault_state.h"
#include "storage/sqlite.h"

namespace talix::memory {

namespace {
// The note is a plain file the user edits with any tool; the vault is the
// user's alone, as the rest of the workspace.
constexpr mode_t STARTER_NOTE_MODE = 0600;

// mkdir -p whose new folders are owner-only; folders already there are left
// as they are (a vault the user keeps elsewhere is theirs to set up).
std::error_code make_vault_folders(const std::filesystem::path& folder) {
    std::filesystem::path at;
    for (const auto& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    return ec;
}
}  // namespace

Result<void> ensure_obsidian_vault_files(const std::filesystem::path& folder) {
    const std::error_code ec = make_vault_folders(folder / ".obsidian");
    if (ec) return fail("Unable to create Obsidian metadata folder: " + ec.message());

    const std::filesystem::path note = folder / STARTER_NOTE_NAME;
    struct stat info {};
    if (::stat(note.c_str(), &info) == 0) return {};
    // Written whole under a temporary name and renamed into place, so a crash
    // never leaves a cut note that the "only when absent" rule would keep.
    auto written = files::atomic_replace(note, STARTER_NOTE, STARTER_NOTE_MODE);
    if (!written) return fail("Unable to create memory index note: " + files::describe_os_error(written.error().error));
    return {};
}

Result<void> ensure_default_memory_vault(storage::Connection& db, const std::filesystem::path& root) {
    const auto count = TRY(db.query_one("SELECT COUNT(*) FROM memory_vault WHERE id = 'default'",
                                        [](const storage::Statement& s) { return s.column_int64(0); }));
    if (count && *count != 0) return {};

    const MemoryVaultState vault = default_memory_vault(root);
    const std::error_code ec = make_vault_folders(vault.root_path);
    if (ec) return fail("Unable to create memory vault at " + vault.root_path + ": " + ec.message());
    TRY(ensure_obsidian_vault_files(vault.root_path));
    return upsert_memory_vault(db, vault);
}

}  // namespace talix::memory
