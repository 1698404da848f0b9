// Writing a file the user chose on this computer, in place: the folders above
// it are created, then the file is created or truncated and rewritten. Any
// thread; blocking.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::background {

// Fails with the system's error text alone when a folder cannot be created,
// and with "Unable to write local file at <path>: <system error text>" when
// the file cannot be written.
[[nodiscard]] Result<void> write_local_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace talix::background
