// The operating system's text for an errno value, as the callback listener
// and its request reader report a failed socket call. Any thread.
#pragma once

#include <cstring>
#include <string>

namespace talix::providers::oauth {

inline std::string system_error(int error) { return std::strerror(error); }

}  // namespace talix::providers::oauth
