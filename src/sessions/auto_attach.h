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
// The same, skipped while nothing it reads has changed since it last ran
// on this database without a failure: the home folder and the folders it
// looks at lead to the same folders (or none), and the source rows are as
// it left them. The scheduler's tick calls this one.
[[nodiscard]] Result<void> auto_attach_when_changed(storage::Connection& memory_database,
                                                    const std::filesystem::path& home);
// Whether auto_attach_when_changed would skip for the database SQLite names
// `database`, as far as the file system tells (asks the file system only;
// the source rows are the caller's to know unchanged).
[[nodiscard]] bool auto_attach_unchanged(std::string_view database, std::string_view home);
// True when auto_attach would find no folder under `home` and so read and
// write nothing (asks the file system only).
[[nodiscard]] bool auto_attach_finds_nothing(std::string_view home);

}  // namespace talix::sessions
