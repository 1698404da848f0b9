// Guarded reads and writes of files inside an approved folder.
#include "artifacts/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "artifacts/file_primitives.h"
#include "artifacts/store.h"
#include "base/unique_fd.h"

namespace talix::artifacts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PATH_REFUSED = "workspace path must be a non-empty relative path without traversal";
constexpr std::string_view NOT_GRANTED = "workspace permission scope does not grant this operation";

// The whole content of a regular file, or the system's text.
Result<std::string> read_whole_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(os_error_text(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(status.st_mode)) return fail("workspace path is not a regular file");
    std::string content;
    content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[STREAM_BUFFER_BYTES];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

// Creates the missing folders of `folder`, outermost first, private.
Result<void> make_missing_folders(const fs::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) return fail(os_error_text(ENOTDIR));
        return {};
    }
    if (errno != ENOENT) return fail(os_error_text(errno));
    if (folder.has_parent_path() && folder.parent_path() != folder) TRY(make_missing_folders(folder.parent_path()));
    if (::mkdir(folder.c_str(), PRIVATE_DIRECTORY_MODE) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    return {};
}

bool grants(const WorkspaceScope& scope, WorkspacePermission permission) {
    return scope.permissions.contains(permission);
}

}  // namespace

Result<fs::path> resolve_workspace_path(const fs::path& root, std::string_view relative_path, bool allow_missing) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail("workspace root is unavailable: " + os_error_text(ec.value()));

    const fs::path relative(relative_path);
    // A NUL byte would cut the path short at every system call: no plain
    // name holds one.
    if (relative_path.empty() || relative_path.find('\0') != std::string_view::npos || relative.is_absolute() ||
        relative.has_root_name() || relative.has_root_directory()) {
        return fail(std::string(PATH_REFUSED));
    }
    for (const auto& component : relative) {
        // A trailing separator yields an empty last component: a plain folder
        // spelling, not a traversal.
        if (component == "..") return fail(std::string(PATH_REFUSED));
    }
    const fs::path candidate = canonical_root / relative;

    fs::path existing = candidate;
    for (;;) {
        struct stat status {};
        if (::stat(existing.c_str(), &status) == 0) break;
        if (!existing.has_relative_path() || existing.parent_path() == existing) {
            return fail("workspace path has no parent");
        }
        existing = existing.parent_path();
    }
    const fs::path canonical_existing = fs::canonical(existing, ec);
    if (ec) return fail("workspace path parent is unavailable: " + os_error_text(ec.value()));
    if (!path_within(canonical_root, canonical_existing)) return fail("workspace path escapes its approved root");

    if (!allow_missing) {
        struct stat status {};
        if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return fail("workspace path is not a regular file");
        }
    }
    return candidate;
}

Result<std::string> ArtifactStore::read_workspace_file(const WorkspaceScope& scope, std::string_view relative_path) {
    if (!grants(scope, WorkspacePermission::Read)) return fail(std::string(NOT_GRANTED));
    const fs::path path = TRY(resolve_workspace_path(scope.root, relative_path, false));
    return read_whole_file(path);
}

Result<std::string> ArtifactStore::write_workspace_file(const WorkspaceScope& scope, std::string_view relative_path,
                                                        std::string_view bytes,
                                                        const std::optional<std::string>& expected_hash) {
    if (!grants(scope, WorkspacePermission::Write)) return fail(std::string(NOT_GRANTED));
    const fs::path path = TRY(resolve_workspace_path(scope.root, relative_path, true));
    if (expected_hash) {
        auto current = read_whole_file(path);
        if (!current) return fail("unable to verify current workspace file: " + current.error());
        if (sha256_hex(*current) != *expected_hash) {
            // The same bytes again (a save repeated after its answer was
            // lost): nothing to write and nothing to protect, so it is
            // answered as the unchanged file rather than as a conflict.
            if (*current == bytes) return sha256_hex(bytes);
            return fail("workspace file content hash does not match expected hash");
        }
    }
    // The folders between the nearest existing ancestor and the file, each
    // made inside the root the resolution checked.
    TRY(make_missing_folders(path.parent_path()));
    TRY(atomic_write(path, bytes));
    return sha256_hex(bytes);
}

}  // namespace talix::artifacts
