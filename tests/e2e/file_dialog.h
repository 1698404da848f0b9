// Answers a native file dialog of the window under test as a person does,
// through xdotool on the test's display. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::e2e {

// Waits for the dialog titled `title` to show, then opens its location field
// (Ctrl+L), types `path` over what it holds and presses Return. Keys typed
// before the dialog has taken the focus, or before its location field has
// opened, are lost on a busy machine; so each attempt types the path again,
// until the dialog has closed. `environment` is the harness's (its DISPLAY).
[[nodiscard]] Result<void> choose_file_in_dialog(const std::vector<std::string>& environment, std::string_view title,
                                                 const std::filesystem::path& path);

// The same for a save dialog, whose name field has the focus already: the
// path typed over the name it offers.
[[nodiscard]] Result<void> name_file_in_save_dialog(const std::vector<std::string>& environment,
                                                    std::string_view title, const std::filesystem::path& path);

}  // namespace talix::e2e
