#include "workspace/workspace_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/unicode.h"

namespace talix::workspace {
namespace {

// mkdir of one folder, owner-only whatever the umask; an existing folder
// loses its group and other bits. The errno of the first failure, or 0.
int make_owner_only_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    const mode_t tightened = info.st_mode & 0700;
    if ((info.st_mode & 07777) != tightened && ::chmod(folder.c_str(), tightened) != 0) return errno;
    return 0;
}

}  // namespace

Result<void> create_workspace_folders(const std::filesystem::path& root) {
    std::error_code error;
    // The root's own missing parents are made as mkdir -p makes them; the
    // root and its folders hold the account's data and are the user's alone.
    if (!root.empty() && !std::filesystem::is_directory(root, error)) {
        error.clear();
        std::filesystem::create_directories(root, error);
        if (error) return fail(error.message());
    }
    // The root may be a link to the folder (one moved to another disk, say):
    // the folder it leads to is the root. Links below it stay refused.
    std::filesystem::path resolved = root.empty() ? std::filesystem::path(".") : root;
    if (auto canonical = std::filesystem::canonical(resolved, error); !error) resolved = std::move(canonical);
    error.clear();
    if (const int failed = make_owner_only_folder(resolved); failed != 0) return fail(files::os_error_text(failed));
    // A workspace made now is made owner-only: it needs no repair, which is
    // recorded, so its first warm start does not walk it and write the mark.
    const std::filesystem::path marker = file_repair_marker(root);
    const bool made_now = !std::filesystem::exists(marker.parent_path(), error);
    for (std::string_view folder : WORKSPACE_FOLDERS) {
        if (const int failed = make_owner_only_folder(root / folder); failed != 0)
            return fail(files::os_error_text(failed));
    }
    if (made_now) (void)files::atomic_write(marker, FILE_REPAIR_VERSION);
    return {};
}

WorkspaceFileRepair repair_workspace_files(const std::filesystem::path& root) {
    WorkspaceFileRepair repair;
    const uid_t user = ::geteuid();
    auto visit = [&](const std::filesystem::path& path) {
        struct stat info {};
        // Links are left alone (and not followed), as are files of others.
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || info.st_uid != user) return;
        if (S_ISREG(info.st_mode) && files::is_any_atomic_write_temp_name(path.filename().native())) {
            if (::unlink(path.c_str()) == 0) repair.removed.push_back(path);
            return;
        }
        if ((info.st_mode & 07077) == 0) return;
        if (files::set_owner_only(path)) ++repair.tightened;
    };
    visit(root);
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(root, std::filesystem::directory_options::skip_permission_denied,
                                                       error);
    if (error) return repair;
    std::size_t seen = 0;
    for (; walk != std::filesystem::recursive_directory_iterator() && seen < REPAIR_WALK_LIMIT; ++seen) {
        visit(walk->path());
        walk.increment(error);
        if (error) break;
    }
    repair.complete = !error && walk == std::filesystem::recursive_directory_iterator();
    return repair;
}

std::filesystem::path file_repair_marker(const std::filesystem::path& root) {
    return root / "system" / "file-repair-version";
}

std::optional<WorkspaceFileRepair> repair_workspace_files_once(const std::filesystem::path& root) {
    const std::filesystem::path marker = file_repair_marker(root);
    if (auto recorded = files::read_file_trusted(marker, 64); recorded && *recorded == FILE_REPAIR_VERSION)
        return std::nullopt;
    WorkspaceFileRepair repair = repair_workspace_files(root);
    // Not recorded: the next start walks again. A new workspace's first
    // start walks before its folders are made: its folder is made here, as
    // the workspace makes it, so that walk is recorded and the next start,
    // the first warm one, writes nothing.
    if (repair.complete && files::ensure_private_dir(marker.parent_path()))
        (void)files::atomic_write(marker, FILE_REPAIR_VERSION);
    return repair;
}

std::string normalize_memory_path(std::string_view path) {
    std::string text(unicode::trim_whitespace(path));
    while (!text.empty() && text.back() == '/') text.pop_back();
    while (!text.empty() && text.back() == '\\') text.pop_back();
    std::ranges::replace(text, '\\', '/');
    return text;
}

bool path_is_under_root(std::string_view path, std::string_view root) {
    const std::string normalized_path = normalize_memory_path(path);
    const std::string normalized_root = normalize_memory_path(root);
    if (normalized_path == normalized_root) return true;
    return normalized_path.starts_with(normalized_root + "/");
}

Result<std::filesystem::path> validate_workspace_path_under(const std::filesystem::path& root,
                                                            std::string_view folder) {
    const std::string_view trimmed = unicode::trim_whitespace(folder);
    if (trimmed.empty()) return fail("Folder path is blank.");
    const std::filesystem::path path{std::string(trimmed)};
    if (!path.is_absolute()) return fail("Folder shell actions require an absolute TALIX OS path.");

    std::error_code error;
    const std::filesystem::path canonical_root = std::filesystem::canonical(root, error);
    if (error) return fail("Unable to resolve TALIX workspace root: " + error.message());
    const std::filesystem::path canonical_path = std::filesystem::canonical(path, error);
    if (error) return fail("Unable to resolve folder path: " + error.message());

    // Component by component, so "/w/root-other" is not under "/w/root".
    auto root_it = canonical_root.begin();
    auto path_it = canonical_path.begin();
    for (; root_it != canonical_root.end(); ++root_it, ++path_it) {
        if (path_it == canonical_path.end() || *path_it != *root_it)
            return fail("Folder shell actions are limited to the TALIX OS workspace.");
    }
    return canonical_path;
}

}  // namespace talix::workspace
