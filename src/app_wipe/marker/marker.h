// The pending-wipe marker: the request a Wipe everything leaves beside the
// workspace for the next start, as text. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::app_wipe {

// A marker is a few hundred bytes; anything far larger is not ours.
inline constexpr std::size_t MARKER_MAX_BYTES = 64 * 1024;

// The pending-wipe request, keys in the order written.
struct WipeMarker {
    std::int64_t schema_version = 1;
    std::string requested_at;
    std::string workspace_root;
    std::string backup_path;

    bool operator==(const WipeMarker&) const = default;
};

// The root's parent folder joined with "talix-wipe-pending.json".
std::filesystem::path marker_path(const std::filesystem::path& workspace_root);

// The marker as written: pretty-printed, no final line feed.
[[nodiscard]] Result<std::string> encode_marker(const WipeMarker& marker);
// Reads a marker's text: one JSON object (no key twice) with "schemaVersion"
// 1 and the three texts; other keys are ignored.
[[nodiscard]] Result<WipeMarker> parse_marker(std::string_view text);

}  // namespace talix::app_wipe
