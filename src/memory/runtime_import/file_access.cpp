#include "memory/runtime_import/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>

#include "base/c_handle.h"
#include "base/unicode.h"

namespace talix::memory::runtime_import {
namespace {

namespace fs = std::filesystem;

using DirHandle = CHandle<DIR, closedir>;

testing::RaceHook& race_hook() {
    static testing::RaceHook hook;
    return hook;
}

void race_point(std::string_view moment, const fs::path& subject) {
    if (auto& hook = race_hook()) hook(moment, subject);
}

OpenedFileIdentity identity_of(const struct stat& status) {
    return OpenedFileIdentity{
        .device = static_cast<std::uint64_t>(status.st_dev),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::int64_t>(status.st_size),
        .modified_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
        .modified_nanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
        .changed_seconds = static_cast<std::int64_t>(status.st_ctim.tv_sec),
        .changed_nanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec),
    };
}

std::string proc_path(int handle) { return "/proc/self/fd/" + std::to_string(handle); }

}  // namespace

bool starts_with_components(const fs::path& path, const fs::path& root) {
    auto path_it = path.begin();
    for (auto root_it = root.begin(); root_it != root.end(); ++root_it) {
        // A trailing separator gives an empty last component; it adds nothing.
        if (root_it->empty() && std::next(root_it) == root.end()) break;
        if (path_it == path.end() || *path_it != *root_it) return false;
        ++path_it;
    }
    return true;
}

Result<std::optional<UniqueFd>> open_directory_no_follow(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<UniqueFd>();
        return fail("runtime memory directory could not be opened without following links");
    }
    UniqueFd handle(fd);
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return fail("opened runtime memory directory metadata failed");
    if (!S_ISDIR(status.st_mode)) return fail("runtime memory directory is not a regular non-link directory");
    return std::optional<UniqueFd>(std::move(handle));
}

Result<OpenedFileIdentity> opened_file_identity(int handle) {
    struct stat status {};
    if (::fstat(handle, &status) != 0) return fail("opened source identity metadata failed");
    return identity_of(status);
}

Result<fs::path> opened_handle_path(int handle) {
    // The kernel's entry names what the descriptor refers to with every link
    // and dot component resolved; anything that is not an absolute path
    // (a pipe, a socket, an anonymous file) has no place in a root.
    char target[PATH_MAX + 1];
    const ssize_t length = ::readlink(proc_path(handle).c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] != '/')
        return fail("opened source handle path could not be resolved");
    return fs::path(std::string(target, static_cast<std::size_t>(length)));
}

Result<std::optional<OpenedRuntimeRoot>> open_runtime_root(const fs::path& root) {
    auto opened = TRY(open_directory_no_follow(root));
    if (!opened) return std::optional<OpenedRuntimeRoot>();
    OpenedRuntimeRoot out;
    out.identity = TRY(opened_file_identity(opened->get()));
    out.path = TRY(opened_handle_path(opened->get()));
    out.handle = std::move(*opened);
    return std::optional<OpenedRuntimeRoot>(std::move(out));
}

Result<void> validate_opened_handle_containment(int handle, const fs::path& root) {
    const fs::path actual = TRY(opened_handle_path(handle));
    if (!starts_with_components(actual, root))
        return fail("opened source handle resolved outside its allowlisted runtime root");
    return {};
}

Result<DirectoryListing> enumerate_open_directory(int handle, std::uint64_t limit, DirectoryEntryBudget& budget) {
    DirHandle directory(::opendir(proc_path(handle).c_str()));
    if (!directory) return fail("opened runtime memory directory could not be enumerated");
    const int directory_fd = ::dirfd(directory.get());
    DirectoryListing listing;
    for (;;) {
        if (budget.remaining == 0) {
            listing.truncated = true;
            break;
        }
        errno = 0;
        const struct dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) return fail("opened runtime memory directory entry failed");
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        budget.remaining -= 1;
        budget.visited += 1;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(directory_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return fail("opened runtime memory directory entry type failed");
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        listing.entries.push_back(
            BoundedDirectoryEntry{.name = std::string(name), .is_dir = type == DT_DIR, .is_file = type == DT_REG});
        if (listing.entries.size() >= limit) {
            listing.truncated = true;
            break;
        }
    }
    return listing;
}

Result<DirectoryListing> bounded_directory_entries(const fs::path& directory, const fs::path& root,
                                                   std::uint64_t limit, DirectoryEntryBudget& budget) {
    if (limit == 0 || budget.remaining == 0) return DirectoryListing{.entries = {}, .truncated = true};
    auto opened_root = TRY(open_runtime_root(root));
    if (!opened_root) return DirectoryListing{};
    auto opened = TRY(open_directory_no_follow(directory));
    if (!opened) return DirectoryListing{};
    const UniqueFd handle = std::move(*opened);

    const OpenedFileIdentity before = TRY(opened_file_identity(handle.get()));
    TRY(validate_opened_handle_containment(handle.get(), opened_root->path));
    DirectoryListing listing = TRY(enumerate_open_directory(handle.get(), limit, budget));
    race_point("listing.enumerated", directory);

    const fs::path root_now = TRY(opened_handle_path(opened_root->handle.get()));
    TRY(validate_opened_handle_containment(handle.get(), root_now));
    if (TRY(opened_file_identity(handle.get())) != before)
        return fail("opened runtime memory directory changed during enumeration");
    if (TRY(opened_file_identity(opened_root->handle.get())) != opened_root->identity)
        return fail("allowlisted runtime root changed during enumeration");
    return listing;
}

Result<void> validate_read_bytes(std::string_view bytes) {
    if (bytes.size() > SOURCE_SIZE_LIMIT) return fail("source exceeds the 512 KiB import limit after read");
    if (bytes.find('\0') != std::string_view::npos) return fail("source is not plain text");
    return {};
}

std::string modification_time_text(std::int64_t seconds, std::int64_t nanoseconds) {
    static constexpr std::string_view EPOCH = "1970-01-01T00:00:00.000Z";
    if (nanoseconds < 0 || nanoseconds > 999'999'999) return std::string(EPOCH);
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (::gmtime_r(&time, &parts) == nullptr || parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999)
        return std::string(EPOCH);
    char text[32];
    const int written = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                      parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                                      parts.tm_min, parts.tm_sec, static_cast<int>(nanoseconds / 1'000'000));
    if (written != 24) return std::string(EPOCH);
    return std::string(text, 24);
}

Result<SourceText> read_source(const fs::path& file, const fs::path& root) {
    if (!starts_with_components(file, root)) return fail("source escaped its allowlisted runtime root");
    auto opened_root = TRY(open_runtime_root(root));
    if (!opened_root) return fail("allowlisted runtime root is unavailable");

    // Non-blocking, so a named pipe put at the path opens at once and is
    // refused by its type below instead of waiting for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail("source could not be opened without following links");
    const UniqueFd handle(fd);
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return fail("opened source metadata is unavailable");
    if (!S_ISREG(status.st_mode)) return fail("source is not a regular non-link file");
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > SOURCE_SIZE_LIMIT)
        return fail("source exceeds the 512 KiB import limit");
    const OpenedFileIdentity before = identity_of(status);
    TRY(validate_opened_handle_containment(handle.get(), opened_root->path));
    race_point("source.opened", file);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    while (bytes.size() <= SOURCE_SIZE_LIMIT) {
        const std::size_t want = std::min<std::size_t>(sizeof buffer, SOURCE_SIZE_LIMIT + 1 - bytes.size());
        const ssize_t got = ::read(handle.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("source could not be read from its opened handle");
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    TRY(validate_read_bytes(bytes));

    struct stat after {};
    if (::fstat(handle.get(), &after) != 0) return fail("opened source metadata changed while reading");
    if (identity_of(after) != before) return fail("opened source identity changed while it was being read");
    const fs::path root_now = TRY(opened_handle_path(opened_root->handle.get()));
    TRY(validate_opened_handle_containment(handle.get(), root_now));
    if (TRY(opened_file_identity(opened_root->handle.get())) != opened_root->identity)
        return fail("allowlisted runtime root changed while source was read");

    std::string modified_at = modification_time_text(after.st_mtim.tv_sec, after.st_mtim.tv_nsec);
    if (!unicode::is_valid_utf8(bytes)) return fail("source is not UTF-8 text");
    return SourceText{.text = std::move(bytes), .modified_at = std::move(modified_at)};
}

namespace testing {
void set_race_hook(RaceHook hook) { race_hook() = std::move(hook); }
}  // namespace testing

}  // namespace talix::memory::runtime_import
