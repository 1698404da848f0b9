// The desktop clipboard's text, for a paste the composer leaves to the core:
// the page never takes a long paste's text itself (the web view's own read
// of 16 MiB holds its thread for over 100 ms). The clipboard belongs to the
// shell's toolkit, which registers its reader once at start-up; a process
// without one (no window) has nothing to paste. Any thread but the main one
// for the read (the toolkit answers there); the registration before any.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace talix::ruvek::attachments {

// The clipboard's text; none when it holds no text; or a sentence, also
// when it holds more than the given bytes (it stops reading there).
using ClipboardTextReader = std::function<Result<std::optional<std::string>>(std::size_t limit)>;

void set_clipboard_text_reader(ClipboardTextReader reader);
// At most what a text attachment may be: a paste that fits no message
// becomes one, and one past that is refused before it is read whole.
[[nodiscard]] Result<std::optional<std::string>> read_clipboard_text();

}  // namespace talix::ruvek::attachments
