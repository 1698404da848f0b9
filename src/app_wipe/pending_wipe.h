// Carrying out a "Wipe everything" that was requested before the restart:
// the marker beside the workspace names the workspace it was written for,
// and only that workspace is removed. Start-up calls this on the main
// thread, before the workspace is resolved and initialised.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::app_wipe {

inline constexpr std::string_view WIPE_COMPLETED =
    "Wipe everything completed: the previous workspace was removed and TALIX OS restarted clean.";
// How many times the start-up tries to remove the workspace, pausing
// 250 ms times the attempt number after each failure.
inline constexpr int REMOVAL_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds REMOVAL_PAUSE_STEP{250};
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

// The start-up step at `root`: none when no marker is there; otherwise the
// line for the start-up notes. `pause` waits between failed attempts.
std::optional<std::string> apply_pending_wipe_at(const std::filesystem::path& root,
                                                 const std::function<void(std::chrono::milliseconds)>& pause);

// The same at the resolved workspace root, pausing for real. Never fails as
// a whole.
std::optional<std::string> apply_pending_wipe_if_requested();

}  // namespace talix::app_wipe
