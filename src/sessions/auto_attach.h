// Automatic transcript sources of the runtime session index. Not built yet:
// nothing is attached. Start-up calls it on the main thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::sessions {

// Attaches the coding-agent transcript folders found under `home` as
// automatic session sources, in the signed-in account's memory database.
[[nodiscard]] Result<void> auto_attach(storage::Connection& memory_database, const std::filesystem::path& home);

}  // namespace talix::sessions
