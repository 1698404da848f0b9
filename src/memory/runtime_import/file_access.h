// Reading files that other programs own, inside one allowlisted root folder:
// bounded directory listings and whole-file reads. Every open refuses to
// follow a final symbolic link and never waits on a special file; each open
// handle is checked against the root by the canonical path of the handle
// itself (from /proc/self/fd), and the status of the handle and of the root
// is compared before and after the work, so a link swapped in, a folder moved
// or a file rewritten meanwhile makes the operation fail instead of reading
// something else. Each failure is one fixed sentence. Stateless; the caller
// serialises its own use. Every handle is closed on every path out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace talix::memory::runtime_import {

inline constexpr std::uint64_t SOURCE_SIZE_LIMIT = 524288;

// One entry of a listing. The types are the entry's own: a symbolic link is
// neither a directory nor a file.
struct BoundedDirectoryEntry {
    std::string name;  // raw bytes
    bool is_dir = false;
    bool is_file = false;
};

// Shared by every listing of one task.
struct DirectoryEntryBudget {
    std::uint64_t remaining = 0;
    std::uint64_t visited = 0;
};

// Seven values of an open handle's status; equal only when all are.
struct OpenedFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;

    friend bool operator==(const OpenedFileIdentity&, const OpenedFileIdentity&) = default;
};

// An allowlisted root opened for one listing or one read.
struct OpenedRuntimeRoot {
    std::filesystem::path path;  // canonical path of the handle at opening
    OpenedFileIdentity identity;
    UniqueFd handle;
};

struct DirectoryListing {
    std::vector<BoundedDirectoryEntry> entries;
    bool truncated = false;
};

struct SourceText {
    std::string text;
    std::string modified_at;  // UTC RFC 3339 with milliseconds and "Z"
};

// None when the path does not exist.
[[nodiscard]] Result<std::optional<UniqueFd>> open_directory_no_follow(const std::filesystem::path& path);
[[nodiscard]] Result<std::optional<OpenedRuntimeRoot>> open_runtime_root(const std::filesystem::path& root);
[[nodiscard]] Result<OpenedFileIdentity> opened_file_identity(int handle);
[[nodiscard]] Result<std::filesystem::path> opened_handle_path(int handle);
[[nodiscard]] Result<void> validate_opened_handle_containment(int handle, const std::filesystem::path& root);
[[nodiscard]] Result<DirectoryListing> enumerate_open_directory(int handle, std::uint64_t limit,
                                                                DirectoryEntryBudget& budget);
[[nodiscard]] Result<DirectoryListing> bounded_directory_entries(const std::filesystem::path& directory,
                                                                 const std::filesystem::path& root,
                                                                 std::uint64_t limit, DirectoryEntryBudget& budget);
[[nodiscard]] Result<SourceText> read_source(const std::filesystem::path& file, const std::filesystem::path& root);
[[nodiscard]] Result<void> validate_read_bytes(std::string_view bytes);

// Whether `path` is `root` or below it, component by component ("/r-other"
// is not below "/r"). Lexical: nothing is resolved.
[[nodiscard]] bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& root);

// UTC RFC 3339 text with milliseconds and "Z"; the epoch when the time
// cannot be written as such.
[[nodiscard]] std::string modification_time_text(std::int64_t seconds, std::int64_t nanoseconds);

namespace testing {
// Called between two steps so a test can change the file system there:
// "listing.enumerated" (the directory's path) after a listing read its
// entries, "source.opened" (the file's path) after a read checked the open
// file and before it reads the bytes. Test code only.
using RaceHook = std::function<void(std::string_view moment, const std::filesystem::path& subject)>;
void set_race_hook(RaceHook hook);
}  // namespace testing

}  // namespace talix::memory::runtime_import
