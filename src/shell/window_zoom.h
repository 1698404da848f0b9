// The interface windows' zoom: the web view's zoom level the user chose with
// Ctrl+plus, Ctrl+minus and Ctrl+0, kept in the shell's own settings file
// (window-settings.json beside the web view's data, owner-only, written
// whole) so every start opens at it. Main thread only.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::shell {

inline constexpr double MIN_ZOOM = 0.5;
inline constexpr double MAX_ZOOM = 3.0;
inline constexpr std::string_view ZOOM_SETTINGS_FILE = "window-settings.json";

// <user data dir>/<program name>/window-settings.json; empty when the
// program has no name yet.
[[nodiscard]] std::filesystem::path zoom_settings_path();

// The file the shell keeps the zoom in for this process: set once the shell
// is made (empty for a private session, which keeps nothing).
void set_zoom_settings_file(std::filesystem::path file);
[[nodiscard]] const std::filesystem::path& zoom_settings_file();

// The zoom the file keeps: 1 when it is missing, unreadable, not of its
// form or out of range.
[[nodiscard]] double read_saved_zoom(const std::filesystem::path& file);

// Writes `level` (within range) as the kept zoom; nothing for an empty path.
[[nodiscard]] Result<void> save_zoom(const std::filesystem::path& file, double level);

// `level` within MIN_ZOOM..MAX_ZOOM; 1 for a value that is not finite.
[[nodiscard]] double bounded_zoom(double level);

}  // namespace talix::shell
