// The image or the text on the desktop clipboard (the CLIPBOARD selection). GTK's
// clipboard belongs to the main thread and answers later through a callback
// there, so the request is posted to the main context and the answer waited
// for on the caller's thread, at most CLIPBOARD_ANSWER_LIMIT. Never call it
// on the main thread: the answer could not arrive while it waits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::clipboard_image {

inline constexpr std::chrono::seconds CLIPBOARD_ANSWER_LIMIT{5};
inline constexpr std::string_view CLIPBOARD_TIMEOUT = "The clipboard did not answer in time.";

// The PNG bytes, none when the clipboard holds no image, or a sentence.
[[nodiscard]] Result<std::optional<std::string>> read_png();
// The same as standard base64 text.
[[nodiscard]] Result<std::optional<std::string>> read_clipboard_image();
// The clipboard's text (UTF-8), none when it holds no text. The toolkit
// takes a large selection in pieces between other events, so the main loop
// never stops for it; only the finished text is copied there.
[[nodiscard]] Result<std::optional<std::string>> read_text();

// read_clipboard_image, on the blocking pool.
[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::clipboard_image
