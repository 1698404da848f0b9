// Automatic transcript sources of the runtime session index: the known roots
// that exist under the home folder are attached as "auto", failures are
// recorded as "error" rows and the Cursor chats folder as "unsupported".
// Start-up and the scheduler's tick call it; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::sessions {

// Attaches the coding-agent transcript folders found under `home` as
// automatic session sources, in the signed-in account's memory database.
[[nodiscard]] Result<void> auto_attach(storage::Connection& memory_database, const std::filesystem::path& home);
// True when auto_attach would find no folder under `home` and so read and
// write nothing (asks the file system only).
[[nodiscard]] bool auto_attach_finds_nothing(std::string_view home);

}  // namespace talix::sessions
