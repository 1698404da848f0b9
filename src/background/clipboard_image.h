// The image or the text on the desktop clipboard (the CLIPBOARD selection). GTK's
// clipboard belongs to the main thread and answers later through a callback
// there, so the request is posted to the main context and the answer waited
// for on the caller's thread, at most CLIPBOARD_ANSWER_LIMIT. Never call it
// on the main thread: the answer could not arrive while it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "background/x_selection.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::clipboard_image {

inline constexpr std::chrono::seconds CLIPBOARD_ANSWER_LIMIT{5};
inline constexpr std::string_view CLIPBOARD_TIMEOUT = x_selection::SELECTION_TIMEOUT;

// The PNG bytes, none when the clipboard holds no image, or a sentence.
[[nodiscard]] Result<std::optional<std::string>> read_png();
// The same as standard base64 text.
[[nodiscard]] Result<std::optional<std::string>> read_clipboard_image();
// The clipboard's text (UTF-8), none when it holds no text, or a sentence,
// also when it holds more than `limit` bytes. On an X display the text is
// read over a connection of its own here, and its size is known before its
// bytes cross; elsewhere the toolkit reads the whole selection on the main
// thread and only what fits the limit is copied.
[[nodiscard]] Result<std::optional<std::string>> read_text(std::size_t limit);

// read_clipboard_image, on the blocking pool.
[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::clipboard_image
