// The knowledge folder scan: one read-only walk of a folder the user (or an
// outside agent) chose, turned into markdown sources for the Default Wiki,
// pending assets for the artifact store and the entries left out with their
// reasons. The walk goes from directory descriptors and never follows a
// symbolic link, so a folder swapped for a link mid-walk cannot lead it out
// of the root. Any thread; it takes no lock and keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::memory::folder_import {

inline constexpr std::uint32_t MAX_DEPTH = 12;
inline constexpr std::size_t MAX_ACCEPTED_FILES = 5000;
inline constexpr std::uint64_t MAX_MARKDOWN_FILE_BYTES = 524'288;
inline constexpr std::uint64_t MAX_MARKDOWN_TOTAL_BYTES = 33'554'432;
inline constexpr std::uint64_t MAX_ASSET_FILE_BYTES = 2'147'483'648ULL;
inline constexpr std::uint64_t MAX_ASSET_TOTAL_BYTES = 17'179'869'184ULL;
inline constexpr std::size_t MAX_SKIPPED_ENTRIES = 5000;
inline constexpr std::size_t MAX_TITLE_CHARS = 160;

inline constexpr std::string_view CREDENTIAL_REASON = "credential file name";
// A file left out for what it holds, whatever its name.
inline constexpr std::string_view CONTENT_CREDENTIAL_REASON = "holds a credential";

// Whether an entry was left out as a credential, by its name or its content:
// such findings are the last to be dropped from a full list.
[[nodiscard]] inline bool is_credential_finding(std::string_view reason) {
    return reason == CREDENTIAL_REASON || reason == CONTENT_CREDENTIAL_REASON;
}

enum class AssetClass { data, document, image, audio, video };
[[nodiscard]] std::string_view asset_class_text(AssetClass asset_class);

struct ImportedSource {
    std::string title;
    // What the wiki, its index and every reader get: the note under the
    // import's header, with any credential in it redacted.
    std::string body;
    std::string relative_path;
    std::string content_sha256;
    // The note as the user wrote it, when it holds what looks like a
    // credential: kept only sealed, in the note's sensitive record.
    std::optional<std::string> sealed_body;
};

struct PendingAsset {
    std::filesystem::path path;
    std::string relative_path;
    std::string file_name;
    std::string media_type;
    std::uint64_t byte_length = 0;
    AssetClass asset_class = AssetClass::data;
};

struct SkippedEntry {
    std::string relative_path;
    std::string reason;
    friend bool operator==(const SkippedEntry&, const SkippedEntry&) = default;
};
// {"relativePath": ..., "reason": ...}
[[nodiscard]] json::Value to_json(const SkippedEntry& entry);

struct FolderScan {
    std::vector<ImportedSource> sources;
    std::vector<PendingAsset> assets;
    std::vector<SkippedEntry> skipped;
    std::uint64_t skipped_overflow = 0;
    std::uint64_t markdown_bytes = 0;
    std::uint64_t asset_bytes = 0;

    // Keeps the entry while fewer than 5000 are kept; a full list makes room
    // for a credential finding by dropping its oldest other entry.
    void skip(std::string relative_path, std::string reason);
};

// The scan of `root`: a non-symlink directory, walked to depth 12, at most
// 5000 accepted files. Any failure returns its sentence and no partial scan.
[[nodiscard]] Result<FolderScan> read_folder(const std::filesystem::path& root);

// The components of `path` below `canonical_root` joined by "/": "path
// escaped selected root", "invalid relative path" or "non-UTF-8 path".
[[nodiscard]] Result<std::string> rel_slash(const std::filesystem::path& canonical_root,
                                            const std::filesystem::path& path);

// Media type and class of a (case-insensitive) extension without its dot.
[[nodiscard]] std::optional<std::pair<std::string_view, AssetClass>> asset_type_for(std::string_view extension);

[[nodiscard]] bool looks_like_credential_file_name(std::string_view name);

// 512 -> "0.5 KiB", 524289 -> "512 KiB", 2147483649 -> "2 GiB".
[[nodiscard]] std::string human_bytes(std::uint64_t bytes);

// The first `count` characters (scalar values) of UTF-8 text.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t count);

// The bytes as UTF-8 with each ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Where an open descriptor really is, read from /proc/self/fd: the system's
// sentence on failure.
[[nodiscard]] Result<std::filesystem::path> descriptor_path(int fd);

// Whether `path` is `root` or below it, compared component by component.
[[nodiscard]] bool path_is_under(const std::filesystem::path& root, const std::filesystem::path& path);

namespace testing {
// Called by the scan at named moments with the entry's relative path
// ("root.opening" with the root's canonical path), so a test can change the
// file system between two steps: "markdown.opening", "directory.opening".
// Test code only; not for concurrent use with a running scan.
using RaceHook = std::function<void(std::string_view moment, std::string_view subject)>;
void set_race_hook(RaceHook hook);
}  // namespace testing

}  // namespace talix::memory::folder_import
