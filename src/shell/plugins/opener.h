// The opener: hands web links to the default browser and local paths to the
// desktop (open with the default application, or show in the file manager).
// Child processes (xdg-open) start through the clean host launcher and run on
// unwatched, so success means the desktop's opener was started. Stateless;
// any thread may call these, none waits for the opened program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::shell::plugins {

// How long reveal_path waits for the file manager to answer over D-Bus.
inline constexpr std::chrono::milliseconds REVEAL_TIMEOUT{5000};

// Succeeds for an http or https URL with a host part ("http://host…") and
// for a mailto URL; scheme names are compared without regard to case.
// Everything else is refused with one sentence: file:, javascript:, data:,
// custom schemes, text without a scheme, and any URL holding a control
// character or a space. The URL itself is never quoted in the error.
[[nodiscard]] Result<void> check_openable_url(std::string_view url);

// Opens an allowed URL (check_openable_url) in the default browser or mail
// program: `xdg-open <url>`, the URL passed as one argument, no shell.
[[nodiscard]] Result<void> open_url(std::string_view url);

// Opens a local file or folder with its default application. The path must
// be absolute and exist.
[[nodiscard]] Result<void> open_path(const std::filesystem::path& path);

// Shows a local file or folder selected in the file manager, through the
// org.freedesktop.FileManager1 ShowItems call on the session bus; when there
// is no session bus or no such service, opens the folder that holds it
// instead. The path must be absolute and exist. Waits for the D-Bus answer (at
// most REVEAL_TIMEOUT), so prefer calling it off the GTK main thread. A file
// manager that does not answer in time is reported as an error, not followed
// by the fallback, since its window may still appear.
[[nodiscard]] Result<void> reveal_path(const std::filesystem::path& path);

}  // namespace talix::shell::plugins
