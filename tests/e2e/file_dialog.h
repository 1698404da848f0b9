// Answers a native file dialog of the window under test as a person does,
// through xdotool on the test's display. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::e2e {

// Waits for the dialog titled `title` to show, then puts `path` in its
// field as a person pasting it does (Ctrl+A, Ctrl+V; an open dialog shows its
// location field with the pasted text) and presses Return once the field
// reads back exactly `path`. Keys are lost on a busy machine and an open
// dialog ignores a Return that comes too soon; so each attempt reads the
// field again and pastes or presses again, until the dialog has closed.
// `environment` is the harness's (its DISPLAY).
[[nodiscard]] Result<void> choose_file_in_dialog(const std::vector<std::string>& environment, std::string_view title,
                                                 const std::filesystem::path& path);

// The same for a save dialog: the path pasted over the name it offers.
[[nodiscard]] Result<void> name_file_in_save_dialog(const std::vector<std::string>& environment,
                                                    std::string_view title, const std::filesystem::path& path);

}  // namespace talix::e2e
