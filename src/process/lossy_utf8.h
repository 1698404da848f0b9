// lossy_utf8: turns a child's output bytes into valid UTF-8 for messages,
// replacing each maximal invalid sequence with U+FFFD (the W3C/Unicode
// "maximal subpart" practice). Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::process {

[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace talix::process
